// What a full update holds for its whole run, each released on every path
// out: the run lock (one update at a time), the stop signals it answers,
// and the boot partition while it is mounted.
#pragma once

namespace kest::updater {

// Signals as a freshly started program expects them, whatever the parent
// left: SIGCHLD and SIGPIPE at their defaults (an ignored SIGCHLD would
// make every child's status unreadable), nothing blocked.
void ResetInheritedSignals();

// SIGTERM, SIGINT and SIGHUP from now on only record themselves; the
// sequence looks at StopSignal() between its steps and stops there, rolling
// back what it wrote. A pause (the verification wait, the decompression
// poll) is cut short by them.
void CatchStopSignals();
// The first stop signal received, or 0.
int StopSignal();

// An exclusive lock on /run/kestupdate.lock, held until destruction (the
// kernel drops it with the process, also after SIGKILL).
class RunLock {
public:
    RunLock() = default;
    ~RunLock();
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;
    // False (logged) when another update holds it or it cannot be taken.
    bool Take();

private:
    int fd_ = -1;
};

// The boot partition mounted at /tmp/bootmnt under the boot-device lock
// (install flag 1). Unmounted, lock released and flag 0 at destruction if
// still held.
class BootHold {
public:
    BootHold() = default;
    ~BootHold() { Unmount(); }
    BootHold(const BootHold &) = delete;
    BootHold &operator=(const BootHold &) = delete;
    bool Mount();
    // True when it was not held or came off cleanly.
    bool Unmount();
    bool held() const { return held_; }

private:
    bool held_ = false;
};

}  // namespace kest::updater
