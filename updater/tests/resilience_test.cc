// The real updater under bad luck: killed dead at every step boundary of
// the flash and of a rollback (kest-kill-at holds it there; no test mode in
// the program), stopped by the service, started twice, short of room,
// started with SIGCHLD ignored. What must hold after each: a complete set
// of boot images somewhere, and the next run (good or failing) ends right.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "kest/bootimg.h"
#include "kest/sequence.h"
#include "update_support.h"

namespace kest::updater::test {
namespace {

using kest::testbed::Eventually;
using kest::testbed::WaitForLog;
using Files = std::map<std::string, std::string>;

constexpr const char *kSteps = "/tmp/steps";
const std::string kBackup = "/volume1/kestb@ckup";

struct Step {
    long n;
    std::string kind, path;
};

std::vector<Step> ReadSteps() {
    std::vector<Step> steps;
    std::ifstream in(kSteps);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Step s;
        int pid;
        fields >> s.n >> pid >> s.kind;
        std::getline(fields >> std::ws, s.path);
        steps.push_back(s);
    }
    return steps;
}

bool TouchesImages(const Step &s) {
    if (s.kind == "mkdir" && s.path == "/tmp/bootmnt") return false;  // the mount point
    return s.path.find("kestb@ckup") != std::string::npos || s.path.rfind("/tmp/bootmnt", 0) == 0;
}

bool IsBootName(const std::string &name) {
    BootImageEntry table[UPDT_BOOT_IMAGE_ROWS];
    UPDTBootImageTableInit(table, UPDT_BOOT_IMAGE_ROWS);
    for (const auto &row : table)
        if (name == row.boot_name) return true;
    return false;
}

// Names with sizes and digests: what a failure prints, instead of images.
std::map<std::string, std::string> Digests(const Files &files) {
    std::map<std::string, std::string> out;
    for (const auto &[name, data] : files)
        out[name] = std::to_string(data.size()) + ":" + std::to_string(std::hash<std::string>{}(data));
    return out;
}

std::string Flag() { return ReadFile("/proc/sys/kernel/kest_install_flag").substr(0, 1); }

class Resilience : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        old_ = BootFiles();
        ASSERT_EQ(MakePackage("", kTemplate), 0);
    }
    void SetUp() override { Reset(); }

    // The appliance as the fixture made it, and a fresh package: the
    // default one copied (the kill tables reset a hundred times), or one
    // made with `package` options. Without a System Migration copy unless
    // asked to keep it: every run then takes the same steps, so step N of
    // a kill run is step N of the discovery run.
    void Reset(const std::string &package = "", bool keep_migration_copy = false) {
        RunShell("umount -R /tmpRoot 2>/dev/null; umount /mnt 2>/dev/null; true");
        if (!keep_migration_copy)
            RunShell("mount /dev/sda1 /mnt && rm -rf /mnt/.kest/patch /mnt/.kest/patch.new; umount /mnt");
        SetBootPartition(old_);
        for (const auto &e : fs::directory_iterator("/volume1")) fs::remove_all(e.path());
        for (const char *f : {"/tmp/update.progress", kSteps}) fs::remove(f);
        fs::create_directories("/initrd");
        if (package.empty())
            FreshPackage();
        else
            ASSERT_EQ(MakePackage(package), 0);
    }
    static void FreshPackage() {
        fs::remove_all(kPackage);
        ASSERT_EQ(RunShell("cp -a " + kTemplate + " " + kPackage).status, 0);
    }
    static inline const std::string kTemplate = "/tmp/package-template";
    static void DamageArchive() { WriteFile(kPackage + "/hda1.tgz", "not an xz stream"); }

    // The updater in the package under the tracer, without its pauses.
    static testbed::RunResult Traced(const std::string &tracer, const std::string &args = "") {
        return RunShell("cd " + kPackage + " && " + KILL_AT_BIN + " --no-sleep " + tracer + " -- ./updater " + args +
                        " >/dev/null 2>&1");
    }
    // Kills the run just before step `s` and checks that the step it
    // stopped at is the one discovered (same kind, same path).
    void KillAt(const Step &s, const std::string &args = "") {
        fs::remove(kSteps);
        ASSERT_EQ(Traced("--events " + std::string(kSteps) + " --at " + std::to_string(s.n), args).status,
                  128 + SIGKILL);
        std::vector<Step> seen = ReadSteps();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().kind + " " + seen.back().path, s.kind + " " + s.path) << "the run took other steps";
    }
    std::vector<Step> Discover(const std::string &args, int expect) {
        fs::remove(kSteps);
        EXPECT_EQ(Traced(std::string("--events ") + kSteps, args).status, expect) << "discovery run";
        return ReadSteps();
    }

    // After a kill: where the last complete set is. Either the backup of
    // record holds the old set byte for byte, or the partition verifies and
    // is the old set or the package's.
    std::string CompleteSet(Files *complete) {
        Files boot = BootFiles();
        if (fs::exists(kBackup + "/.record")) {
            for (const auto &[name, data] : old_) {
                if (!IsBootName(name)) continue;
                EXPECT_TRUE(ReadFile(kBackup + "/" + name) == data) << "backup of record: " << name;
            }
            *complete = old_;
            return "backup of record";
        }
        EXPECT_TRUE(PartitionVerifies()) << "no backup of record and the partition does not verify";
        *complete = boot;
        if (boot == old_) return "partition, old set";
        EXPECT_EQ(boot["zImage"], ReadFile(kPackage + "/zImage"));
        return "partition, new set";
    }
    static bool PartitionVerifies() {
        if (KESTBoot2Mount() != 0) return false;
        bool ok = KESTBootVerifyPatch("/tmp/bootmnt") == 0;
        KESTBoot2Unmount();
        return ok;
    }
    // What every run that ends leaves: nothing mounted, lock and flag free.
    static void ExpectReleased() {
        EXPECT_FALSE(Mounted("/tmp/bootmnt"));
        EXPECT_FALSE(Mounted("/tmpRoot"));
        EXPECT_EQ(BootSemaphoreValue(), 1);
        EXPECT_EQ(Flag(), "0");
    }

    static inline Files old_;
};

// The next run after a kill, the same package: it finishes the update.
void ExpectGoodRunFinishes() {
    auto r = RunShell("cd " + kPackage + " && " + KILL_AT_BIN + " --no-sleep -- ./updater 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    Files boot = BootFiles();
    EXPECT_EQ(boot["zImage"], ReadFile(kPackage + "/zImage"));
    ASSERT_EQ(KESTBoot2Mount(), 0);
    EXPECT_EQ(KESTBootVerifyPatch("/tmp/bootmnt"), 0);
    KESTBoot2Unmount();
}

// Kills at every step that writes the backup, the images or removes the
// backup, then runs the same package again, or a failing one instead.
TEST_F(Resilience, KilledAtEveryFlashStep) {
    std::vector<Step> steps = Discover("", 0);
    std::vector<Step> chosen;
    for (const auto &s : steps)
        if (TouchesImages(s)) chosen.push_back(s);
    ASSERT_GT(chosen.size(), 20u) << "the trace lost the flash steps";
    for (const auto &s : chosen) {
        for (bool failing : {false, true}) {
            SCOPED_TRACE("killed before step " + std::to_string(s.n) + " " + s.kind + " " + s.path +
                         (failing ? ", then a failing run" : ", then the same package"));
            Reset();
            KillAt(s);
            Files complete;
            std::string left = CompleteSet(&complete);
            if (!failing) {
                ExpectGoodRunFinishes();
                std::cout << "KILL-TABLE flash " << s.n << " " << s.kind << " " << s.path << " | " << left;
            } else {
                DamageArchive();
                auto r = Traced("", "-x");
                EXPECT_EQ(r.status, 26);
                EXPECT_EQ(Digests(BootFiles()), Digests(complete)) << "the last complete set is back";
                std::cout << " | next: 0 | failing: " << r.status << (BootFiles() == complete ? ", set kept\n" : ", SET LOST\n");
            }
            ExpectReleased();
        }
    }
}

// A failing update killed at every step of its rollback; then a good
// package, or the failing one again.
TEST_F(Resilience, KilledAtEveryRollbackStep) {
    DamageArchive();
    std::vector<Step> steps = Discover("-x", 26);
    size_t installed = 0;  // the install's last step: the new list in place (the restore's comes later)
    for (size_t i = 0; i < steps.size() && installed == 0; ++i)
        if (steps[i].kind == "rename" && steps[i].path.find("/tmp/bootmnt/checksum.kest") != std::string::npos)
            installed = i;
    std::vector<Step> chosen;
    for (size_t i = installed + 1; i < steps.size(); ++i)
        if (TouchesImages(steps[i])) chosen.push_back(steps[i]);
    ASSERT_GT(chosen.size(), 8u) << "the trace lost the rollback steps";
    for (const auto &s : chosen) {
        for (bool failing : {false, true}) {
            SCOPED_TRACE("rollback killed before step " + std::to_string(s.n) + " " + s.kind + " " + s.path);
            Reset();
            DamageArchive();
            KillAt(s, "-x");
            Files complete;
            std::string left = CompleteSet(&complete);
            if (!failing) {
                FreshPackage();  // a good archive
                ExpectGoodRunFinishes();
                std::cout << "KILL-TABLE rollback " << s.n << " " << s.kind << " " << s.path << " | " << left;
            } else {
                auto r = Traced("", "-x");
                EXPECT_EQ(r.status, 26);
                EXPECT_EQ(Digests(BootFiles()), Digests(old_)) << "the old set is back";
                std::cout << " | next: 0 | failing: " << r.status << (BootFiles() == old_ ? ", set kept\n" : ", SET LOST\n");
            }
            ExpectReleased();
        }
    }
}

struct StopCase {
    const char *name;
    int signal;
    std::string step;  // the first step whose path ends so: the signal comes there
    std::string args;
    char phase;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class StoppedUpdate : public Resilience, public ::testing::WithParamInterface<StopCase> {};

// The service stopping the update: the flash is rolled back, the progress
// file ends with the phase and the status, everything is released.
TEST_P(StoppedUpdate, RollsBackAndReleasesEverything) {
    const StopCase &c = GetParam();
    std::vector<Step> steps = Discover(c.args, 0);
    Reset();
    long at = 0;
    for (const auto &s : steps)
        if (s.path.size() >= c.step.size() && s.path.compare(s.path.size() - c.step.size(), c.step.size(), c.step) == 0) {
            at = s.n;
            break;
        }
    ASSERT_GT(at, 0) << c.step;
    auto r = Traced("--at " + std::to_string(at) + " --signal " + std::to_string(c.signal), c.args);
    const int code = UPDT_STOPPED_BASE + c.signal;
    EXPECT_EQ(r.status, code);
    std::string progress = std::string(1, c.phase) + ":-" + std::to_string(code) + ":";
    EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, progress.size()), progress);
    EXPECT_NE(WaitForLog("stopped by signal " + std::to_string(c.signal)), "");
    EXPECT_EQ(Digests(BootFiles()), Digests(old_));
    EXPECT_FALSE(fs::exists(kBackup));
    EXPECT_FALSE(fs::exists("/volume1/KestUpgrade.tar"));
    ExpectReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StoppedUpdate,
    ::testing::Values(StopCase{"TermWhileInstalling", SIGTERM, "/tmp/bootmnt/.zImage.new", "", 'P'},
                      StopCase{"IntWhileInstalling", SIGINT, "/tmp/bootmnt/.rd.gz.new", "", 'P'},
                      StopCase{"TermWhileExtracting", SIGTERM, "/volume1/KestUpgrade.tar", "-x", 'C'},
                      StopCase{"HupWhileExtracting", SIGHUP, "/volume1/KestUpgrade.tar", "-x", 'C'}),
    [](const auto &p) { return std::string(p.param.name); });

// SIGTERM in the five-second pause before verification (P 60), the real
// program without the tracer: the pause ends at once.
TEST_F(Resilience, TermDuringTheVerificationPause) {
    int pid = testbed::Spawn({"/bin/sh", "-c", "cd " + kPackage + " && exec ./updater"});
    ASSERT_TRUE(Eventually([] { return ReadFile("/tmp/update.progress").rfind("P:60:", 0) == 0; },
                           std::chrono::seconds(60)));
    EXPECT_EQ(testbed::Stop(pid, SIGTERM, std::chrono::seconds(30)), 143);
    EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 7), "P:-143:");
    EXPECT_EQ(Digests(BootFiles()), Digests(old_));
    EXPECT_FALSE(fs::exists(kBackup));
    ExpectReleased();
}

// Two updates at once: the second is refused before it writes anything;
// the first finishes as if alone, its backup never overwritten.
TEST_F(Resilience, SecondUpdateIsRefusedWhileOneRuns) {
    const std::string second = "/volume1/pkg2";
    ASSERT_EQ(MakePackage("--build 70001", second), 0);
    int pid = testbed::Spawn({"/bin/sh", "-c", "cd " + kPackage + " && exec ./updater"});
    ASSERT_TRUE(Eventually([] { return ReadFile("/tmp/update.progress").rfind("P:60:", 0) == 0; },
                           std::chrono::seconds(60)));
    auto r = RunUpdater("", second);
    EXPECT_EQ(r.status, UPDT_ERR_BUSY) << r.output;
    EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 5), "P:60:") << "the first run's progress is left alone";
    EXPECT_NE(WaitForLog("another update is running"), "");
    EXPECT_EQ(ReadFile(kBackup + "/zImage"), old_["zImage"]);
    EXPECT_EQ(testbed::WaitExit(pid, std::chrono::seconds(120)), 0);
    Files boot = BootFiles();
    EXPECT_EQ(boot["zImage"], ReadFile(kPackage + "/zImage"));
    EXPECT_NE(boot["zImage"], ReadFile(second + "/zImage"));
    ExpectReleased();
}

// No room on the volume for a row the package replaces: the update stops
// before it writes the partition, and leaves no partial backup.
TEST_F(Resilience, NoRoomForTheBackupStopsBeforeTheInstall) {
    // Room for zImage, rd.gz and grub_cksum.kest, not for VERSION.
    struct statvfs vfs;
    ASSERT_EQ(statvfs("/volume1", &vfs), 0);
    unsigned long long room = 0;
    for (const char *image : {"zImage", "rd.gz", "grub_cksum.kest"})
        room += (old_[image].size() + vfs.f_bsize - 1) / vfs.f_bsize * vfs.f_bsize;
    unsigned long long fill = vfs.f_bavail * vfs.f_bsize - room;
    ASSERT_EQ(RunShell("fallocate -l " + std::to_string(fill) + " /volume1/filler").status, 0);
    auto r = RunShell("cd " + kPackage + " && ./updater -x 2>&1");
    EXPECT_EQ(r.status, 15) << r.output;
    EXPECT_NE(WaitForLog("failed to backup images"), "");
    EXPECT_EQ(Digests(BootFiles()), Digests(old_));
    EXPECT_FALSE(fs::exists(kBackup));
    EXPECT_FALSE(fs::exists(kBackup + ".new"));
    ExpectReleased();
}

// A System Migration copy that fails half-way leaves the old copy whole.
TEST_F(Resilience, FailedMigrationCopyKeepsTheOldCopy) {
    ASSERT_EQ(RunUpdater("").status, 0);
    ASSERT_EQ(RunShell("mount /dev/sda1 /mnt").status, 0);
    Files before = Contents("/mnt/.kest/patch");
    RunShell("umount /mnt");
    ASSERT_FALSE(before.empty());

    Reset("--build 70001", /*keep_migration_copy=*/true);
    WriteFile(kPackage + "/extra.bin", "not in the package's list");  // its grep fails, after some copies
    auto r = RunUpdater("");
    EXPECT_EQ(r.status, 0) << "a failed copy is not fatal on a single-head model";
    EXPECT_NE(WaitForLog("fail to back up image to /tmpRoot/.kest/patch"), "");
    ASSERT_EQ(RunShell("mount /dev/sda1 /mnt").status, 0);
    EXPECT_EQ(Contents("/mnt/.kest/patch"), before);
    EXPECT_FALSE(fs::exists("/mnt/.kest/patch.new"));
    EXPECT_EQ(KESTBootVerifyPatch("/mnt/.kest/patch"), 0);
    RunShell("umount /mnt");
}

// Started by a parent that ignores SIGCHLD: every command's status is
// still read, so the update succeeds and a failing helper is seen failing.
TEST_F(Resilience, SigchldIgnoredByTheParent) {
    WriteFile(kPackage + "/updater_manutil", "#!/bin/sh\nexit 1\n");
    fs::permissions(kPackage + "/updater_manutil", fs::perms(0755));
    auto r = RunShell("cd " + kPackage + " && trap '' CHLD && exec ./updater 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(WaitForLog("Fail to execute updater_manutil"), "");
    EXPECT_EQ(BootFiles()["zImage"], ReadFile(kPackage + "/zImage"));
}

}  // namespace
}  // namespace kest::updater::test
