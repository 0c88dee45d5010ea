// Process execution, pipes and named locks against real child programs,
// inside a testbed (its /run/kestsdk/lock and PID namespace).
#include "kest/proc.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pwd.h>
#include <grp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kest/error.h"
#include "kest/filelock.h"
#include <filesystem>

#include "testbed_support.h"

using kest::testbed::ReadFile;
using kest::testbed::TempDir;
using kest::testbed::WriteFile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Calls a forked child must not make in a multi-threaded program (they take
// locks another thread may have held at the fork): this binary's own
// definitions stand in front of the C library's for the core library too,
// and note each call made outside the test's own process.
namespace {
// The test process's pid, set before the children are started. Any other pid calling a wrapper is
// a child.
pid_t g_test_pid = 0;
// The write end of the pipe that collects notes. At -1, noting is off.
int g_child_calls_fd = -1;
// Writes one tag byte for each wrapped call made in a process other than the test process.
void NoteIfChild(char what) {
    if (g_child_calls_fd >= 0 && getpid() != g_test_pid) {
        ssize_t n = write(g_child_calls_fd, &what, 1);
        (void)n;
    }
}
// Finds the next definition of name after this binary's own with RTLD_NEXT, which is the C
// library's, so each wrapper can forward to it.
template <typename Fn>
Fn Next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
// Each wrapper notes its tag letter and then forwards: p for getpwuid_r, i for initgroups, g for
// getgrouplist, s for setenv and c for clearenv.
int getpwuid_r(uid_t uid, passwd *pw, char *buf, size_t len, passwd **result) {
    NoteIfChild('p');
    return Next<int (*)(uid_t, passwd *, char *, size_t, passwd **)>("getpwuid_r")(uid, pw, buf, len, result);
}
int initgroups(const char *user, gid_t group) {
    NoteIfChild('i');
    return Next<int (*)(const char *, gid_t)>("initgroups")(user, group);
}
int getgrouplist(const char *user, gid_t group, gid_t *groups, int *count) {
    NoteIfChild('g');
    return Next<int (*)(const char *, gid_t, gid_t *, int *)>("getgrouplist")(user, group, groups, count);
}
int setenv(const char *name, const char *value, int overwrite) {
    NoteIfChild('s');
    return Next<int (*)(const char *, const char *, int)>("setenv")(name, value, overwrite);
}
int clearenv(void) {
    NoteIfChild('c');
    return Next<int (*)()>("clearenv")();
}
}

namespace {

std::string g_self;

std::string ReadAll(FILE *f) {
    std::string out;
    char buf[256];
    // Reads until fread returns 0, which is end of file or an error.
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    return out;
}

TEST(Popen, RefusesBadModesAndStartsNothing) {
    for (const char *mode : {"rw", "", "x", "rq", "BE"}) {
        XLIBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(XLIBCPopen("/bin/true", mode, nullptr), nullptr) << mode;
        EXPECT_EQ(XLIBCErrGet(), ERR_BAD_PARAMETERS) << mode;
    }
    // With no child left unreaped, waitpid returns -1. This shows that none of the refused modes
    // forked.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child was started
    EXPECT_EQ(XLIBCPopen(nullptr, "r", nullptr), nullptr);
}

TEST(Popen, RoutesStandardErrorByMode) {
    const struct {
        const char *mode, *output;
    } cases[] = {{"r", "out\n"}, {"rE", "err\n"}, {"rB", "out\nerr\n"}, {"re", "out\n"}};
    for (const auto &c : cases) {
        FILE *f = XLIBCPopen("/bin/sh", c.mode, "-c", "echo out; echo err >&2", nullptr);
        ASSERT_NE(f, nullptr) << c.mode;
        EXPECT_EQ(ReadAll(f), c.output) << c.mode;
        int status = XLIBCPclose(f);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Write mode: the caller feeds the child's input.
    TempDir dir;
    std::string out = dir / "out";
    FILE *w = XLIBCPopen("/bin/sh", "w", "-c", ("cat > " + out).c_str(), nullptr);
    ASSERT_NE(w, nullptr);
    fputs("fed\n", w);
    // The file is read only after XLIBCPclose has returned the child's exit status.
    EXPECT_EQ(WEXITSTATUS(XLIBCPclose(w)), 0);
    EXPECT_EQ(ReadFile(out), "fed\n");
}

TEST(Exec, MissingProgramAndExitStatuses) {
    // A program that cannot be run gives 255 from XLIBCExecl. Through XLIBCPopen, the child exits
    // with 127 instead.
    EXPECT_EQ(XLIBCExecl("/no/such/program", 0, nullptr), 255);
    FILE *f = XLIBCPopen("/no/such/program", "r", nullptr);
    ASSERT_NE(f, nullptr);
    int status = XLIBCPclose(f);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);

    EXPECT_EQ(XLIBCExecl("/bin/sh", 0, "-c", "exit 3", nullptr), 3);
    XLIBCErrSetEx(0, nullptr, 0);
    // A child killed by a signal gives -1 with ERR_ABNORMAL_EXIT, not an exit status.
    EXPECT_EQ(XLIBCExecl("/bin/sh", 0, "-c", "kill -9 $$", nullptr), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_ABNORMAL_EXIT);
    // The default flags of XLIBCExec put the child in "/".
    TempDir dir;
    std::string out = dir / "pwd";
    EXPECT_EQ(XLIBCExec("/bin/sh", "-c", ("pwd > " + out).c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(ReadFile(out), "/\n");
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>("exit 5"), nullptr};
    EXPECT_EQ(XLIBCExecv("/bin/sh", argv, 1), 5);
}

TEST(Exec, KeepsSaNoCldWait) {
    struct sigaction sa {}, before {}, after {};
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = SA_NOCLDWAIT;
    sigemptyset(&sa.sa_mask);
    // Sets SA_NOCLDWAIT and keeps the old action, which is restored at the end of the test.
    ASSERT_EQ(sigaction(SIGCHLD, &sa, &before), 0);
    EXPECT_EQ(XLIBCExecl("/bin/sh", 0, "-c", "exit 7", nullptr), 7);
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_TRUE(after.sa_flags & SA_NOCLDWAIT);
    sigaction(SIGCHLD, &before, nullptr);
}

// A parent that ignores SIGCHLD (inherited from whoever started it) must
// still see failures as failures, and its children must not inherit the
// ignored or blocked signals.
TEST(Exec, SigchldIgnoredAndSignalsBlockedByTheParent) {
    struct sigaction ignore {}, before_chld {}, before_term {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &before_chld), 0);
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &before_term), 0);
    sigset_t hup, old_mask;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_BLOCK, &hup, &old_mask);

    EXPECT_EQ(XLIBCExecl("/bin/sh", 0, "-c", "exit 3", nullptr), 3);
    EXPECT_EQ(XLIBCExec("/bin/sh", "-c", "exit 4", nullptr, nullptr), 4);
    // The shell signals itself. A -1 result shows it died, so SIGTERM reached it with its default
    // action, and at 637 SIGHUP was not blocked in the child.
    EXPECT_EQ(XLIBCExecl("/bin/sh", 0, "-c", "kill -TERM $$; exit 0", nullptr), -1) << "SIGTERM stayed ignored";
    EXPECT_EQ(XLIBCExecl("/bin/sh", 0, "-c", "kill -HUP $$; exit 0", nullptr), -1) << "SIGHUP stayed blocked";
    FILE *f = XLIBCPopen("/bin/sh", "r", "-c", "exit 6", nullptr);
    ASSERT_NE(f, nullptr);
    int status = XLIBCPclose(f);
    // With SIGCHLD ignored by the caller, XLIBCPclose may give -1 or the real status, and both are
    // accepted.
    EXPECT_TRUE(status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 6)) << status;

    struct sigaction after {};
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN) << "the caller's setting is given back";
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGTERM, &before_term, nullptr);
    sigaction(SIGCHLD, &before_chld, nullptr);
}

TEST(Pclose, UnknownStream) {
    FILE *f = fopen("/dev/null", "r");
    // A stream that did not come from XLIBCPopen is refused with ERR_PIPE_STREAM, and the caller
    // still closes it.
    EXPECT_EQ(XLIBCPclose(f), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_PIPE_STREAM);
    fclose(f);
    EXPECT_EQ(XLIBCPclose(nullptr), -1);
}

TEST(PidFile, NumbersLettersAndSignals) {
    TempDir dir;
    std::string letters = dir / "letters.pid";
    WriteFile(letters, "abc\n");
    // Non-numeric content reads as pid 0. Signalling through such a file fails with ERR_OPEN, and
    // a missing file reads as -1.
    EXPECT_EQ(XLIBCProcPidFileRead(letters.c_str()), 0);
    EXPECT_EQ(XLIBCProcSignalByPidFile(letters.c_str(), SIGTERM), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_OPEN);
    EXPECT_EQ(XLIBCProcPidFileRead((dir / "missing").c_str()), -1);
    EXPECT_EQ(XLIBCProcSignalByPidFile(letters.c_str(), -1), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_BAD_PARAMETERS);

    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    std::string pidfile = dir / "child.pid";
    WriteFile(pidfile, std::to_string(child) + "\n");
    EXPECT_EQ(XLIBCProcPidFileRead(pidfile.c_str()), child);
    EXPECT_EQ(XLIBCProcAliveByPidFile(pidfile.c_str()), 1);
    EXPECT_EQ(XLIBCProcSignalByPidFile(pidfile.c_str(), SIGTERM), 0);
    int status;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(XLIBCProcAliveByPidFile(pidfile.c_str()), 0);
    // Once the child has been reaped its pid is gone, so the signal fails with ERR_SYSTEM_CALL.
    EXPECT_EQ(XLIBCProcSignalByPidFile(pidfile.c_str(), SIGTERM), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_SYSTEM_CALL);
}

TEST(Fork, DetachedGrandchildRunsOnUnderInit) {
    TempDir dir;
    std::string out = dir / "ppid";
    // XLIBCProcFork returns 0 in the detached grandchild and 1 in the caller. The middle process
    // is already reaped, as 702 checks.
    pid_t r = XLIBCProcFork(PROC_DETACH);
    if (r == 0) {
        // The grandchild: wait for the intermediate to be gone.
        for (int i = 0; i < 500 && getppid() != 1; ++i) usleep(2000);
        WriteFile(out + ".tmp", std::to_string(getppid()));
        // The rename makes the file appear only when it is complete, so the parent's poll never
        // reads half a number.
        rename((out + ".tmp").c_str(), out.c_str());
        _exit(0);
    }
    EXPECT_EQ(r, 1);
    for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) usleep(2000);
    EXPECT_EQ(ReadFile(out), "1");
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // the caller has no child left
}

// The child lists its descriptors (helper mode of this binary).
std::string ChildFds(int flags) {
    TempDir dir;
    std::string out = dir / "fds";
    EXPECT_EQ(XLIBCExecl(g_self.c_str(), flags, "--list-fds", out.c_str(), nullptr), 0);
    return ReadFile(out);
}

// Regression: children looked the owner up and rebuilt the environment
// after the fork, where only async-signal-safe calls belong.
TEST(Fork, RegressionChildrenMakeNoLookupsOrEnvironmentChanges) {
    int calls[2];
    ASSERT_EQ(pipe(calls), 0);
    g_test_pid = getpid();
    // From here on, each wrapped call made in a child puts one byte into the pipe.
    g_child_calls_fd = calls[1];
    setenv("KEST_PROC_TEST", "1", 1);
    // The TempDir is destroyed at the end of this line, so out is a file beside it, and it is
    // removed at 736.
    std::string out = TempDir().path() + "_env";
    EXPECT_EQ(XLIBCExecl(g_self.c_str(), PROC_OWNER_SWITCH | PROC_CLEAR_ENV, "--env", out.c_str(), nullptr), 0);
    FILE *pipe = XLIBCPopen("/bin/true", "r", nullptr);
    ASSERT_NE(pipe, nullptr);
    ReadAll(pipe);
    XLIBCPclose(pipe);
    // Noting is switched off before the write end is closed. An empty read after that means no
    // child made a wrapped call.
    g_child_calls_fd = -1;
    close(calls[1]);
    char made[64] = {};
    EXPECT_EQ(read(calls[0], made, sizeof made - 1), 0) << "calls made in the child: " << made;
    close(calls[0]);
    // The child's environment is PATH alone, as before.
    std::string env = ReadFile(out);
    EXPECT_EQ(env.find("KEST_PROC_TEST"), std::string::npos) << env;
    EXPECT_NE(env.find("PATH="), std::string::npos) << env;
    unlink(out.c_str());
}

TEST(Fork, CloseFdsLeavesOnlyTheStandardStreams) {
    int extra = open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GT(extra, 2);
    std::string inherited = ChildFds(0);
    // The list is framed by spaces, so " N " matches only that whole descriptor number.
    EXPECT_NE(inherited.find(" " + std::to_string(extra) + " "), std::string::npos) << inherited;
    EXPECT_EQ(ChildFds(PROC_CLOSE_FDS), " 0 1 2 ");
    close(extra);
}

TEST(Fork, ChildOfALockHolderDoesNotHoldTheLock) {
    ASSERT_EQ(XLIBCFileLock(FLOCK_KESTINFO | FLOCK_EXCLUSIVE | FLOCK_NONBLOCK, 0), 0);
    // A plain fork, without the close-locks flag: the fork handler does it.
    pid_t child = XLIBCProcFork(0);
    if (child == 0) {
        DIR *d = opendir("/proc/self/fd");
        bool open_lock = false;
        while (dirent *e = readdir(d)) {
            char target[256] = {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 && strstr(target, "lock_kestinfo")) open_lock = true;
        }
        closedir(d);
        // Believing it holds the lock, it would merely count and succeed.
        int r = XLIBCFileLock(FLOCK_KESTINFO | FLOCK_EXCLUSIVE | FLOCK_NONBLOCK, 0);
        // Exits with 3 if the lock file is open in the child, with 2 if the child could take the
        // lock the parent holds exclusively, and with 0 otherwise.
        _exit(open_lock ? 3 : r == 0 ? 2 : 0);
    }
    int status;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(XLIBCFileUnlock(FLOCK_KESTINFO), 0);
}

TEST(ProcIo, RetriedReadAndWriteRefuseBadArguments) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(XLIBCProcWrite(fds[1], "line\n", 5), 5);
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    char buf[16];
    // A successful read must leave errno as it found it, here 42.
    errno = 42;
    EXPECT_EQ(XLIBCProcFgets(buf, sizeof buf, f), buf);
    EXPECT_EQ(errno, 42);
    EXPECT_STREQ(buf, "line\n");
    fclose(f);
    // A zero size is refused with ERR_BAD_PARAMETERS. An invalid descriptor and a zero length both
    // give -1.
    EXPECT_EQ(XLIBCProcFgets(buf, 0, stdin), nullptr);
    EXPECT_EQ(XLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(XLIBCProcWrite(-1, "x", 1), -1);
    EXPECT_EQ(XLIBCProcWrite(1, "x", 0), -1);
}

// ---- named locks ----------------------------------------------------------

// Holds `flags` in a child process until `release` exists; returns its pid
// once it holds them.
pid_t HoldInChild(int flags, const std::string &release) {
    TempDir *ready_dir = new TempDir;  // lives until the child is reaped
    std::string ready = *ready_dir / "ready";
    pid_t pid = fork();
    if (pid == 0) {
        // The child exits with 1 if it cannot take the locks, and Release then sees a non-zero
        // status.
        if (XLIBCFileLock(flags, 0) != 0) _exit(1);
        WriteFile(ready, "1");
        while (!std::filesystem::exists(release)) usleep(2000);
        _exit(0);
    }
    while (!std::filesystem::exists(ready)) usleep(1000);
    delete ready_dir;
    return pid;
}

void Release(pid_t pid, const std::string &release) {
    // Creating the release file lets the child exit. Removing the file afterwards lets a later
    // holder reuse the path.
    WriteFile(release, "1");
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    unlink(release.c_str());
}

// Can another process take these locks right now?
bool OtherProcessCanTake(int flags) {
    pid_t pid = fork();
    // The child's attempt uses timeout 0, and anything it takes goes away when it exits.
    if (pid == 0) _exit(XLIBCFileLock(flags, 0) == 0 ? 0 : 1);
    int status;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status) == 0;
}

// How many times a call opens a lock file: one open per attempt. The
// events are drained as they come, since inotify folds an unread repeat of
// the same event into the one before.
class OpenCounter {
public:
    // The descriptor is non-blocking. The reader thread polls in 2 ms slices until stop_ is set,
    // then drains once more for events still queued.
    explicit OpenCounter(const char *path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        inotify_add_watch(fd_, path, IN_OPEN);
        reader_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 2) > 0) Drain();
            }
            Drain();
        });
    }
    ~OpenCounter() {
        // A std::thread still joinable when destroyed ends the program, so the destructor stops
        // the reader if Count was never called.
        if (reader_.joinable()) Count();
        close(fd_);
    }
    // Count joins the reader thread, so it can be called only once on each counter.
    int Count() {
        stop_ = true;
        reader_.join();
        return count_;
    }

private:
    void Drain() {
        alignas(inotify_event) char buf[4096];
        // Each event is a header plus len name bytes. The read returns -1 once the queue is empty,
        // which ends the loop.
        for (ssize_t got; (got = read(fd_, buf, sizeof buf)) > 0;)
            for (char *p = buf; p < buf + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(p)->len)
                ++count_;
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread reader_;
};

TEST(FileLock, ContentionWithTimeoutZeroAndOne) {
    TempDir dir;
    std::string release = dir / "release";
    pid_t holder = HoldInChild(FLOCK_KESTINFO | FLOCK_EXCLUSIVE | FLOCK_NONBLOCK, release);
    {
        OpenCounter opens("/run/kestsdk/lock/lock_kestinfo");
        // While the child holds the lock exclusively, a timeout of 0 makes one attempt and fails
        // with ERR_LOCK.
        EXPECT_EQ(XLIBCFileLock(0x806, 0), -1);
        EXPECT_EQ(XLIBCErrGet(), ERR_LOCK);
        EXPECT_EQ(opens.Count(), 1);  // one attempt
    }
    {
        OpenCounter opens("/run/kestsdk/lock/lock_kestinfo");
        EXPECT_EQ(XLIBCFileLock(0x806, 1), -1);
        EXPECT_EQ(opens.Count(), 21);  // one a 50 ms step for a second, and the first
    }
    Release(holder, release);
    // Once the holder has exited, the same call succeeds at once.
    EXPECT_EQ(XLIBCFileLock(0x806, 0), 0);
    EXPECT_EQ(XLIBCFileUnlock(FLOCK_KESTINFO), 0);
}

TEST(FileLock, ReentryCountsAndNoUpgrade) {
    ASSERT_EQ(XLIBCFileLock(0x105, 5), 0);
    // A second take by the same process is counted, and each XLIBCFileUnlock takes one count off.
    ASSERT_EQ(XLIBCFileLock(0x105, 5), 0);
    EXPECT_FALSE(OtherProcessCanTake(0x106));
    EXPECT_TRUE(OtherProcessCanTake(0x105));  // shared with others
    EXPECT_EQ(XLIBCFileUnlock(FLOCK_HOST), 0);
    EXPECT_FALSE(OtherProcessCanTake(0x106));  // still held once
    EXPECT_EQ(XLIBCFileUnlock(FLOCK_HOST), 0);
    EXPECT_TRUE(OtherProcessCanTake(0x106));

    ASSERT_EQ(XLIBCFileLock(0x105, 0), 0);
    // While this process holds the lock shared, an exclusive request fails rather than upgrading
    // it.
    EXPECT_EQ(XLIBCFileLock(0x106, 0), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_LOCK);
    EXPECT_EQ(XLIBCFileLock(0x102, 0), -1);  // a blocking exclusive ask is no upgrade either
    EXPECT_FALSE(OtherProcessCanTake(0x106));
    EXPECT_EQ(XLIBCFileUnlock(FLOCK_HOST), 0);  // held once, so this releases
    EXPECT_TRUE(OtherProcessCanTake(0x106));
}

TEST(FileLock, NoPartialSetBetweenAttempts) {
    TempDir dir;
    std::string release = dir / "release";
    pid_t holder = HoldInChild(FLOCK_PW | FLOCK_EXCLUSIVE | FLOCK_NONBLOCK, release);
    // While we retry for the pair, lock_kestinfo (taken first) must be free
    // again between attempts.
    std::thread waiter([] { EXPECT_EQ(XLIBCFileLock(FLOCK_KESTINFO | FLOCK_PW | 6, 1), -1); });
    int free_seen = 0;
    auto end = Clock::now() + 800ms;
    while (Clock::now() < end) free_seen += OtherProcessCanTake(FLOCK_KESTINFO | 6);
    waiter.join();
    EXPECT_GT(free_seen, 0);
    // After the failed call, none of the locks are left held.
    EXPECT_TRUE(OtherProcessCanTake(FLOCK_KESTINFO | 6));
    Release(holder, release);
}

TEST(FileLock, CreatesMissingLockFilesReadOnly) {
    // Removing lock_win makes XLIBCFileLockCheckDir create it again, as a read-only regular file.
    unlink("/run/kestsdk/lock/lock_win");
    EXPECT_EQ(XLIBCFileLockCheckDir(), 0);
    struct stat st;
    ASSERT_EQ(stat("/run/kestsdk/lock/lock_win", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    // A link planted at a lock file's name is not followed.
    unlink("/run/kestsdk/lock/lock_snmp");
    symlink("/tmp/planted", "/run/kestsdk/lock/lock_snmp");
    // The planted link makes the check fail with ERR_OPEN without creating the link's target.
    // Removing the link lets the next check pass.
    EXPECT_EQ(XLIBCFileLockCheckDir(), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_OPEN);
    EXPECT_FALSE(std::filesystem::exists("/tmp/planted"));
    unlink("/run/kestsdk/lock/lock_snmp");
    EXPECT_EQ(XLIBCFileLockCheckDir(), 0);
}

}  // namespace

int main(int argc, char **argv) {
    // The resolved path of this binary, which the tests run again in its helper modes.
    g_self = std::filesystem::canonical("/proc/self/exe");
    // The helper modes are handled before the test framework starts, so a child run writes its
    // file and exits.
    if (argc == 3 && std::string(argv[1]) == "--list-fds") {
        std::string list = " ";
        DIR *d = opendir("/proc/self/fd");
        int own = dirfd(d);
        while (dirent *e = readdir(d)) {
            // Skips . and .. and the descriptor opendir holds, so only descriptors the process
            // already had are listed.
            if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
            list += std::string(e->d_name) + " ";
        }
        closedir(d);
        WriteFile(argv[2], list);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--env") {
        std::string env;
        // Writes one environment entry per line.
        for (char **e = environ; *e; ++e) env += std::string(*e) + "\n";
        WriteFile(argv[2], env);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kest::testbed::LeakCheck);
    return RUN_ALL_TESTS();
}
