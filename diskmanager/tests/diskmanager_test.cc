// kestdiskmanagertool in a testbed: the disk stand-in's activities, a real
// performance-test process tree, the platform journal and the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testbed_support.h"

namespace fs = std::filesystem;
using namespace kest::testbed;

namespace {

// The binary under test comes from the TOOL_BIN macro, so these tests run the built tool as a
// separate process through the shell, never its functions directly.
const std::string kTool = TOOL_BIN;
// Must match the tool's usage text byte for byte: the tests compare the whole captured output
// against it.
const std::string kUsage =
    "Usage:\n\t --help                         Show usage.\n\t --stop_all_disk_service        Stop disk related "
    "service on all disks.\n";



// Gone, or a zombie waiting for init.
bool Dead(pid_t pid) {
    // The state letter follows the last ')' because the command name itself may contain ')' or
    // spaces. For "42 (a) b) Z 1", rfind lands on the second ')' and the character two places on
    // is 'Z'.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable stat line means the process has been reaped and is gone.
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    // The size check keeps a short or cut line from being indexed past its end.
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Writes the record where the tool reads it; the tool's own path has a doubled slash after
// "disks", which names the same file.
void Record(const std::string &disk, const std::string &content) {
    // Needed on every call because SetUp removes the whole disks tree.
    fs::create_directories("/run/keststorage/disks/" + disk);
    WriteFile("/run/keststorage/disks/" + disk + "/perf_test", content);
}

bool RecordExists(const std::string &disk) { return fs::exists("/run/keststorage/disks/" + disk + "/perf_test"); }

// A performance test: a parent with two children, one of which has a child.
struct ProcessTree {
    pid_t parent = -1;
    // Holds three pids, the grandchild and the two children, in whatever order their writes
    // reached the pipe.
    std::vector<pid_t> descendants;
    ProcessTree() {
        // The forked processes cannot share memory with the test, so they send their pids back
        // through this pipe.
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        parent = fork();
        if (parent == 0) {
            close(fds[0]);
            // The first child forks the grandchild, so the tree is three levels deep and the tool
            // must follow more than one level of parents.
            pid_t c1 = fork();
            if (c1 == 0) {
                pid_t g = fork();
                if (g == 0) {
                    // Waits until a signal ends it; _exit rather than return keeps a forked copy
                    // from running the rest of the test.
                    pause();
                    _exit(0);
                }
                // A child reports through the pipe: an assertion here would go unseen.
                if (write(fds[1], &g, sizeof g) != static_cast<ssize_t>(sizeof g)) _exit(1);
                pause();
                _exit(0);
            }
            pid_t c2 = fork();
            if (c2 == 0) {
                pause();
                _exit(0);
            }
            // Each write is one pid_t, far below the pipe's atomic size, so the three pids never
            // interleave.
            if (write(fds[1], &c1, sizeof c1) != static_cast<ssize_t>(sizeof c1) ||
                write(fds[1], &c2, sizeof c2) != static_cast<ssize_t>(sizeof c2))
                _exit(1);
            pause();
            _exit(0);
        }
        close(fds[1]);
        // Exactly three pids arrive: the grandchild's from the first child, then both children's
        // from the parent.
        for (int i = 0; i < 3; ++i) {
            pid_t p;
            EXPECT_EQ(read(fds[0], &p, sizeof p), static_cast<ssize_t>(sizeof p));
            descendants.push_back(p);
        }
        close(fds[0]);
    }
    // Kills everything whatever the outcome. Only the parent is this process's child and can be
    // reaped here; the others are reparented once it dies, which is why Dead counts a zombie as
    // dead.
    ~ProcessTree() {
        kill(parent, SIGKILL);
        for (pid_t p : descendants) kill(p, SIGKILL);
        waitpid(parent, nullptr, 0);
    }
    // The whole tree gone (a kill takes a moment to land).
    bool AllDead() {
        int status = 0;
        // Reaping the parent with WNOHANG clears its zombie; Dead covers the case where it is
        // already gone.
        if (!Eventually([&] { return waitpid(parent, &status, WNOHANG) == parent || Dead(parent); })) return false;
        for (pid_t p : descendants)
            if (!Eventually([&] { return Dead(p); })) return false;
        return true;
    }
    // Nothing of the tree touched: asked after the tool has exited.
    bool AllAlive() {
        // Checked once with no retry: the tool has already exited, so any kill it sent has been
        // issued.
        if (Dead(parent)) return false;
        for (pid_t p : descendants)
            if (Dead(p)) return false;
        return true;
    }
};

class DiskManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts with no records, no forced failures and an empty journal.
        fs::remove_all("/run/keststorage/disks");
        unlink("/run/kest-platform/fail");
        ClearJournal();
    }
};

TEST_F(DiskManagerTest, StopsEveryActivityAndNotifies) {
    // The disk and unit columns show up in the journal below: sdb's "1 2" becomes "Disk 2", and
    // sde's "2 1" becomes "Disk 1 on unit 2".
    WriteFile("/run/kest-platform/disks",
              "sda 1 1 sata smart=1\n"
              "sdb 1 2 sata perf=1\n"
              "sdc 1 3 sata led=1\n"
              "sdd 1 4 sata\n"
              "sde 2 1 eunit smart=1 host=KS-EU1\n");
    ProcessTree test;
    // A process outside the recorded tree: it must survive, which shows the tool kills only the
    // recorded pid and its descendants.
    pid_t bystander = fork();
    if (bystander == 0) {
        pause();
        _exit(0);
    }
    // The quoted "yes" still counts, since the journal below expects KESTDiskMd1Recover for sdb.
    Record("sdb", "pid=" + std::to_string(test.parent) + "\nmd1Remove=\"yes\"\ndiskRemove=yes\n");

    RunResult r = RunShell(kTool + " --stop_all_disk_service");
    // 255 is the tool's exit code after any run of the stop, failed or not, so the status alone
    // shows only that the stop ran.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(test.AllDead());
    EXPECT_FALSE(Dead(bystander));
    EXPECT_FALSE(RecordExists("sdb"));
    // The order is disks in turn, and within each disk the smart, perf and LED services; sdd has
    // nothing active, and the LED restore sends no notification.
    EXPECT_EQ(JournalLines(), (std::vector<std::string>{
                                  "KESTDiskSmartTestStop /dev/sda",
                                  "KESTSysNotifySendNotifiction smarttest_interrupt_by_swtichover %DISK_ID%=Disk 1 "
                                  "%EUNIT_ID%=KS2100",
                                  "KESTDiskMd1Recover /dev/sdb",
                                  "KESTSpaceDiskSysPartitionCreateAndJoin /dev/sdb 8",
                                  "KESTDiskUpdateCheckFile /tmp/.scemd_stop_check_md0 0",
                                  "KESTDiskUpdateCheckFile /tmp/.scemd_stop_check_md1 0",
                                  "KESTSysNotifySendNotifiction perftest_interrupt_by_swtichover %DISK_ID%=Disk 2 "
                                  "%EUNIT_ID%=KS2100",
                                  "KESTDiskLedStatusRestore /dev/sdc",
                                  "KESTDiskSmartTestStop /dev/sde",
                                  "KESTSysNotifySendNotifiction smarttest_interrupt_by_swtichover %DISK_ID%=Disk 1 "
                                  "on unit 2 %EUNIT_ID%=KS-EU1",
                              }));
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
}

struct RecordCase {
    const char *name, *record;
    bool stopped;          // the stop succeeded
    bool md1;              // md1 recovery journaled
    // Only the younger-process case sets this.
    bool backdated = false;  // the record is older than the process it names
};

class RecordProblems : public DiskManagerTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordProblems, ConsumeTheRecordAndStillNotify) {
    const RecordCase &c = GetParam();
    WriteFile("/run/kest-platform/disks", "sdb 1 2 sata perf=1\n");
    ProcessTree test;
    std::string record = c.record;
    // A starts-with test: a leading "PID" is replaced by the tree's real parent pid.
    if (record.rfind("PID", 0) == 0) record.replace(0, 3, "pid=" + std::to_string(test.parent));
    // The tool runs under this process (through the shell).
    if (record.rfind("SELF", 0) == 0) record.replace(0, 4, "pid=" + std::to_string(getpid()));
    Record("sdb", record);
    if (c.backdated) {
        // Moves the record's time an hour back, well beyond the tool's one-second allowance, so
        // the live process looks newer than its record.
        struct timeval past[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimes("/run/keststorage/disks/sdb/perf_test", past), 0);
    }
    ASSERT_TRUE(FlushLog());
    // Counted before the run, because the log is shared with earlier tests.
    int stop_failed = CountLog("Failed to stop 1 service on /dev/sdb");
    EXPECT_EQ(RunShell(kTool + " --stop_all_disk_service").status, 255);
    // Gone in every case: once the path is built, the tool removes the record even when it refuses
    // the pid.
    EXPECT_FALSE(RecordExists("sdb"));
    if (c.stopped) {
        EXPECT_TRUE(test.AllDead());
    } else {
        EXPECT_TRUE(test.AllAlive());
    }
    auto journal = JournalLines();
    bool md1 = std::find(journal.begin(), journal.end(), "KESTDiskMd1Recover /dev/sdb") != journal.end();
    EXPECT_EQ(md1, c.md1);
    // The notification goes out even after a failed stop.
    ASSERT_FALSE(journal.empty());
    // The perf notification is always the last entry, because the tool notifies whether or not the
    // stop succeeded.
    EXPECT_EQ(journal.back().rfind("KESTSysNotifySendNotifiction perftest_interrupt_by_swtichover", 0), 0u);
    ASSERT_TRUE(FlushLog());
    EXPECT_EQ(CountLog("Failed to stop 1 service on /dev/sdb"), stop_failed + (c.stopped ? 0 : 1));
    if (!c.stopped) {
        std::string line = WaitForLog("Failed to stop 1 service on /dev/sdb");
        // Priority 3 is LOG_ERR, and "kestdiskmanagertool.cc:" comes from the file-and-line prefix
        // of LOG_ERROR.
        EXPECT_EQ(line.rfind("3 user.err ", 0), 0u) << line;
        EXPECT_NE(line.find("kestdiskmanagertool.cc:"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordProblems,
    ::testing::Values(RecordCase{"NoPid", "md1Remove=yes\n", false, false},
                      RecordCase{"PidZero", "pid=0\nmd1Remove=yes\n", false, false},
                      RecordCase{"PidMinusOne", "pid=-1\nmd1Remove=yes\n", false, false},
                      RecordCase{"PidWithLetters", "pid=12ab\nmd1Remove=yes\n", false, false},
                      // Regressions: init, the tool's own ancestors and a
                      // process that took over an ended test's pid were killed.
                      RecordCase{"PidOfInit", "pid=1\nmd1Remove=yes\n", false, false},
                      RecordCase{"PidOfTheToolsAncestor", "SELF\nmd1Remove=yes\n", false, false},
                      RecordCase{"ProcessYoungerThanTheRecord", "PID\nmd1Remove=yes\n", false, false, true},
                      RecordCase{"YesWithABlankTrimmed", "PID\nmd1Remove=yes \n", true, true},
                      RecordCase{"YesNo", "PID\nmd1Remove=yesno\n", true, false},
                      RecordCase{"Md1Absent", "PID\n", true, false}),
    [](const auto &p) { return std::string(p.param.name); });

// Regression: a FIFO at the record's path blocked the tool for good.
TEST_F(DiskManagerTest, ARecordThatIsAFifoIsRefused) {
    WriteFile("/run/kest-platform/disks", "sdb 1 2 sata perf=1\n");
    fs::create_directories("/run/keststorage/disks/sdb");
    // Reading a FIFO with no writer would block; the timeout turns a hang into exit 124.
    ASSERT_EQ(mkfifo("/run/keststorage/disks/sdb/perf_test", 0600), 0);
    RunResult r = RunShell("timeout 10 " + kTool + " --stop_all_disk_service");
    EXPECT_EQ(r.status, 255) << "124: it waited on the FIFO";
    EXPECT_NE(WaitForLog("Failed to get key value"), "");
    // The unlink in the tool's record cleanup removes the FIFO as well.
    EXPECT_FALSE(RecordExists("sdb"));
}

// Regression: a disk name long enough to cut the 128-byte record path
// short of "/perf_test" made the tool delete the file the cut path named.
TEST_F(DiskManagerTest, ARecordPathThatDoesNotFitIsRefused) {
    const std::string dir = "/run/keststorage/disks/";
    // The cut path: dir + "/" + name + "/p", 127 characters.
    const std::string name(127 - dir.size() - 1 - 2, 'n');
    WriteFile("/run/kest-platform/disks", name + " 1 2 sata perf=1\n");
    fs::create_directories(dir + name);
    const std::string victim = dir + "/" + name + "/p";
    ASSERT_EQ(victim.size(), 127u);
    WriteFile(victim, "not the record\n");
    // Had the path not been refused, pid 1 would still have been rejected as init.
    Record(name, "pid=1\n");
    EXPECT_EQ(RunShell(kTool + " --stop_all_disk_service").status, 255);
    EXPECT_NE(WaitForLog("The performance-test record path of /dev/" + name + " is too long"), "");
    EXPECT_EQ(ReadFile(victim), "not the record\n");
    // The record survives because the tool refused the path before its cleanup guard existed.
    EXPECT_TRUE(RecordExists(name));
}

TEST_F(DiskManagerTest, RecordWithoutPidLogsTheMissingKey) {
    WriteFile("/run/kest-platform/disks", "sdb 1 2 sata perf=1\n");
    Record("sdb", "md1Remove=yes\n");
    EXPECT_EQ(RunShell(kTool + " --stop_all_disk_service").status, 255);
    // An absent key reads back as 0, below the required 1, so the tool logs this and stops.
    EXPECT_NE(WaitForLog("Failed to get key value"), "");
}

TEST_F(DiskManagerTest, FailedStopsAndNotificationsAreLogged) {
    WriteFile("/run/kest-platform/disks", "sda 1 1 sata smart=1 led=1\n");
    // Each listed function is made to fail, so both stops and the smart notification fail.
    WriteFile("/run/kest-platform/fail", "KESTDiskSmartTestStop\nKESTSysNotifySendNotifiction\nKESTDiskLedStatusRestore\n");
    EXPECT_EQ(RunShell(kTool + " --stop_all_disk_service").status, 255);
    EXPECT_NE(WaitForLog("Failed to stop 0 service on /dev/sda"), "");
    EXPECT_NE(WaitForLog("Failed to send email smarttest_interrupt_by_swtichover"), "");
    EXPECT_NE(WaitForLog("Failed to send notification interrupt 0 service on /dev/sda"), "");
    EXPECT_NE(WaitForLog("Failed to stop 2 service on /dev/sda"), "");
    ASSERT_TRUE(FlushLog());
    // The LED service has notify set to false, so its failed stop sends no notification.
    EXPECT_EQ(CountLog("Failed to send notification interrupt 2"), 0);  // the indicator has none
}

TEST_F(DiskManagerTest, NothingToStop) {
    WriteFile("/run/kest-platform/disks", "sda 1 1 sata\nsdb 1 2 sata\n");
    ASSERT_TRUE(FlushLog());
    // FlushLog adds one marker line, so exactly one new line means the tool itself logged nothing.
    size_t lines = LogLines().size();
    EXPECT_EQ(RunShell(kTool + " --stop_all_disk_service").status, 255);
    // The tool has exited: a marker logged now comes after anything it sent.
    ASSERT_TRUE(FlushLog());
    EXPECT_EQ(LogLines().size(), lines + 1);
    EXPECT_TRUE(JournalLines().empty());
}

// Regression: abbreviations of the option ran the full, destructive stop.
TEST_F(DiskManagerTest, AbbreviatedOptionsOnlyPrintTheUsage) {
    WriteFile("/run/kest-platform/disks", "sda 1 1 sata smart=1 led=1\n");
    for (const char *args : {"--stop", "--st", "-s", "-stop", "--stop_all", "--stop_all_disk_servic",
                             "--stop_all_disk_service=1", "--help --stop_all_disk_service"}) {
        RunResult r = RunShell(kTool + " " + args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.output, kUsage) << args;
    }
    EXPECT_TRUE(JournalLines().empty()) << "a stop ran";
}

TEST_F(DiskManagerTest, UsageAndEnumerationFailure) {
    for (const char *args : {"--help", "", "--frobnicate", "-help"}) {
        RunResult r = RunShell(kTool + " " + args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.output, kUsage) << args;
    }
    EXPECT_EQ(RunShell(kTool + " -stop_all_disk_service").status, 255);  // one dash works too
    // When enumeration fails, the tool prints to stdout, not syslog, and still exits with 255.
    WriteFile("/run/kest-platform/fail", "DiskInfoEnum\n");
    RunResult r = RunShell(kTool + " --stop_all_disk_service");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, "Failed to enum disks \n");
}

}  // namespace
