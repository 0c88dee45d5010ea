/*
 * Starts other programs, waits for them, and tracks the pipes opened to them, all callable from C
 * through CBoundary. XLIBCProcFork makes a child prepared by flags (signals reset, environment,
 * descriptors, detaching), and the exec helpers build on it through RunAndWait. XLIBCPopenV forks
 * on its own, and each pipe it hands out is kept in a mutex-guarded list, so later children close
 * it and XLIBCPclose can find the child to reap. Work that is not async-signal-safe, such as owner
 * lookups and building the child's environment, is done before fork. Small helpers retry
 * interrupted calls and read or signal a process named in a pid file.
 */
#include "kest/proc.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/filelock_child.h"
#include "internal/boundary.h"
#include "internal/raise.h"

namespace {

// Open pipes, so later children close them and XLIBCPclose finds the
// child. The descriptor is kept beside the stream: a child must not touch
// a stream another thread may have locked at the fork.
struct PipeRecord {
    FILE *stream;
    // Taken at open time. The child walks the list after fork and closes these numbers without
    // touching the FILE objects.
    int fd;
    pid_t pid;
    PipeRecord *next;
};

std::mutex g_registry_lock;
// The list head; each new pipe is pushed at the front. It is read or changed only under
// g_registry_lock, including across the fork in XLIBCPopenV.
PipeRecord *g_registry = nullptr;

int WaitRetry(pid_t pid, int *status) {
    for (;;) {
        pid_t r = waitpid(pid, status, 0);
        // Retries only on EINTR. It returns 0 when the child was collected and -1 otherwise,
        // leaving waitpid's errno, such as ECHILD.
        if (r >= 0 || errno != EINTR) return r < 0 ? -1 : 0;
    }
}

void NullStdio() {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // The original descriptor is closed only when it is not one of 0 to 2, so it does not leak
    // into the program.
    if (fd > 2) close(fd);
}

// Keeps the child's exit status collectable while the call waits: with
// SA_NOCLDWAIT, or SIGCHLD ignored (both inherited across exec from a
// careless parent), the kernel reaps the child itself and every wait would
// report "no such child".
class ChildStatusGuard {
public:
    ChildStatusGuard() {
        if (sigaction(SIGCHLD, nullptr, &old_) != 0) return;
        // Nothing is changed when SIGCHLD already lets statuses be collected, and then the
        // destructor restores nothing.
        if (!(old_.sa_flags & SA_NOCLDWAIT) && old_.sa_handler != SIG_IGN) return;
        struct sigaction without = old_;
        without.sa_flags &= ~SA_NOCLDWAIT;
        if (without.sa_handler == SIG_IGN) without.sa_handler = SIG_DFL;
        // restore_ is set only when the change took effect, so the destructor never installs a
        // disposition it did not replace.
        restore_ = sigaction(SIGCHLD, &without, nullptr) == 0;
    }
    ~ChildStatusGuard() {
        if (restore_) sigaction(SIGCHLD, &old_, nullptr);
    }

private:
    struct sigaction old_ {};
    bool restore_ = false;
};

// In a child, before it runs a program: an ignored signal or a blocked one
// would be inherited across exec. System calls only.
void DefaultSignals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        // Only ignored signals are reset. Caught ones already reset to default at exec.
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    // Unblocks every signal that was blocked in the forking thread.
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Who a program runs as when it is run as its file's owner, looked up
// before the fork: user and group lookups are not async-signal-safe.
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
    // Set when the program file's group id is 1.
    bool effective_only = false;  // group 1: only the effective ids change
    std::vector<gid_t> groups;
};

// False (logged) when the owner cannot be looked up.
bool LookUpOwner(const char *path, Owner *owner) {
    if (!path) {
        syslog(LOG_DAEMON | LOG_ERR, "ERROR: path shall NOT be NULL");
        return false;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        syslog(LOG_DAEMON | LOG_ERR, "ERROR: stat(%s) [%s]", path, strerror(errno));
        return false;
    }
    // sysconf may give -1 when there is no limit, so a fixed size is used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buf;
    try {
        buf.resize(static_cast<size_t>(size));
    } catch (...) {
        syslog(LOG_DAEMON | LOG_ERR, "ERROR: malloc(%ld) [%s]", size, strerror(ENOMEM));
        return false;
    }
    passwd pw{}, *found = nullptr;
    int err = getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found);
    if (err != 0 || !found) {
        syslog(LOG_DAEMON | LOG_ERR, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
               strerror(err ? err : ENOENT));
        return false;
    }
    int count = 32;
    owner->groups.resize(static_cast<size_t>(count));
    // On failure getgrouplist writes the count it needs into count, so the vector is grown and the
    // call repeated until the list fits.
    while (getgrouplist(pw.pw_name, pw.pw_gid, owner->groups.data(), &count) < 0) {
        owner->groups.resize(static_cast<size_t>(count));
    }
    owner->groups.resize(static_cast<size_t>(count));
    owner->uid = pw.pw_uid;
    owner->gid = pw.pw_gid;
    owner->effective_only = st.st_gid == 1;
    return true;
}

// In the child: system calls only.
bool BecomeOwner(const Owner &owner) {
    // Supplementary groups and then the group ids are set while still privileged. Once the user id
    // is dropped they could no longer be changed.
    if (setgroups(owner.groups.size(), owner.groups.data()) != 0) return false;
    if (owner.effective_only) {
        // Only the effective ids change here, and a call is skipped when the id already matches.
        if (getegid() != owner.gid && setegid(owner.gid) != 0) return false;
        if (geteuid() != owner.uid && seteuid(owner.uid) != 0) return false;
        return true;
    }
    return setresgid(owner.gid, owner.gid, owner.gid) == 0 && setresuid(owner.uid, owner.uid, owner.uid) == 0;
}

std::vector<char *> BuildArgv(const char *path, va_list ap) {
    // argv[0] is the path itself, followed by the variadic arguments up to the first null pointer
    // and then a terminating null.
    std::vector<char *> argv = {const_cast<char *>(path)};
    while (const char *arg = va_arg(ap, const char *)) argv.push_back(const_cast<char *>(arg));
    argv.push_back(nullptr);
    return argv;
}

// Forks with `flags`, runs the program in the child, waits for it.
int RunAndWait(const char *path, char *const argv[], int flags) {
    static const char *const kModule = "proc_execl";
    // Held until the wait is done, so the child's status cannot be reaped by the kernel first.
    ChildStatusGuard guard;
    Owner owner;
    // A failed lookup is logged here; the child then fails as it always has.
    bool owner_known = (flags & PROC_OWNER_SWITCH) && LookUpOwner(path, &owner);
    pid_t pid = XLIBCProcFork(flags);
    if (pid == 0) {
        // A failed owner switch or exec exits with 255, which the caller cannot tell apart from a
        // program that itself exits with 255.
        if ((flags & PROC_OWNER_SWITCH) && (!owner_known || !BecomeOwner(owner))) _exit(255);
        execv(path, argv);
        _exit(255);
    }
    if (pid < 0) {
        KEST_RAISE(ERR_ABNORMAL_EXIT, kModule);
        return -1;
    }
    int status = 0;
    // No status to collect (someone else reaped the child) is no success.
    if (WaitRetry(pid, &status) != 0) {
        KEST_RAISE(ERR_ABNORMAL_EXIT, kModule);
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    KEST_RAISE(ERR_ABNORMAL_EXIT, kModule);
    return -1;
}

}  // namespace

extern "C" {

// Returns the child's pid to the parent, which must reap it, and 0 in the child. With PROC_DETACH
// the parent gets 1 and the program runs in a grandchild that nobody waits for.
pid_t XLIBCProcFork(int flags) {
    return kest::core::CBoundary("XLIBCProcFork", static_cast<pid_t>(-1), [&]() -> pid_t {
        static const char *const kModule = "proc_fork";
        // Flushes every stdio stream before the fork, so buffered output is not written once by
        // each process.
        fflush(nullptr);
        // The child's environment is made here: the child may only call
        // async-signal-safe functions, and setenv is not one. It stays
        // allocated in the child (the child execs or exits); the parent frees it.
        char **child_env = nullptr;
        if (flags & PROC_CLEAR_ENV) {
            const char *path = getenv("PATH");
            child_env = static_cast<char **>(calloc(2, sizeof(char *)));
            if (!child_env) {
                KEST_RAISE(ERR_OUT_OF_MEMORY, kModule);
                return -1;
            }
            // The new environment holds PATH and nothing else. It is empty when PATH is unset or
            // formatting it fails.
            if (path && asprintf(&child_env[0], "PATH=%s", path) < 0) child_env[0] = nullptr;
        }
        pid_t pid = fork();
        if (pid != 0 && child_env) {
            free(child_env[0]);
            free(child_env);
        }
        if (pid < 0) {
            KEST_RAISE(ERR_FORK, kModule);
            return -1;
        }
        if (pid > 0) {
            if (!(flags & PROC_DETACH)) return pid;
            int status = 0;
            // The intermediate child exits at once, so waiting on it is short. ECHILD means it was
            // already reaped elsewhere, and that is still reported as success.
            if (WaitRetry(pid, &status) != 0) return errno == ECHILD ? 1 : -1;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 1;
            KEST_LOG(LOG_ERR, kModule, "Failed to fork().");
            return -1;
        }
        DefaultSignals();
        if (flags & PROC_RESET_NICE) setpriority(PRIO_PROCESS, 0, 0);
        if (child_env) environ = child_env;
        if (flags & (PROC_CLOSE_LOCKS | PROC_CLOSE_FDS)) kest::core::CloseThreadLockStreams();
        if (flags & PROC_NULL_STDIO) NullStdio();
        // Runs after stdio is redirected and starts at 3, so descriptors 0 to 2 survive while
        // every other one is closed.
        if (flags & PROC_CLOSE_FDS) syscall(SYS_close_range, 3U, ~0U, 0U);
        if (flags & PROC_DETACH) {
            pid_t grandchild = fork();
            if (grandchild < 0) _exit(255);  // logged by the parent
            // The intermediate child exits 0 here, which is the status the parent's wait above
            // treats as success.
            if (grandchild > 0) _exit(0);
            usleep(1);
        }
        // Comes after the detach fork: the grandchild is never a process group leader, so setsid
        // can succeed there.
        if (flags & PROC_SETSID) setsid();
        if (flags & PROC_CHDIR_ROOT) {
            if (chdir("/") != 0) {
                // Nothing to report from here; the program runs where it is.
            }
        }
        return 0;
    });
}

int XLIBCExecl(const char *path, int flags, ...) {
    va_list ap;
    // va_start has to run in the variadic function itself, so the list is opened here and read
    // inside the lambda; va_end follows once the lambda has returned.
    va_start(ap, flags);
    int result = kest::core::CBoundary("XLIBCExecl", -1, [&]() -> int {
        std::vector<char *> argv = BuildArgv(path, ap);
        return RunAndWait(path, argv.data(), flags);
    });
    va_end(ap);
    return result;
}

int XLIBCExec(const char *path, const char *arg1, const char *arg2, const char *arg3, const char *arg4) {
    return kest::core::CBoundary("XLIBCExec", -1, [&]() -> int {
        // A null argument ends argv early: with arg2 null, the program gets only path and arg1.
        return XLIBCExecl(path, PROC_FLAGS_DEFAULT, arg1, arg2, arg3, arg4, static_cast<const char *>(nullptr));
    });
}

// With wait set, returns the program's exit status. Otherwise starts it detached and returns 0
// once the intermediate child has exited 0, or -1.
int XLIBCExecv(const char *path, char *const argv[], int wait) {
    return kest::core::CBoundary("XLIBCExecv", -1, [&]() -> int {
        if (wait) {
            int r = RunAndWait(path, argv, PROC_NULL_STDIO);
            return r;
        }
        // Keeps the intermediate child's status collectable while XLIBCProcFork waits for it.
        ChildStatusGuard guard;
        pid_t r = XLIBCProcFork(PROC_DETACH | PROC_NULL_STDIO);
        if (r == 0) {
            execv(path, argv);
            _exit(255);
        }
        return r == 1 ? 0 : -1;
    });
}

// Opens one pipe to a child running `path`. In the mode, 'r' reads the child's stdout, or its
// stdout and stderr with 'B', or only its stderr with 'E'; 'w' feeds its stdin; 'e' leaves the
// returned descriptor close-on-exec; 'p' runs the program as its file's owner.
FILE *XLIBCPopenV(const char *path, const char *mode, char *const argv[]) {
    return kest::core::CBoundary("XLIBCPopenV", static_cast<FILE *>(nullptr), [&]() -> FILE * {
        static const char *const kModule = "proc_popen";
        if (!path || !mode || !argv) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return nullptr;
        }
        bool read = false, write = false, both = false, err_only = false, keep_cloexec = false, owner = false;
        for (const char *m = mode; *m; ++m) {
            switch (*m) {
                case 'r': read = true; break;
                case 'w': write = true; break;
                case 'B': both = true; break;
                case 'E': err_only = true; break;
                case 'e': keep_cloexec = true; break;
                case 'p': owner = true; break;
                default:
                    KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
                    return nullptr;
            }
        }
        // Exactly one of 'r' and 'w' is required; "rw" and "p" alone are both refused.
        if (read == write) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return nullptr;
        }
        int fds[2];
        // Both ends start close-on-exec, so a program started by another thread meanwhile does not
        // inherit them.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            KEST_RAISE(ERR_SYSTEM_CALL, kModule);
            return nullptr;
        }
        auto *record = static_cast<PipeRecord *>(calloc(1, sizeof(PipeRecord)));
        if (!record) {
            close(fds[0]);
            close(fds[1]);
            KEST_RAISE(ERR_OUT_OF_MEMORY, kModule);
            return nullptr;
        }
        const int mine = read ? fds[0] : fds[1];
        const int theirs = read ? fds[1] : fds[0];

        Owner owner_ids;
        bool owner_known = owner && LookUpOwner(path, &owner_ids);
        pid_t pid;
        {
            // The lock is held across the fork, so the child sees a list that no other thread is
            // changing while it closes the listed descriptors.
            std::lock_guard<std::mutex> guard(g_registry_lock);
            fflush(nullptr);
            pid = fork();
            if (pid == 0) {
                auto attach = [](int fd, int target) {
                    if (fd == target) {
                        // dup2 onto the same number does nothing and would leave close-on-exec
                        // set, so exec would close the pipe. Clearing the flag keeps it open.
                        fcntl(fd, F_SETFD, 0);  // no logging in the child; it cannot fail on an open pipe
                    } else {
                        dup2(fd, target);
                    }
                };
                bool out_to_pipe = false, err_to_pipe = false, in_to_pipe = false;
                if (read) {
                    if (!err_only) {
                        attach(theirs, 1);
                        out_to_pipe = true;
                    }
                    if (both || err_only) {
                        attach(theirs, 2);
                        err_to_pipe = true;
                    }
                } else {
                    attach(theirs, 0);
                    in_to_pipe = true;
                }
                // Standard descriptors that are not on the pipe read from or write to /dev/null
                // instead of the parent's.
                int null = open("/dev/null", O_RDWR);
                if (null >= 0) {
                    if (!in_to_pipe) dup2(null, 0);
                    if (!out_to_pipe) dup2(null, 1);
                    if (!err_to_pipe) dup2(null, 2);
                    if (null > 2) close(null);
                }
                // Closes the other open pipes' ends in this child, so their own children still see
                // end of file when the caller closes them.
                for (PipeRecord *r = g_registry; r; r = r->next)
                    if (r->fd > 2) close(r->fd);
                DefaultSignals();
                if (owner && (!owner_known || !BecomeOwner(owner_ids))) _exit(127);
                execv(path, argv);
                _exit(127);
            }
            if (pid > 0) record->pid = pid;
        }
        // The parent closes the child's end, so end of file on a read pipe comes when the child
        // exits.
        close(theirs);
        if (pid < 0) {
            close(mine);
            free(record);
            KEST_RAISE(ERR_FORK, kModule);
            return nullptr;
        }
        // Unless 'e' was given, close-on-exec is cleared on the caller's end, so programs the
        // caller runs later inherit it.
        if (!keep_cloexec && fcntl(mine, F_SETFD, 0) != 0) KEST_LOG(LOG_ERR, kModule, "fcntl failed, %m");
        FILE *stream = fdopen(mine, read ? "r" : "w");
        if (!stream) {
            close(mine);
            free(record);
            // The child is ours to reap, even though nobody reads it.
            int status;
            WaitRetry(pid, &status);
            KEST_RAISE(ERR_OPEN, kModule);
            return nullptr;
        }
        record->stream = stream;
        record->fd = mine;
        // The record is added only after the stream exists, so XLIBCPclose never finds a record
        // without a stream.
        std::lock_guard<std::mutex> guard(g_registry_lock);
        record->next = g_registry;
        g_registry = record;
        return stream;
    });
}

FILE *XLIBCPopen(const char *path, const char *mode, ...) {
    // Checked before va_start, because BuildArgv reads the arguments as soon as the lambda runs.
    if (!path || !mode) {
        KEST_RAISE(ERR_BAD_PARAMETERS, "proc_popen");
        return nullptr;
    }
    va_list ap;
    va_start(ap, mode);
    FILE *stream = kest::core::CBoundary("XLIBCPopen", static_cast<FILE *>(nullptr), [&]() -> FILE * {
        std::vector<char *> argv = BuildArgv(path, ap);
        return XLIBCPopenV(path, mode, argv.data());
    });
    va_end(ap);
    return stream;
}

// Returns the raw wait status, which is not the exit code, so callers apply WEXITSTATUS
// themselves. A stream not opened by XLIBCPopenV gives -1.
int XLIBCPclose(FILE *stream) {
    return kest::core::CBoundary("XLIBCPclose", -1, [&]() -> int {
        static const char *const kModule = "proc_popen";
        if (!stream) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        pid_t pid = -1;
        {
            std::lock_guard<std::mutex> guard(g_registry_lock);
            for (PipeRecord **p = &g_registry; *p; p = &(*p)->next) {
                if ((*p)->stream != stream) continue;
                PipeRecord *found = *p;
                *p = found->next;
                pid = found->pid;
                // Closing the stream closes the pipe, so a child reading from it sees end of file
                // before the wait below.
                fclose(found->stream);
                free(found);
                break;
            }
        }
        if (pid < 0) {
            KEST_RAISE(ERR_PIPE_STREAM, kModule);
            return -1;
        }
        int status = 0;
        if (WaitRetry(pid, &status) != 0) {
            KEST_RAISE(ERR_PIPE_STREAM, kModule);
            return -1;
        }
        return status;
    });
}

// A plain fork: unlike XLIBCProcFork, there is no flush first and no flags, and the child gets
// default signals and /dev/null as stdio.
pid_t XLIBCProcForkCloseIO(void) {
    pid_t pid = fork();
    if (pid < 0) {
        KEST_LOG(LOG_ERR, "proc_fork", "fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        DefaultSignals();
        NullStdio();
    }
    return pid;
}

char *XLIBCProcFgets(char *buffer, int size, FILE *stream) {
    if (!buffer || !stream || size < 1) {
        KEST_RAISE(ERR_BAD_PARAMETERS, "proc_fgets");
        return nullptr;
    }
    int saved = errno;
    char *r = nullptr;
    // Up to three attempts. clearerr drops the error flag an interrupted read leaves, so the next
    // fgets can go on.
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        r = fgets(buffer, size, stream);
        if (r || errno != EINTR) break;
        clearerr(stream);
    }
    // errno is put back to its value before the call, so callers learn the outcome only from the
    // return value.
    errno = saved;
    return r;
}

ssize_t XLIBCProcWrite(int fd, const void *data, size_t length) {
    if (!data || length == 0 || fd < 0) {
        KEST_RAISE(ERR_BAD_PARAMETERS, "proc_write");
        return -1;
    }
    int saved = errno;
    ssize_t r = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A partial write is returned as it is; only EINTR is retried.
        r = write(fd, data, length);
        if (r >= 0 || errno != EINTR) break;
    }
    errno = saved;
    return r;
}

pid_t XLIBCProcPidFileRead(const char *path) {
    return kest::core::CBoundary("XLIBCProcPidFileRead", static_cast<pid_t>(-1), [&]() -> pid_t {
        if (!path) return -1;
        // The 'e' mode opens the file close-on-exec.
        FILE *f = fopen(path, "re");
        if (!f) return -1;
        unsigned long pid = 0;
        char newline = 0;
        int n = fscanf(f, "%lu%c", &pid, &newline);
        fclose(f);
        // Returns 0 for a file that does not start with a number, or holds one above 0x7fffffff;
        // -1 is kept for a null path or a file that cannot be opened.
        if (n < 1 || pid > 0x7fffffff) return 0;
        return static_cast<pid_t>(pid);
    });
}

int XLIBCProcSignalByPidFile(const char *path, int signal) {
    return kest::core::CBoundary("XLIBCProcSignalByPidFile", -1, [&]() -> int {
        static const char *const kModule = "proc_signal_by_pid_file";
        if (!path || signal < 0) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        pid_t pid = XLIBCProcPidFileRead(path);
        // Both 0 and -1 from the read are refused here, so kill is never called with a pid that
        // would target a whole process group.
        if (pid < 1) {
            KEST_RAISE(ERR_OPEN, kModule);
            return -1;
        }
        if (kill(pid, signal) != 0) {
            KEST_RAISE(ERR_SYSTEM_CALL, kModule);
            return -1;
        }
        return 0;
    });
}

int XLIBCProcAliveByPidFile(const char *path) {
    return kest::core::CBoundary("XLIBCProcAliveByPidFile", 0, [&]() -> int {
        pid_t pid = XLIBCProcPidFileRead(path);
        // kill with signal 0 only checks the pid, and any failure, including lacking permission,
        // counts as not alive.
        return pid > 0 && kill(pid, 0) == 0 ? 1 : 0;
    });
}

}
