/*
 * Guards for one update run. These include signal setup for spawned children and for stop
 * requests, and a run lock file whose flock keeps a second update out for as long as the
 * descriptor stays open. BootHold tracks whether this object mounted the boot partition, so
 * repeated Mount or Unmount calls act at most once. Stop signals only record a number, and callers
 * poll StopSignal between steps.
 */
#include "internal/run_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "internal/log.h"
#include "kest/bootdev.h"

namespace kest::updater {

namespace {

constexpr const char *kRunLockPath = "/run/kestupdate.lock";

// Holds the first stop signal received; 0 means none. It is written from a signal handler, hence
// volatile sig_atomic_t.
volatile sig_atomic_t g_stop_signal = 0;

void RecordStop(int sig) {
    // Later signals never overwrite the first, so the exit code reports the first stop request.
    if (g_stop_signal == 0) g_stop_signal = sig;
}

}  // namespace

// Ignored dispositions and blocked masks survive exec, so SIGCHLD and SIGPIPE are reset and the
// mask is emptied.
void ResetInheritedSignals() {
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void CatchStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = RecordStop;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets interrupted system calls resume instead of failing with EINTR; the run ends
    // at the next Stopped check.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int StopSignal() { return g_stop_signal; }

RunLock::~RunLock() {
    if (fd_ >= 0) close(fd_);
}

// The lock lasts while fd_ is open and is released when the destructor closes it. The owner and
// type checks on the descriptor reject a file someone else placed at the path.
bool RunLock::Take() {
    fd_ = open(kRunLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        UPDT_ERR("cannot use the update lock %s [%m]", kRunLockPath);
        return false;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK)
        UPDT_ERR("another update is running (%s is locked): not started", kRunLockPath);
    else
        UPDT_ERR("cannot lock %s [%m]", kRunLockPath);
    return false;
}

bool BootHold::Mount() {
    // A second Mount while held does nothing. Unmount clears held_ before calling, so a failed
    // unmount is not retried by later calls.
    if (!held_) held_ = KESTBoot2Mount() == 0;
    return held_;
}

bool BootHold::Unmount() {
    if (!held_) return true;
    held_ = false;
    return KESTBoot2Unmount() == 0;
}

}  // namespace kest::updater
