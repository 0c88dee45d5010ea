// kest-kill-at: runs a command and all it starts under ptrace, numbers the
// steps that matter after a crash (a file opened to be written, a sync, a
// rename, a removal, a new folder, a program started) and can stop the
// whole tree dead just before step N, as a power cut would. Lets a test
// walk a program through every step boundary without a test mode in the
// program itself.
//
//   kest-kill-at [--at N [--signal SIG]] [--events FILE] [--writes PATH] [--no-sleep] -- COMMAND [ARG]...
//
// --events appends "N pid kind path" per step; --no-sleep makes every
// sleep return at once (a program's fixed pauses); --signal sends SIG
// (a number) to the command alone at step N and lets everything go on,
// as a service manager stopping it would; --writes adds to the events file
// what is written to PATH, as "- pid write PATH DATA" (not a step). Exits with the command's status,
// 128 + signal when killed; 137 after a kill at N.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace {

struct Options {
    long at = 0;
    int signal = 0;  // 0: kill the whole tree at `at`
    std::string events;
    std::string writes;  // a file whose writes are recorded
    bool no_sleep = false;
    char **command = nullptr;
};

int Usage() {
    fprintf(stderr,
            "usage: kest-kill-at [--at N [--signal SIG]] [--events FILE] [--writes PATH] [--no-sleep] -- COMMAND "
            "[ARG]...\n");
    return 2;
}

std::string Link(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// `length` bytes from the tracee's memory.
std::string ReadBytes(pid_t pid, unsigned long long address, size_t length) {
    std::string out(length, '\0');
    int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    ssize_t n = pread(fd, out.data(), length, static_cast<off_t>(address));
    close(fd);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// A NUL-terminated string from the tracee's memory.
std::string ReadString(pid_t pid, unsigned long long address) {
    std::string out;
    int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[256];
    while (out.size() < 4096) {
        ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(address + out.size()));
        if (n <= 0) break;
        size_t len = strnlen(buf, static_cast<size_t>(n));
        out.append(buf, len);
        if (len < static_cast<size_t>(n)) break;
    }
    close(fd);
    return out;
}

// `path` as the tracee meant it, relative names resolved against its
// working folder or the folder descriptor.
std::string Resolve(pid_t pid, long long dirfd, const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string base = dirfd == AT_FDCWD ? Link(proc + "/cwd") : Link(proc + "/fd/" + std::to_string(dirfd));
    return base + "/" + path;
}

bool Writes(unsigned long long flags) {
    return (flags & (O_WRONLY | O_RDWR)) && (flags & (O_CREAT | O_TRUNC));
}

// The step a system call entry is, if any: its kind and path.
bool Step(pid_t pid, const user_regs_struct &r, std::string *kind, std::string *path) {
    const std::string proc = "/proc/" + std::to_string(pid);
    switch (r.orig_rax) {
    case SYS_open:
        if (!Writes(r.rsi)) return false;
        *kind = "open";
        *path = Resolve(pid, AT_FDCWD, ReadString(pid, r.rdi));
        return true;
    case SYS_creat:
        *kind = "open";
        *path = Resolve(pid, AT_FDCWD, ReadString(pid, r.rdi));
        return true;
    case SYS_openat:
        if (!Writes(r.rdx)) return false;
        *kind = "open";
        *path = Resolve(pid, static_cast<int>(r.rdi), ReadString(pid, r.rsi));
        return true;
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_syncfs:
        *kind = "sync";
        *path = Link(proc + "/fd/" + std::to_string(static_cast<int>(r.rdi)));
        return true;
    case SYS_sync:
        *kind = "sync";
        *path = "";
        return true;
    case SYS_rename:
        *kind = "rename";
        *path = Resolve(pid, AT_FDCWD, ReadString(pid, r.rdi)) + " " + Resolve(pid, AT_FDCWD, ReadString(pid, r.rsi));
        return true;
    case SYS_renameat:
    case SYS_renameat2:
        *kind = "rename";
        *path = Resolve(pid, static_cast<int>(r.rdi), ReadString(pid, r.rsi)) + " " +
                Resolve(pid, static_cast<int>(r.rdx), ReadString(pid, r.r10));
        return true;
    case SYS_unlink:
    case SYS_rmdir:
        *kind = "remove";
        *path = Resolve(pid, AT_FDCWD, ReadString(pid, r.rdi));
        return true;
    case SYS_unlinkat:
        *kind = "remove";
        *path = Resolve(pid, static_cast<int>(r.rdi), ReadString(pid, r.rsi));
        return true;
    case SYS_mkdir:
        *kind = "mkdir";
        *path = Resolve(pid, AT_FDCWD, ReadString(pid, r.rdi));
        return true;
    case SYS_mkdirat:
        *kind = "mkdir";
        *path = Resolve(pid, static_cast<int>(r.rdi), ReadString(pid, r.rsi));
        return true;
    case SYS_execve:
        *kind = "exec";
        *path = Resolve(pid, AT_FDCWD, ReadString(pid, r.rdi));
        return true;
    default:
        return false;
    }
}

bool IsSleep(unsigned long long nr) { return nr == SYS_nanosleep || nr == SYS_clock_nanosleep; }

struct Tracee {
    bool in_call = false;
    bool skipped = false;  // this call was turned into a no-op
};

int Trace(const Options &o) {
    pid_t root = fork();
    if (root < 0) return 1;
    if (root == 0) {
        // LeakSanitizer cannot stop the world under a tracer.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":") .append("detect_leaks=0").c_str(), 1);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execvp(o.command[0], o.command);
        _exit(127);
    }
    int status;
    if (waitpid(root, &status, 0) != root || !WIFSTOPPED(status)) return 1;
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                         PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    ptrace(PTRACE_SETOPTIONS, root, nullptr, reinterpret_cast<void *>(options));
    ptrace(PTRACE_SYSCALL, root, nullptr, nullptr);

    FILE *events = o.events.empty() ? nullptr : fopen(o.events.c_str(), "ae");
    std::map<pid_t, Tracee> tracees = {{root, {}}};
    long steps = 0;
    bool killed = false;
    int result = 1;
    while (!tracees.empty()) {
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid == root) result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            tracees.erase(pid);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        int sig = WSTOPSIG(status);
        int inject = 0;
        auto known = tracees.find(pid);
        if (known == tracees.end()) {
            tracees[pid] = {};  // a new child's first stop
        } else if (sig == (SIGTRAP | 0x80)) {
            Tracee &t = known->second;
            user_regs_struct regs;
            ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
            if (!t.in_call) {
                t.in_call = true;
                std::string kind, path;
                if (o.no_sleep && IsSleep(regs.orig_rax)) {
                    regs.orig_rax = static_cast<unsigned long long>(-1);
                    ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
                    t.skipped = true;
                } else if (events && !o.writes.empty() &&
                           (regs.orig_rax == SYS_write || regs.orig_rax == SYS_pwrite64) &&
                           Link("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(static_cast<int>(regs.rdi))) ==
                               o.writes) {
                    std::string data = ReadBytes(pid, regs.rsi, std::min<unsigned long long>(regs.rdx, 256));
                    fprintf(events, "- %d write %s %s\n", pid, o.writes.c_str(), data.c_str());
                    fflush(events);
                } else if (!killed && Step(pid, regs, &kind, &path)) {
                    ++steps;
                    if (events) {
                        fprintf(events, "%ld %d %s %s\n", steps, pid, kind.c_str(), path.c_str());
                        fflush(events);
                    }
                    if (steps == o.at && o.signal != 0) {
                        kill(root, o.signal);
                    } else if (steps == o.at) {
                        killed = true;
                        for (const auto &[p, _] : tracees) kill(p, SIGKILL);
                        continue;  // not resumed: the call never runs
                    }
                }
            } else {
                t.in_call = false;
                if (t.skipped) {
                    regs.rax = 0;
                    ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
                    t.skipped = false;
                }
            }
        } else if (sig == SIGTRAP && (status >> 16) != 0) {
            // fork, clone or exec event: nothing to pass on
        } else {
            inject = sig;
        }
        ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(inject)));
    }
    if (events) fclose(events);
    return killed ? 128 + SIGKILL : result;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--at" && i + 1 < argc) {
            char *end = nullptr;
            o.at = strtol(argv[++i], &end, 10);
            if (*end || o.at < 1) return Usage();
        } else if (a == "--signal" && i + 1 < argc) {
            char *end = nullptr;
            o.signal = static_cast<int>(strtol(argv[++i], &end, 10));
            if (*end || o.signal < 1 || o.signal >= NSIG) return Usage();
        } else if (a == "--writes" && i + 1 < argc) {
            o.writes = argv[++i];
        } else if (a == "--events" && i + 1 < argc) {
            o.events = argv[++i];
        } else if (a == "--no-sleep") {
            o.no_sleep = true;
        } else {
            return Usage();
        }
    }
    if (i >= argc) return Usage();
    o.command = argv + i;
    return Trace(o);
}
