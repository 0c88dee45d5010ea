// The suite's test-support library: temporary folders, files, polling,
// processes and shells; and for tests that run inside kest-testbed, the
// captured syslog, the platform journal and the stand-in scenarios, at the
// paths the testbed gives them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kest::testbed {

// How long anything asynchronous is waited for before a test gives up.
constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(10);

constexpr const char *kJournal = "/run/kest-platform/journal";
constexpr const char *kScenarioDir = "/run/kest-platform/scenario";

// True inside a testbed (it exports KEST_TESTBED).
bool Inside();

// The captured log: one line a message, "<level> <facility>.<level name> <text>".
std::string LogPath();
std::vector<std::string> LogLines();

// WaitForLog and CountLog see only the lines logged since the running test
// started (a test listener marks the log at each start), so a case never
// matches what an earlier case, or an earlier repetition, logged.

// Log delivery is asynchronous: wait until a line containing `needle`
// appears, at most `timeout`; returns that line or an empty string.
std::string WaitForLog(const std::string &needle, std::chrono::milliseconds timeout = kDeadline);

// Log delivery is asynchronous, but ordered per sender: logs a marker from
// this process and waits for it, so everything this process (and any child
// it has waited for) logged before is in the file. Call before asserting
// that something was not logged. False if the marker never arrived.
bool FlushLog();

// Lines of the captured log containing `needle`.
int CountLog(const std::string &needle);

// Polls until pred() holds, at most `timeout`.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = kDeadline) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Entries of a folder.
int CountEntries(const std::string &dir);

// What a test binary must leave as it found it: descriptors (other than
// sockets), children, mounts. Register with ::testing::AddGlobalTestEnvironment.
class LeakCheck : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    int fds_ = 0;
    std::string mounts_;
};

std::vector<std::string> JournalLines();
void ClearJournal();

// Rules for a stand-in program, one a line: "PATTERN|EXIT|DELAY|OUTPUT".
void SetScenario(const std::string &program, const std::string &rules);

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &data);

struct RunResult {
    int status;          // exit status, or 128 + signal
    std::string output;  // standard output
};
RunResult RunShell(const std::string &command);

// Starts a program in the background, standard output and error to
// `output` (or /dev/null when empty). Returns its pid.
int Spawn(const std::vector<std::string> &argv, const std::string &output = "");
// Sends `sig` and waits at most `timeout` for the exit; returns the exit
// status (128 + signal when killed), or -1 after killing it for good.
int Stop(int pid, int sig, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Waits for the exit without sending anything; -1 (and killed) on timeout.
int WaitExit(int pid, std::chrono::milliseconds timeout);

}  // namespace kest::testbed
