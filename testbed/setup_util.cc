/*
 * Small helpers for the set-up: reading and writing files, creating directories, mounting, and
 * running external programs. Fail and FailErrno turn each failure into a SetupError; FailErrno
 * appends the system's error text.
 */
#include "setup_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace kest::testbed {

void Fail(const std::string &what) { throw SetupError(what); }

void FailErrno(const std::string &what) { throw SetupError(what + ": " + strerror(errno)); }

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) FailErrno("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &data, mode_t mode) {
    // O_NOFOLLOW refuses a symlink at the last path component. The data goes out in a single
    // write, so a short write is reported as a failure.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) FailErrno("cannot create " + path);
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        close(fd);
        FailErrno("cannot write " + path);
    }
    close(fd);
}

void MkdirP(const std::string &path, mode_t mode) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) Fail("cannot create " + path + ": " + ec.message());
    // chmod sets the final directory's mode exactly, whatever the umask; parents created along the
    // way keep their default mode.
    chmod(path.c_str(), mode);
}

void Mount(const std::string &src, const std::string &target, const char *type, unsigned long flags,
           const std::string &data) {
    // An empty data string passes a null pointer instead of "".
    if (mount(src.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        FailErrno("cannot mount " + (type ? std::string(type) : src) + " on " + target);
}

// Runs a program by argument vector, feeding `input`; returns its output,
// or throws with that output when it fails.
std::string Run(const std::vector<std::string> &argv, const std::string &input) {
    // stdout and stderr share one pipe, so error text from the program ends up in the thrown
    // message.
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) FailErrno("pipe");
    pid_t pid = fork();
    if (pid < 0) FailErrno("fork");
    if (pid == 0) {
        sigset_t all;
        sigemptyset(&all);
        // The child clears its signal mask, because blocked signals would otherwise carry across
        // exec into the program.
        sigprocmask(SIG_SETMASK, &all, nullptr);
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execvp searches PATH; if exec fails, exit status 127 and the message written into the
        // pipe make Run throw.
        execvp(args[0], args.data());
        fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (!input.empty()) {
        ssize_t n = write(in_pipe[1], input.data(), input.size());
        (void)n;
    }
    // Closing the write end gives the child end-of-file on its input.
    close(in_pipe[1]);
    std::string output;
    char buf[4096];
    for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        output.append(buf, n);
    }
    close(out_pipe[0]);
    int status = 0;
    // Retried on EINTR so the child is reaped even if a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd;
        for (const auto &a : argv) cmd += (cmd.empty() ? "" : " ") + a;
        while (!output.empty() && output.back() == '\n') output.pop_back();
        Fail(cmd + " failed" + (output.empty() ? "" : ": " + output));
    }
    return output;
}

// For example, fd 7 gives "/proc/self/fd/7".
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace kest::testbed
