/*
 * Helpers for tests run inside the testbed: temporary directories, checks for leaked descriptors,
 * mounts and children, reading the captured syslog file, the journal and scenario files, and
 * starting and stopping processes. A gtest listener registered at load time notes the log's line
 * count when each test starts. TestLogLines drops everything before that mark, so WaitForLog and
 * CountLog see only the running test's lines. FlushLog sends a unique marker through syslog and
 * waits until it shows up in the file.
 */
#include "testbed_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kest::testbed {

TempDir::TempDir() {
    char tmpl[] = "/tmp/kest_test.XXXXXX";
    // If mkdtemp fails, path_ stays empty and the destructor removes nothing.
    if (mkdtemp(tmpl)) path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

int CountEntries(const std::string &dir) {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
    return n;
}

// Open descriptors other than sockets (the C library keeps its syslog
// connection open once used).
static int CountFiles() {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec).string();
        // Socket descriptors are skipped, and so is any entry whose link cannot be read.
        if (!ec && target.rfind("socket:", 0) != 0) ++n;
    }
    return n;
}

// Takes a snapshot before the test; TearDown compares the same readings afterwards.
void LeakCheck::SetUp() {
    fds_ = CountFiles();
    mounts_ = ReadFile("/proc/self/mounts");
}

void LeakCheck::TearDown() {
    EXPECT_EQ(CountFiles(), fds_) << "descriptors leaked";
    EXPECT_EQ(ReadFile("/proc/self/mounts"), mounts_) << "mounts leaked";
    // waitpid returns -1 here only when no child exists at all; a running child gives 0 and an
    // unreaped one gives its pid.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "children left behind";
}

// Only whether the variable is set matters, not its value.
bool Inside() { return getenv("KEST_TESTBED") != nullptr; }

std::string LogPath() {
    const char *p = getenv("KEST_TESTBED_LOG");
    return p ? p : "/run/kest-testbed/syslog.log";
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

static std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> LogLines() { return Lines(ReadFile(LogPath())); }

namespace {

// Lines of the captured log before the running test started: what earlier
// tests (or an earlier repetition) logged is not this test's.
size_t g_lines_before_test = 0;

class LogScope : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override {
        if (!Inside()) return;  // no captured log to mark
        FlushLog();
        // Flushing first makes lines sent before this test reach the file before the count is
        // taken.
        g_lines_before_test = LogLines().size();
    }
};

// Runs during static initialisation, so the listener is in place before any test starts; gtest
// owns appended listeners.
const bool g_log_scope = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LogScope);
    return true;
}();

std::vector<std::string> TestLogLines() {
    std::vector<std::string> lines = LogLines();
    // min handles a file shorter than the mark: with a mark of 10 and a 4-line file, all 4 lines
    // are dropped.
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(g_lines_before_test, lines.size())));
    return lines;
}

}  // namespace

std::string WaitForLog(const std::string &needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rereads the whole file on each pass, every 10 ms, and returns the first matching line;
        // on timeout it returns an empty string.
        for (const auto &line : TestLogLines())
            if (line.find(needle) != std::string::npos) return line;
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool FlushLog() {
    static int sequence = 0;
    // The pid plus a per-process counter makes each marker unique, for example "kest-testbed-flush
    // 1234.1", then "1234.2".
    std::string marker = "kest-testbed-flush " + std::to_string(getpid()) + "." + std::to_string(++sequence);
    syslog(LOG_DEBUG, "%s", marker.c_str());
    return !WaitForLog(marker).empty();
}

int CountLog(const std::string &needle) {
    int n = 0;
    // Counts matching lines, not occurrences: a line holding the needle twice counts once.
    for (const auto &line : TestLogLines()) n += line.find(needle) != std::string::npos;
    return n;
}

std::vector<std::string> JournalLines() { return Lines(ReadFile(kJournal)); }

void ClearJournal() { WriteFile(kJournal, ""); }

// Writes one file per program name, replacing any earlier rules for that program.
void SetScenario(const std::string &program, const std::string &rules) {
    WriteFile(std::string(kScenarioDir) + "/" + program, rules);
}

RunResult RunShell(const std::string &command) {
    RunResult r{-1, {}};
    FILE *p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    int st = pclose(p);
    // Only stdout is captured. The status is the exit code, 128 plus the signal number if a signal
    // ended the command, or -1, which is also returned when popen fails.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return r;
}

int Spawn(const std::vector<std::string> &argv, const std::string &output) {
    pid_t pid = fork();
    if (pid == 0) {
        // Both stdout and stderr go to the output file, or to /dev/null when no file is named.
        int fd = open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path; a failed exec exits with 127, and
        // a failed fork returns -1 to the caller.
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int WaitExit(int pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // Polls every 2 ms; past the deadline it kills and reaps the child and returns -1, otherwise
    // the exit code or 128 plus the signal number.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sends sig, then waits as WaitExit does: a process killed by SIGTERM yields 128 + 15 = 143.
int Stop(int pid, int sig, std::chrono::milliseconds timeout) {
    kill(pid, sig);
    return WaitExit(pid, timeout);
}

}  // namespace kest::testbed
