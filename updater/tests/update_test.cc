// The real updater program, started from inside a package in the testbed:
// full updates, every error code provoked by the fault it names, rollback.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "kest/bootimg.h"
#include "kest/cksum.h"
#include "kest/servicecfg.h"
#include "kest/szlist.h"
#include "update_support.h"

namespace kest::updater::test {
namespace {

using kest::testbed::CountLog;
using kest::testbed::FlushLog;
using kest::testbed::SetScenario;
using kest::testbed::WaitForLog;

// Fixture that runs the updater against the testbed. The baseline boot partition and system
// records are captured once per suite, and SetUp puts them back before every test. Each test
// therefore starts from the same installed system, with a freshly built package and nothing else
// on /volume1.
class Update : public ::testing::Test {
protected:
    // Runs once, before any test has changed the testbed. The boot files, the boot partition
    // listing and the VERSION and kestinfo.conf text become the baseline. SetUp restores this
    // baseline, and the rollback checks compare against it.
    static void SetUpTestSuite() {
        boot_files_ = BootFiles();
        boot_ = BootPartition();
        version_ = ReadFile("/etc.defaults/VERSION");
        kestinfo_ = ReadFile("/etc.defaults/kestinfo.conf");
    }
    // Each step undoes something an earlier test may have changed: device nodes a fault removed,
    // the boot partition contents, the installed version records, what was staged on /volume1, the
    // progress, message and log files, and the cluster and dual-head markers. The package is
    // rebuilt last, so a test that calls MakePackage again replaces this default package.
    void SetUp() override {
        nodes_.Restore();
        SetBootPartition(boot_files_);
        WriteFile("/etc.defaults/VERSION", version_);
        WriteFile("/etc.defaults/kestinfo.conf", kestinfo_);
        // Removes every entry under /volume1, the package folder pkg among them, which MakePackage
        // below builds again.
        for (const auto &e : fs::directory_iterator("/volume1")) fs::remove_all(e.path());
        for (const char *f : {"/tmp/update.progress", "/tmp/update.message", "/var/log/kestupdate.log",
                              "/tmp/.ccc.force.incompatible.upgrade", "/tmp/.dualhead", "/tmp/.not.dualhead"})
            fs::remove(f);
        fs::remove_all("/usr/kest/etc/ccc");
        // Recreated because the NetworkInstallWithoutSystemDisk case removes it together with
        // /dev/sda1.
        fs::create_directories("/initrd");
        // Drops every answer an earlier test set through SetScenario for the faked tools.
        fs::remove_all(testbed::kScenarioDir);
        fs::create_directories(testbed::kScenarioDir);
        testbed::ClearJournal();
        // An ASSERT here stops the test before the updater runs if the default package cannot be
        // built.
        ASSERT_EQ(MakePackage("--packages --sas-tool"), 0);
    }
    // What every run leaves, however it ends.
    void TearDown() override {
        // Both mount points must be released, and the boot-device lock must be back at value 1,
        // whichever path the run took.
        EXPECT_FALSE(Mounted("/tmp/bootmnt"));
        EXPECT_FALSE(Mounted("/tmpRoot"));
        EXPECT_EQ(BootSemaphoreValue(), 1) << "boot-device lock left taken";
    }
    // Lists what the updater left on /volume1, leaving out the package folder itself. The names
    // are sorted, so comparisons with the expected vectors do not depend on directory iteration
    // order.
    static std::vector<std::string> Staged() {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator("/volume1"))
            if (e.path().filename() != "pkg") names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // boot_files_ holds the contents that BootFiles returns, and boot_ holds the listing from
    // BootPartition. Both are written only in SetUpTestSuite.
    static inline std::map<std::string, std::string> boot_files_, boot_;
    static inline std::string version_, kestinfo_;
    // One instance shared by every test. SetUp and the failure checks call Restore on it to bring
    // back device nodes that a fault removed.
    static inline DeviceNodes nodes_;
};

// Default package and no flags. Progress must end in phase R with 0, and the three boot images
// must equal the package's copies. The installer's own files must not remain on the boot
// partition. The archive, the packages folder, the list and the SAS tool must be staged and pass
// their checksum check, and a patch copy that includes the updater must land on the system
// partition.
TEST_F(Update, FullUpdateLeavesEverythingTheNextBootNeeds) {
    auto r = RunUpdater("");
    ASSERT_EQ(r.status, 0) << r.output;
    // Progress has the form "<phase>:<value>:". Only the first four characters are compared, so
    // anything after the second colon is ignored.
    EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 4), "R:0:");
    auto boot = BootPartition();
    auto files = BootFiles();
    for (const char *image : {"zImage", "rd.gz", "grub_cksum.kest"})
        EXPECT_EQ(files[image], ReadFile(kPackage + "/" + image)) << image;
    // count is used here because operator[] would insert an empty entry for a missing key.
    for (const char *gone : {"updater", "VERSION", "hda1.tgz"}) EXPECT_EQ(boot.count(gone), 0u) << gone;
    ASSERT_EQ(KESTBoot2Mount(), 0);
    EXPECT_EQ(KESTBootVerifyPatch("/tmp/bootmnt"), 0);
    KESTBoot2Unmount();
    EXPECT_EQ(Staged(), (std::vector<std::string>{"KestUpgrade.tar", "KestUpgradePackages", "checksum.kest",
                                                  "sas_fw_upgrade_tool"}));
    EXPECT_EQ(XLIBCCksumCheckDir("/volume1"), 0);
    ASSERT_EQ(RunShell("mount /dev/sda1 /mnt").status, 0);
    EXPECT_EQ(KESTBootVerifyPatch("/mnt/.kest/patch"), 0);
    EXPECT_TRUE(fs::exists("/mnt/.kest/patch/updater"));
    RunShell("umount /mnt");
    // The first twenty characters of the log line are not compared; only the message after them
    // is.
    EXPECT_EQ(LastUpdateLogLine().substr(20),
              "Congratulations!! The update has been completed!! Do configupdate when next bootup.");
}

// With -s the progress phase letter is S instead of R. On a model whose kestinfo.conf declares
// eMMC boot, hda1.tgz stays on the boot partition, whereas the full update removes it.
TEST_F(Update, FinalLetterSAndEmmcModelKeepsTheArchive) {
    // Appends the flag to the saved baseline, so every other key keeps its fixture value.
    WriteFile("/etc.defaults/kestinfo.conf", kestinfo_ + "support_emmc_boot=\"yes\"\n");
    auto r = RunUpdater("-s");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 4), "S:0:");
    auto boot = BootPartition();
    EXPECT_EQ(boot.count("hda1.tgz"), 1u);
    ASSERT_EQ(KESTBoot2Mount(), 0);
    EXPECT_EQ(KESTBootVerifyPatch("/tmp/bootmnt"), 0);
    KESTBoot2Unmount();
}

// A package carrying the noflashupdate marker must leave the boot partition listing identical to
// the baseline. It must still stage the archive and remove a kestb@ckup folder that already
// existed.
TEST_F(Update, NoFlashUpdateSkipsTheBootPartitionButCleansTheBackup) {
    ASSERT_EQ(MakePackage("--packages --marker noflashupdate"), 0);
    // The backup folder is planted before the run, so its absence afterwards shows the run cleaned
    // it up even though nothing was flashed.
    fs::create_directories("/volume1/kestb@ckup");
    auto r = RunUpdater("");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(BootPartition(), boot_);
    EXPECT_FALSE(fs::exists("/volume1/kestb@ckup"));
    EXPECT_TRUE(fs::exists("/volume1/KestUpgrade.tar"));
    EXPECT_NE(WaitForLog("==== Skip flash update ===="), "");
}

// Runs the small update (-r /volume1) twice, first without -i and then with it. Both runs install
// the new zImage, keep the old checksum list on the boot partition and copy only the SAS tool to
// /volume1. The patch checksum on the system partition appears only in the -i run.
TEST_F(Update, SmallUpdateInstallsImagesOnlyAndCopiesTheTool) {
    for (bool migration : {false, true}) {
        SCOPED_TRACE(migration);
        // Calling SetUp again resets the testbed before each iteration. For the first iteration it
        // repeats what the fixture has already done.
        SetUp();
        // Clears .kest on the system partition first, so the existence check below reflects only
        // what this run wrote.
        RunShell("mount /dev/sda1 /mnt && rm -rf /mnt/.kest; umount /mnt");
        auto r = RunUpdater(migration ? "-r /volume1 -i" : "-r /volume1");
        ASSERT_EQ(r.status, 0) << r.output;
        auto files = BootFiles();
        EXPECT_EQ(files["zImage"], ReadFile(kPackage + "/zImage"));
        EXPECT_EQ(files["checksum.kest"], boot_files_["checksum.kest"]) << "a small update keeps the old list";
        EXPECT_EQ(Staged(), (std::vector<std::string>{"sas_fw_upgrade_tool"}));
        EXPECT_TRUE(fs::exists(kPackage + "/sas_fw_upgrade_tool")) << "copied, not moved";
        ASSERT_EQ(RunShell("mount /dev/sda1 /mnt").status, 0);
        // Expected to be true only in the iteration with -i.
        EXPECT_EQ(fs::exists("/mnt/.kest/patch/checksum.kest"), migration);
        RunShell("umount /mnt");
    }
}

// One row per updater failure: the fault to provoke, the expected exit code and phase letter, and
// which aftermath the test checks. package and arrange build the fault, and command replaces the
// default start of ./updater.
struct ErrorCase {
    const char *name;
    std::string package = "";                 // make-update-package options; "" keeps the default
    std::function<void()> arrange = [] {};    // the fault
    std::string command = "";                 // how to start; "" runs ./updater in the package
    // Expected exit status. The progress file must then begin with "<phase>:-<code>:".
    int code;
    char phase;
    // When set, the boot partition must equal the baseline and only the planted stale folder may
    // remain on /volume1.
    bool rollback;
    // A syslog line required in addition to the generic failure line; an empty value skips this
    // check.
    std::string log;
    bool keeps_backup = false;  // the install restored the images itself; the backup folder stays
};

// Inherits Update's SetUp and TearDown, so every row also checks that the mounts and the
// boot-device lock were released.
class UpdateError : public Update, public ::testing::WithParamInterface<ErrorCase> {};

// Checks the outcomes every failure shares, then one of three aftermaths: rolled back, restored by
// the install step with the backup kept, or refused in admission ('A') before anything was
// written. A row that fits none of these gets only the shared checks, for example a 'P' failure
// with neither rollback nor keeps_backup.
TEST_P(UpdateError, ExitsWithItsCodeAndLeavesWhatThePartSays) {
    const ErrorCase &c = GetParam();
    if (!c.package.empty()) {
        ASSERT_EQ(MakePackage(c.package), 0);
    }
    fs::create_directories("/volume1/stale");  // not ours: must survive every path
    c.arrange();
    // A custom command goes through the shell with stderr merged into stdout, so the output
    // printed on failure includes both.
    auto r = c.command.empty() ? RunUpdater("") : RunShell(c.command + " 2>&1");
    EXPECT_EQ(r.status, c.code) << r.output;
    // Example: code 21 in phase P gives the prefix "P:-21:".
    std::string expected_progress = std::string(1, c.phase) + ":-" + std::to_string(c.code) + ":";
    EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, expected_progress.size()), expected_progress);
    // The last update-log message and the syslog must both carry the same "errno = <code>" text.
    EXPECT_EQ(LastUpdateLogLine().substr(20), "Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")");
    EXPECT_NE(WaitForLog("Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")"), "");
    if (!c.log.empty()) {
        EXPECT_NE(WaitForLog(c.log), "") << c.log;
    }
    // Brings back device nodes the fault removed before the boot partition is read for the
    // comparisons below.
    nodes_.Restore();
    if (c.rollback) {
        EXPECT_EQ(BootPartition(), boot_) << "rolled back";
        EXPECT_EQ(Staged(), (std::vector<std::string>{"stale"}));
    } else if (c.keeps_backup) {
        EXPECT_EQ(BootPartition(), boot_) << "restored by the install step";
        EXPECT_EQ(Staged(), (std::vector<std::string>{"kestb@ckup", "stale"}));
    } else if (c.phase == 'A') {
        EXPECT_EQ(BootPartition(), boot_) << "nothing written in admission";
        EXPECT_EQ(Staged(), (std::vector<std::string>{"stale"}));
    }
}

void Remove(const std::string &path) { fs::remove_all(path); }
// Replaces the whole installed VERSION text, so any key missing from text is also missing for the
// updater.
void InstalledVersion(const std::string &text) { WriteFile("/etc.defaults/VERSION", text); }
// Sends the updater down the cluster path: cccinfo.conf says runccc yes, the force-incompatible
// marker exists, the cluster-size query answers 3, and the prepare tool exits with code. The rows
// map prepare codes 2, 5 and 3 to updater codes 56, 57 and 58.
void ClusterPrepareAnswers(int code) {
    fs::create_directories("/usr/kest/etc/ccc");
    WriteFile("/usr/kest/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n");
    WriteFile("/tmp/.ccc.force.incompatible.upgrade", "");
    SetScenario("kestccctool", "--cluster-size|3|0|");
    SetScenario("kestcccupgradeprepare", "*|" + std::to_string(code) + "|0|");
}
// The package's list line for zImage no longer matches the image.
void SpoilZImageLine() {
    std::string list = ReadFile(kPackage + "/checksum.kest");
    size_t at = list.find(" zImage ");
    // Steps back from the match to the start of its line. If the zImage line is the first line,
    // rfind returns npos and npos + 1 wraps to 0. Example: "abc zImage ..." becomes "12345 zImage
    // ...", because the first field, up to the first space, is replaced.
    size_t start = list.rfind('\n', at) + 1;
    list.replace(start, list.find(' ', start) - start, "12345");
    WriteFile(kPackage + "/checksum.kest", list);
}

// The lambda at the end turns each row's name into the test name. Code 16 appears twice, once
// refused in admission for size and once in phase P with the backup kept. Code 21 also appears in
// more than one row.
INSTANTIATE_TEST_SUITE_P(
    Codes, UpdateError,
    ::testing::Values(
        ErrorCase{.name = "ProgramNameWithoutFolder",
                  .command = "cd " + kPackage + " && PATH=" + kPackage + ":$PATH updater",
                  .code = 3, .phase = 'A', .rollback = false, .log = "fail to chdir, errno = 2"},
        ErrorCase{.name = "NetworkInstallWithoutSystemDisk",
                  .arrange = [] { Remove("/initrd"); Remove("/dev/sda1"); },
                  .code = 5, .phase = 'A', .rollback = false, .log = "fail to mount root partition at /tmpRoot"},
        ErrorCase{.name = "InstalledVersionBroken", .arrange = [] { InstalledVersion("buildnumber=69057\n"); },
                  .code = 6, .phase = 'A', .rollback = false, .log = "fail to read major version in"},
        ErrorCase{.name = "PackageVersionMissing", .arrange = [] { Remove(kPackage + "/VERSION"); },
                  .code = 7, .phase = 'A', .rollback = false, .log = "the file [/volume1/pkg/VERSION]"},
        ErrorCase{.name = "InstalledUniqueMissing",
                  .arrange = [] { WriteFile("/etc.defaults/kestinfo.conf", "os_name=TARN\n"); },
                  .code = 8, .phase = 'A', .rollback = false, .log = "fail to read company in"},
        ErrorCase{.name = "PackageUniqueMissing", .package = "--unique ''", .code = 9, .phase = 'A',
                  .rollback = false, .log = "fail to analyze, error = 9"},
        ErrorCase{.name = "SameBuild", .package = "--build 69057", .code = 10, .phase = 'A', .rollback = false,
                  .log = "orgBuildNumber = 69057, newBuildNumber=69057"},
        ErrorCase{.name = "UniqueDiffers", .package = "--unique kest_x86_64_ks9900", .code = 12, .phase = 'A',
                  .rollback = false, .log = "Org Unique = [kest_x86_64_ks2100], New Unique=[kest_x86_64_ks9900]"},
        ErrorCase{.name = "MajorOne", .package = "--major 1", .code = 13, .phase = 'A', .rollback = false,
                  .log = "orgMajorVersion=7, patch version: 1"},
        ErrorCase{.name = "BackupFolderBlocked", .arrange = [] { WriteFile("/volume1/kestb@ckup", "x"); },
                  .code = 15, .phase = 'P', .rollback = false, .log = "failed to backup images"},
        ErrorCase{.name = "SystemPartitionTooSmall", .package = "--extractsize 9000000", .code = 16, .phase = 'A',
                  .rollback = false, .log = "System Partition is not sufficient."},
        ErrorCase{.name = "ImageCannotBeInstalled",
                  .arrange = [] { Remove(kPackage + "/rd.gz"); fs::create_directory(kPackage + "/rd.gz"); },
                  .code = 16, .phase = 'P', .rollback = false, .log = "failed to install images", .keeps_backup = true},
        ErrorCase{.name = "RequiredImageMissing", .package = "--images zImage,rd.gz", .code = 19, .phase = 'P',
                  .rollback = false, .log = "Lake of grub_cksum.kest for upgrade"},
        ErrorCase{.name = "InstalledSystemTooOld",
                  .arrange = [] { InstalledVersion("majorversion=6\nminorversion=0\nbuildphase=1\nbuildnumber=7320\n"); },
                  .code = 20, .phase = 'A', .rollback = false, .log = "orgTARNVersion=600"},
        ErrorCase{.name = "BootPartitionMissing", .arrange = [] { Remove("/dev/kestboot2"); }, .code = 21,
                  .phase = 'A', .rollback = false, .log = "Failed to mount boot partition"},
        ErrorCase{.name = "BiosToolFails", .package = "--packages --bios",
                  .arrange = [] { SetScenario("H2OFFT-Lx64", "*|1|0|"); }, .code = 21, .phase = 'P',
                  .rollback = true, .log = "fail to upgrade BIOS"},
        ErrorCase{.name = "ArchiveRejectedByXz",
                  .arrange = [] { WriteFile(kPackage + "/hda1.tgz", "not an xz stream"); },
                  .command = "cd " + kPackage + " && ./updater -x", .code = 26, .phase = 'C', .rollback = true,
                  .log = "Fail to move/extract hda1 and packages!!"},
        ErrorCase{.name = "ClusterPrepareIncompatible", .arrange = [] { ClusterPrepareAnswers(2); }, .code = 56,
                  .phase = 'A', .rollback = false, .log = "fail to analyze ccc, error = 56"},
        ErrorCase{.name = "ClusterPrepareOther", .arrange = [] { ClusterPrepareAnswers(5); }, .code = 57,
                  .phase = 'A', .rollback = false, .log = "fail to analyze ccc, error = 57"},
        ErrorCase{.name = "ClusterPrepareCode3", .arrange = [] { ClusterPrepareAnswers(3); }, .code = 58,
                  .phase = 'A', .rollback = false, .log = "fail to analyze ccc, error = 58"},
        ErrorCase{.name = "DualHeadMigrationFails",
                  .arrange = [] {
                      // Switches support_dual_head from "no" to "yes"; 22 is the length of the
                      // text support_dual_head="no" including its quotes. The baseline must
                      // contain exactly that text, because a failed find would pass npos to
                      // replace, which throws std::out_of_range.
                      std::string conf = ReadFile("/etc.defaults/kestinfo.conf");
                      conf.replace(conf.find("support_dual_head=\"no\""), 22, "support_dual_head=\"yes\"");
                      WriteFile("/etc.defaults/kestinfo.conf", conf);
                      // Without the system partition device the dual-head backup cannot be made,
                      // which the row expects as code 61 in phase C with rollback.
                      Remove("/dev/sda1");
                  },
                  .code = 61, .phase = 'C', .rollback = true, .log = "Failed to backup image"}),
    [](const auto &p) { return std::string(p.param.name); });

// Five attempts, five seconds apart each: the fifth failure rolls back.
TEST_F(Update, VerificationIsTriedFiveTimesThenRolledBack) {
    // With the list line spoiled, every verification of zImage fails, so all retries are used.
    SpoilZImageLine();
    auto r = RunUpdater("");
    EXPECT_EQ(r.status, 21) << r.output;
    EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 5), "P:-21");
    // Flushed first, so that every line the updater logged is counted.
    ASSERT_TRUE(FlushLog());
    // Retries are logged as 0 through 4. Exactly one line each, and no line for 5, shows there
    // were five attempts and no sixth.
    for (int attempt = 0; attempt < 5; ++attempt)
        EXPECT_EQ(CountLog("failed to verify images, retry " + std::to_string(attempt)), 1) << attempt;
    EXPECT_EQ(CountLog("failed to verify images, retry 5"), 0);
    // The rollback restored the baseline boot partition and removed the backup folder.
    EXPECT_EQ(BootPartition(), boot_);
    EXPECT_FALSE(fs::exists("/volume1/kestb@ckup"));
}

TEST_F(Update, GroupModeStopsAtTheFirstFailedVerificationWithoutRollback) {
    SpoilZImageLine();
    ASSERT_TRUE(FlushLog());
    // The log may already hold retry lines from earlier tests, so the count is taken first; the -g
    // run must add exactly one line.
    int before = CountLog("failed to verify images, retry");
    auto r = RunUpdater("-g");
    EXPECT_EQ(r.status, 21) << r.output;
    ASSERT_TRUE(FlushLog());
    EXPECT_EQ(CountLog("failed to verify images, retry"), before + 1);
    EXPECT_EQ(BootFiles()["zImage"], ReadFile(kPackage + "/zImage")) << "group mode keeps what it wrote";
}

// A failed update of build 7135 takes "tarn-upgrade" back out of the package services' custom lists.
TEST_F(Update, FailedUpdateOfBuild7135ResetsTheStopReason) {
    // pkg-alpha declares is_package yes and smb does not. Both runtime configs below carry the
    // custom list ["tarn-upgrade", "keep"].
    fs::create_directories("/usr/kest/etc/kestservice.d");
    WriteFile("/usr/kest/etc/kestservice.d/pkg-alpha.cfg",
              R"({"auto_start": "yes", "init_job_map": {"upstart": ["alpha"]}, "is_package": "yes"})");
    WriteFile("/usr/kest/etc/kestservice.d/smb.cfg", R"({"auto_start": "yes", "init_job_map": {"upstart": ["smb"]}})");
    fs::create_directories("/run/kestservice/service");
    for (const char *s : {"pkg-alpha", "smb"})
        WriteFile(std::string("/run/kestservice/service/") + s + ".cfg", R"({"custom": ["tarn-upgrade", "keep"]})");
    // Build 7135 on 6.0 is refused at admission with 20, and the failure path still resets the
    // stop reason.
    InstalledVersion("majorversion=6\nminorversion=0\nbuildphase=1\nbuildnumber=7135\n");
    EXPECT_EQ(RunUpdater("").status, 20);
    EXPECT_NE(WaitForLog("Start reset reason for v.7135"), "");
    // Reads a service's runtime custom list through the library and copies the strings before the
    // list is freed.
    auto custom = [](const char *service) {
        SzList *list = XLIBCSzListAlloc(256);
        XLIBCServiceCfgInfoGet(service, SVC_INFO_CUSTOM, &list);
        std::vector<std::string> items;
        for (int i = 0; i < list->count; ++i) items.emplace_back(XLIBCSzListGet(list, i));
        XLIBCSzListFree(list);
        return items;
    };
    EXPECT_EQ(custom("pkg-alpha"), (std::vector<std::string>{"keep"}));
    EXPECT_EQ(custom("smb"), (std::vector<std::string>{"tarn-upgrade", "keep"})) << "not a package service";

    // Second half: with the baseline version and a same-build package, the run fails with 10 and
    // logs that build 69057 needs no reset.
    InstalledVersion(version_);
    ASSERT_EQ(MakePackage("--build 69057"), 0);
    EXPECT_EQ(RunUpdater("").status, 10);
    EXPECT_NE(WaitForLog("No need to reset reason for v.69057"), "");
    // Removes the service configs so later tests do not see them.
    fs::remove_all("/usr/kest/etc/kestservice.d");
    fs::remove_all("/run/kestservice");
}

// Every progress value the service sees, in order, as the tracer records
// the program's writes to the progress file (without the pause).
TEST_F(Update, ProgressGoesThroughEveryPhaseInOrder) {
    fs::remove("/tmp/steps");
    // The tracer records each write to the progress file into /tmp/steps while the updater runs
    // with -x.
    auto r = RunShell("cd " + kPackage + " && " + KILL_AT_BIN +
                      " --no-sleep --events /tmp/steps --writes /tmp/update.progress -- ./updater -x 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> seen;
    std::istringstream steps(ReadFile("/tmp/steps"));
    // Only lines that start with "- " and contain the write marker count. The value starts 28
    // characters after the marker's position, which is the marker's own length: 7 for " write ",
    // 20 for the path and 1 for the trailing space.
    for (std::string line; std::getline(steps, line);) {
        size_t at = line.find(" write /tmp/update.progress ");
        if (line.rfind("- ", 0) != 0 || at == std::string::npos) continue;
        std::string value = line.substr(at + 28);
        // The extraction's share of phase C depends on its speed: counted once.
        if (value.rfind("C:", 0) == 0 && value != "C:0:" && value != "C:70:" && value != "C:100:") continue;
        // Consecutive identical values collapse into one entry, so a value written twice in a row
        // appears once.
        if (seen.empty() || seen.back() != value) seen.push_back(value);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"A:10:", "P:0:", "P:10:", "P:30:", "P:40:", "P:60:", "P:70:", "P:80:",
                                              "P:100:", "C:0:", "C:70:", "C:100:", "R:0:"}));
}

// The boot-loader script runs from the package, with -g in group mode.
TEST_F(Update, BootLoaderScriptRunsWithTheGroupFlag) {
    // The script writes its arguments between brackets, so a run without flags must produce "[]"
    // and a run with -g must produce "[-g]".
    for (const char *args : {"", "-g"}) {
        SCOPED_TRACE(args);
        // Resets the testbed and rebuilds the package before each iteration, as in the
        // small-update test.
        SetUp();
        // Written after SetUp rebuilt the package, so the script belongs to the package this run
        // uses.
        WriteFile(kPackage + "/uboot_do_upd.sh", "echo \"[$*]\" > /tmp/uboot.args\n");
        fs::remove("/tmp/uboot.args");
        auto r = RunUpdater(args);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(ReadFile("/tmp/uboot.args"), std::string("[") + args + "]\n");
    }
}

// Group mode with the marker: the kernel, ramdisk and boot-loader
// configuration also go to the factory partition.
TEST_F(Update, GroupModeWithTheMarkerUpdatesTheFactoryPartition) {
    // The marker .update_kestboot1 is placed in the package, and grub.conf is added to the images.
    // After -g the factory partition must hold the package's zImage, rd.gz and, under EFI/boot,
    // grub.conf.
    ASSERT_EQ(MakePackage("--images zImage,rd.gz,grub_cksum.kest,grub.conf --marker .update_kestboot1"), 0);
    auto r = RunUpdater("-g");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(KESTBoot1Mount(), 0);
    EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), ReadFile(kPackage + "/zImage"));
    EXPECT_EQ(ReadFile("/tmp/bootmnt/rd.gz"), ReadFile(kPackage + "/rd.gz"));
    EXPECT_EQ(ReadFile("/tmp/bootmnt/EFI/boot/grub.conf"), ReadFile(kPackage + "/grub.conf"));
    KESTBoot1Unmount();
}

// The archive cannot be moved: 26, the images rolled back.
TEST_F(Update, FailedMoveOfTheArchiveRollsBack) {
    ASSERT_EQ(MakePackage("--extractsize 0"), 0);  // nothing declared: moved, not extracted
    fs::create_directories("/volume1/KestUpgrade.tar.gz/hda1.tgz");  // mv cannot put a file there
    auto r = RunUpdater("");
    EXPECT_EQ(r.status, 26) << r.output;
    // The move happens in phase C, so the progress file carries -26 there.
    EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 5), "C:-26");
    EXPECT_NE(WaitForLog("Fail to move/extract hda1 and packages!!"), "");
    EXPECT_EQ(BootPartition(), boot_);
    // Removed here as well, although the next SetUp empties /volume1 anyway.
    fs::remove_all("/volume1/KestUpgrade.tar.gz");
}

// The boot partition cannot be mounted again after the pause: 21, and as
// the rollback cannot mount it either, the backup of record stays for the
// next run, which finishes the update.
TEST_F(Update, FailedRemountAfterThePauseKeepsTheBackupForTheNextRun) {
    // Started in the background so the test can remove the boot device while the run is still in
    // progress.
    int pid = testbed::Spawn({"/bin/sh", "-c", "cd " + kPackage + " && exec ./updater"});
    ASSERT_TRUE(testbed::Eventually([] { return ReadFile("/tmp/update.progress").rfind("P:60:", 0) == 0; },
                                    std::chrono::seconds(60)));
    // Once progress shows P:60:, the device node is removed, so both the remount and the
    // rollback's mount fail.
    fs::remove("/dev/kestboot2");
    EXPECT_EQ(testbed::WaitExit(pid, std::chrono::seconds(60)), 21);
    EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 5), "P:-21");
    EXPECT_NE(WaitForLog("fail to rollback flash (mount)"), "");
    // The backup's .record file must still exist for the next run to find.
    EXPECT_TRUE(fs::exists("/volume1/kestb@ckup/.record"));
    // With the node back, a plain second run must complete the update and remove the backup
    // folder.
    nodes_.Restore();
    auto r = RunUpdater("");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(BootFiles()["zImage"], ReadFile(kPackage + "/zImage"));
    EXPECT_FALSE(fs::exists("/volume1/kestb@ckup"));
}

}  // namespace
}  // namespace kest::updater::test
