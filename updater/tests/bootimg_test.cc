// Boot images on the testbed's real boot partition, mounted under the
// boot-device lock: prepare, back up, install, verify, restore.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "kest/bootdev.h"
#include "kest/bootimg.h"
#include "kest/cksum.h"
#include "kest/settings.h"
#include "testbed_support.h"

namespace fs = std::filesystem;
using kest::testbed::FlushLog;
using kest::testbed::ReadFile;
using kest::testbed::RunShell;
using kest::testbed::WaitForLog;
using kest::testbed::WriteFile;

namespace {

// The package folder used by most cases.
const std::string kPackage = "/tmp/pkg";
const std::string kBoot = UPDT_BOOT_MOUNT;

// Every file of a folder with its bytes.
std::map<std::string, std::string> Contents(const std::string &dir) {
    // Keys are paths relative to dir, so snapshots compare regardless of mount point. lost+found
    // is left out because it holds no image.
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().string().find("lost+found") == std::string::npos)
            out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
    return out;
}

// Every extract size is 1.
const char *kVersion =
    "unique=\"kest_x86_64_ks2100\"\nmajorversion=\"7\"\nminorversion=\"3\"\nbuildphase=\"0\"\n"
    "productversion=\"7.3\"\nbuildnumber=\"70000\"\nextractsize=\"1\"\npackageextractsize=\"1\"\n"
    "indexdbextractsize=\"1\"\nkesthdpackimgextractsize=\"1\"\n";

// A package folder with the named images (content derived from the name)
// and a checksum list made by the fixture tool with the real checksum program.
void MakePackage(const std::string &dir, const std::vector<std::string> &files) {
    // Starts from an empty folder so files from an earlier case don't enter the list.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string names;
    for (const auto &f : files) {
        // Each image holds "new <name> " and then 700 copies of its first letter, so images with
        // different names differ in content.
        WriteFile(dir + "/" + f, f == "VERSION" ? std::string(kVersion) : "new " + f + " " + std::string(700, f[0]));
        names += " " + f;
    }
    // The folder is single-quoted; the names follow it unquoted, each after a space.
    auto r = RunShell(std::string(KEST_SOURCE_DIR) + "/testbed/fixtures/make-checksum-list '" + dir + "'" + names);
    ASSERT_EQ(r.status, 0);
}

const std::vector<std::string> kFullPackage = {"zImage", "rd.gz", "grub_cksum.kest", "hda1.tgz", "updater", "VERSION"};

class BootImages : public ::testing::Test {
protected:
    void SetUp() override {
        // Mounts first, then snapshots the partition for TearDown and for the comparisons. The
        // backup folder is removed so each case starts without a backup.
        ASSERT_EQ(KESTBoot2Mount(), 0);
        before_ = Contents(kBoot);
        UPDTSetTargetVolume("/volume1");
        UPDTGetSettings()->emmc_boot = 0;
        fs::remove_all("/volume1/kestb@ckup");
        UPDTBootImageTableInit(table_, UPDT_BOOT_IMAGE_ROWS);
    }
    void TearDown() override {
        // Each case starts from the fixture's partition again.
        for (const auto &[name, _] : Contents(kBoot)) fs::remove(kBoot + "/" + name);
        // Every file is removed before the snapshot is written back, so a file a case added is
        // gone as well.
        for (const auto &[name, data] : before_) WriteFile(kBoot + "/" + name, data);
        // Leaves the package folder so the partition can be unmounted.
        ASSERT_EQ(chdir("/"), 0);
        EXPECT_EQ(KESTBoot2Unmount(), 0);
    }
    void EnterPackage(const std::string &dir, const std::vector<std::string> &files) {
        MakePackage(dir, files);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // The working folder and the update folder both point at the package, because the
        // package's names are relative.
        UPDTSetUpdateDir(dir.c_str());
    }
    // The package list's lines for these images, in table order.
    std::string ListLinesFor(const std::string &dir, const std::vector<std::string> &names) {
        // Lines come out in the order of names, not the order of the list. A name matches only
        // with a space on each side, as " rd.gz ".
        std::string list = ReadFile(dir + "/checksum.kest"), out;
        std::istringstream in(list);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        for (const auto &n : names)
            for (const auto &l : lines)
                if (l.find(" " + n + " ") != std::string::npos) out += l + "\n";
        return out;
    }
    BootImageEntry table_[UPDT_BOOT_IMAGE_ROWS];
    std::map<std::string, std::string> before_;
};

TEST_F(BootImages, TableHasTheEightRowsInOrder) {
    // The third row's package name is spelled differently from its boot name.
    const char *expect[][2] = {{"zImage", "zImage"},   {"rd.gz", "rd.gz"},     {"vendor", "vender"},
                               {"grub_cksum.kest", "grub_cksum.kest"}, {"hda1.tgz", "hda1.tgz"},
                               {"updater", "updater"}, {"VERSION", "VERSION"}, {"checksum.kest", "checksum.kest"}};
    // Only zImage, rd.gz and grub_cksum.kest are required, which MissingRequiredImageIsRefused
    // relies on.
    const int required[] = {1, 1, 0, 1, 0, 0, 0, 0};
    for (int i = 0; i < UPDT_BOOT_IMAGE_ROWS; ++i) {
        EXPECT_STREQ(table_[i].boot_name, expect[i][0]);
        EXPECT_STREQ(table_[i].package_name, expect[i][1]);
        EXPECT_EQ(table_[i].required, required[i]);
    }
}

TEST_F(BootImages, InstallVerifiesAndRestoreGivesBackTheSamePartition) {
    EnterPackage(kPackage, kFullPackage);
    ASSERT_EQ(KESTBootInitPatch(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    const int present[] = {1, 1, 0, 1, 1, 1, 1, 1};  // no "vender": accepted
    for (int i = 0; i < UPDT_BOOT_IMAGE_ROWS; ++i) EXPECT_EQ(table_[i].present, present[i]) << table_[i].boot_name;

    ASSERT_EQ(UPDTBackupImages(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    // The backup holds the partition's images as they were before the install.
    EXPECT_EQ(ReadFile("/volume1/kestb@ckup/zImage"), before_["zImage"]);
    EXPECT_EQ(ReadFile("/volume1/kestb@ckup/checksum.kest"), before_["checksum.kest"]);

    ASSERT_EQ(UPDTInstallImages(table_, UPDT_BOOT_IMAGE_ROWS, 0), 0);
    auto after = Contents(kBoot);
    for (const char *image : {"zImage", "rd.gz", "grub_cksum.kest"})
        EXPECT_EQ(after[image], ReadFile(kPackage + "/" + image)) << image;
    // These are in the package but are not installed when emmc_boot is 0.
    for (const char *gone : {"updater", "VERSION", "hda1.tgz"}) EXPECT_EQ(after.count(gone), 0u) << gone;
    // After the install the list holds only the installed images' lines, copied from the package
    // list.
    EXPECT_EQ(after["checksum.kest"], ListLinesFor(kPackage, {"zImage", "rd.gz", "grub_cksum.kest"}));
    // Regression: the list took the private mode of its scratch file in /tmp.
    EXPECT_EQ(fs::status(kBoot + "/checksum.kest").permissions(), fs::perms(0644)) << "the replaced list keeps its mode";
    EXPECT_EQ(KESTBootVerifyPatch(kBoot.c_str()), 0);

    // "hda1.tgz" and "updater" are on neither side: restored as they were.
    EXPECT_EQ(UPDTRestoreImages(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    // The vendor row, absent from the package, is skipped rather than restored.
    EXPECT_NE(WaitForLog("Skip restoring [vendor]"), "");
    ASSERT_TRUE(FlushLog());
    // The log is flushed before counting, so the count sees every line.
    EXPECT_EQ(kest::testbed::CountLog("fail, remove it from kestboot"), 0);
    EXPECT_EQ(Contents(kBoot), before_);
}

TEST_F(BootImages, RestoreRemovesAnInstalledFileThatHadNoBackup) {
    UPDTGetSettings()->emmc_boot = 1;  // "hda1.tgz" is copied, and was not there before
    EnterPackage(kPackage, kFullPackage);
    ASSERT_EQ(KESTBootInitPatch(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    ASSERT_EQ(UPDTBackupImages(table_, UPDT_BOOT_IMAGE_ROWS), 0);  // no "hda1.tgz" to back up: ignored
    ASSERT_EQ(UPDTInstallImages(table_, UPDT_BOOT_IMAGE_ROWS, 0), 0);
    EXPECT_TRUE(fs::exists(kBoot + "/hda1.tgz"));
    EXPECT_EQ(UPDTRestoreImages(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    // The file installed without a backup is removed by the restore.
    EXPECT_NE(WaitForLog("Removing file [/tmp/bootmnt/hda1.tgz], result[0]"), "");
    EXPECT_EQ(Contents(kBoot), before_);
}

// A backup with its record is an unfinished update's: the partition may be
// half-written, so a second backup keeps it. Retired, it is stale and
// replaced by the partition as it is.
TEST_F(BootImages, BackupOfRecordIsKeptAStaleOneReplaced) {
    EnterPackage(kPackage, kFullPackage);
    ASSERT_EQ(KESTBootInitPatch(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    ASSERT_EQ(UPDTBackupImages(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    // A finished backup is recorded, and the record reads 1.
    EXPECT_EQ(UPDTBackupOfRecord(), 1);
    // Stands in for an install that stopped halfway.
    WriteFile(kBoot + "/zImage", "half-written");

    ASSERT_EQ(UPDTBackupImages(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    // The recorded backup was kept, so zImage is still the original.
    EXPECT_EQ(ReadFile("/volume1/kestb@ckup/zImage"), before_["zImage"]);
    ASSERT_EQ(UPDTRestoreImages(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    EXPECT_EQ(Contents(kBoot), before_);

    ASSERT_EQ(UPDTRetireBackup(0), 0);
    // After UPDTRetireBackup(0) the record reads 0, and the next backup replaces the folder.
    EXPECT_EQ(UPDTBackupOfRecord(), 0);
    WriteFile(kBoot + "/zImage", "changed since");
    ASSERT_EQ(UPDTBackupImages(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    EXPECT_EQ(ReadFile("/volume1/kestb@ckup/zImage"), "changed since");
    // Replacing the backup leaves no ".new" folder behind.
    EXPECT_FALSE(fs::exists("/volume1/kestb@ckup.new"));
    ASSERT_EQ(UPDTRetireBackup(1), 0);
    EXPECT_FALSE(fs::exists("/volume1/kestb@ckup"));
    // Puts zImage back by hand, because the retired backup was removed.
    WriteFile(kBoot + "/zImage", before_["zImage"]);
}

TEST_F(BootImages, EmmcModelKeepsTheSystemArchiveOnThePartition) {
    UPDTGetSettings()->emmc_boot = 1;
    EnterPackage(kPackage, kFullPackage);
    ASSERT_EQ(KESTBootInitPatch(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    ASSERT_EQ(UPDTInstallImages(table_, UPDT_BOOT_IMAGE_ROWS, 0), 0);
    // With emmc_boot set, hda1.tgz is installed and its line is added to the list.
    EXPECT_EQ(ReadFile(kBoot + "/hda1.tgz"), ReadFile(kPackage + "/hda1.tgz"));
    EXPECT_EQ(ReadFile(kBoot + "/checksum.kest"),
              ListLinesFor(kPackage, {"zImage", "rd.gz", "grub_cksum.kest", "hda1.tgz"}));
    EXPECT_EQ(KESTBootVerifyPatch(kBoot.c_str()), 0);
}

TEST_F(BootImages, SmallUpdateKeepsTheListAndRunsNoGrep) {
    ASSERT_TRUE(FlushLog());
    // Counted first, so only greps from this case change the number.
    const int greps_before = kest::testbed::CountLog("checksum generated by");
    EnterPackage(kPackage, kFullPackage);
    ASSERT_EQ(KESTBootInitPatch(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    // The last argument 1 keeps the partition's list as it was and runs no grep.
    ASSERT_EQ(UPDTInstallImages(table_, UPDT_BOOT_IMAGE_ROWS, 1), 0);
    EXPECT_EQ(ReadFile(kBoot + "/checksum.kest"), before_["checksum.kest"]);
    EXPECT_EQ(ReadFile(kBoot + "/zImage"), ReadFile(kPackage + "/zImage"));
    EXPECT_NE(WaitForLog("file [/tmp/bootmnt/rd.gz] process done."), "");
    ASSERT_TRUE(FlushLog());
    EXPECT_EQ(kest::testbed::CountLog("checksum generated by"), greps_before);
}

TEST_F(BootImages, MissingRequiredImageIsRefused) {
    EnterPackage(kPackage, {"zImage", "rd.gz", "VERSION"});
    // grub_cksum.kest is required and missing, so init refuses with -1.
    EXPECT_EQ(KESTBootInitPatch(table_, UPDT_BOOT_IMAGE_ROWS), -1);
    EXPECT_NE(WaitForLog("Lake of grub_cksum.kest for upgrade"), "");
}

// Regression: a FIFO in the package hung the copy and the grep for good.
TEST_F(BootImages, FifoInThePackageIsRefusedNotWaitedOn) {
    EnterPackage(kPackage, kFullPackage);
    fs::remove(kPackage + "/rd.gz");
    // A FIFO at the name of a required image.
    ASSERT_EQ(mkfifo((kPackage + "/rd.gz").c_str(), 0644), 0);
    EXPECT_EQ(KESTBootInitPatch(table_, UPDT_BOOT_IMAGE_ROWS), -1);
    EXPECT_NE(WaitForLog("KESTBootInitPatch("), "");
}

TEST_F(BootImages, FailedCopyStopsTheInstall) {
    EnterPackage(kPackage, kFullPackage);
    ASSERT_EQ(KESTBootInitPatch(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    fs::remove(kPackage + "/rd.gz");
    // Init passed with the real file. The folder that replaces it makes the copy fail partway
    // through the install.
    fs::create_directory(kPackage + "/rd.gz");  // cp refuses a folder
    EXPECT_EQ(UPDTInstallImages(table_, UPDT_BOOT_IMAGE_ROWS, 0), -1);
    EXPECT_NE(WaitForLog("fail to install patch."), "");
    EXPECT_EQ(ReadFile(kBoot + "/checksum.kest"), before_["checksum.kest"]) << "the list is replaced only at the end";
}

// Regression: paths from the command line and the package's folder were
// pasted into shell commands unquoted.
TEST_F(BootImages, ShellCharactersInPathsStayPartOfTheNames) {
    fs::remove("/tmp/owned");
    // The name holds $( ), a space and a single quote; the next line checks it fits the settings
    // field.
    const std::string volume = "/volume1/$(touch /tmp/owned) x'";
    ASSERT_LT(volume.size(), sizeof UPDTGetSettings()->target_volume);
    UPDTSetTargetVolume(volume.c_str());
    EnterPackage("/tmp/pkg $(touch /tmp/owned);\"q\"", kFullPackage);
    ASSERT_EQ(KESTBootInitPatch(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    ASSERT_EQ(UPDTBackupImages(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    EXPECT_EQ(ReadFile(volume + "/kestb@ckup/zImage"), before_["zImage"]);
    ASSERT_EQ(UPDTInstallImages(table_, UPDT_BOOT_IMAGE_ROWS, 0), 0);
    // Its result is not checked here; the partition is compared on the next line instead.
    UPDTRestoreImages(table_, UPDT_BOOT_IMAGE_ROWS);
    EXPECT_EQ(Contents(kBoot), before_);
    // /tmp/owned would exist only if a shell had run the substitution.
    EXPECT_FALSE(fs::exists("/tmp/owned"));
    fs::remove_all("/volume1/$(touch /tmp/owned) x'");
}

// Regression: the scratch list in /tmp was appended to through whatever
// was found at its name.
TEST_F(BootImages, PlantedLinkAtTheScratchListIsNotWrittenThrough) {
    WriteFile("/tmp/victim", "precious");
    fs::remove("/tmp/checksum.kest.tmp");
    // A symlink planted at the scratch list's name, pointing at another file.
    fs::create_symlink("/tmp/victim", "/tmp/checksum.kest.tmp");
    EnterPackage(kPackage, kFullPackage);
    ASSERT_EQ(KESTBootInitPatch(table_, UPDT_BOOT_IMAGE_ROWS), 0);
    ASSERT_EQ(UPDTInstallImages(table_, UPDT_BOOT_IMAGE_ROWS, 0), 0);
    EXPECT_EQ(ReadFile("/tmp/victim"), "precious");
    // Afterwards the name no longer holds the planted link.
    EXPECT_FALSE(fs::is_symlink("/tmp/checksum.kest.tmp"));
}

// name becomes the test's suffix; spoil changes one thing in a folder that has already verified.
struct VerifyCase {
    const char *name;
    std::function<void(const std::string &dir)> spoil;
};

class VerifyPatch : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyPatch, RefusesASpoiledFolder) {
    const std::string dir = "/tmp/verify";
    MakePackage(dir, {"zImage", "rd.gz"});
    // The folder verifies before it is spoiled, so the -1 comes from the spoil alone.
    ASSERT_EQ(KESTBootVerifyPatch(dir.c_str()), 0);
    GetParam().spoil(dir);
    EXPECT_EQ(KESTBootVerifyPatch(dir.c_str()), -1);
    EXPECT_NE(WaitForLog("KESTBootVerifyPatch("), "");
}

INSTANTIATE_TEST_SUITE_P(
    Lists, VerifyPatch,
    ::testing::Values(
        VerifyCase{"CorruptedImage", [](const std::string &d) { WriteFile(d + "/zImage", "corrupted"); }},
        VerifyCase{"LineForMissingFile", [](const std::string &d) { fs::remove(d + "/rd.gz"); }},
        VerifyCase{"OverlongLine",
                   [](const std::string &d) {
                       std::string list = ReadFile(d + "/checksum.kest");
                       // Adds a line with a 600-character name in front of the valid list.
                       WriteFile(d + "/checksum.kest", "1 1 " + std::string(600, 'a') + " 1 1\n" + list);
                   }},
        VerifyCase{"NameLeavesTheFolder",
                   [](const std::string &d) {
                       WriteFile("/tmp/outside", "x");
                       auto r = RunShell("cd " + d + " && /usr/bin/cksum -o 3 ../outside");
                       // A real cksum line for a file outside the folder, named "../outside". The
                       // trailing newline is dropped and " 2 120" is added.
                       WriteFile(d + "/checksum.kest", r.output.substr(0, r.output.size() - 1) + " 2 120\n");
                   }},
        VerifyCase{"NoList", [](const std::string &d) { fs::remove(d + "/checksum.kest"); }}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(ArchiveChecksum, WritesOneVerifiableLineAndComesBack) {
    fs::create_directories("/volume1/stage");
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7919 % 251);
    WriteFile("/volume1/stage/KestUpgrade.tar", data);
    // Starts in /tmp to check that the working folder is the same afterwards, on success and on
    // failure.
    ASSERT_EQ(chdir("/tmp"), 0);
    ASSERT_EQ(UPDTWriteArchiveChecksum("/volume1/stage/KestUpgrade.tar"), 0);
    EXPECT_EQ(fs::current_path(), "/tmp");
    std::string list = ReadFile("/volume1/stage/checksum.kest");
    auto tool = RunShell("cd /volume1/stage && /usr/bin/cksum -o 3 KestUpgrade.tar");
    ASSERT_EQ(tool.status, 0);
    // rfind at position 0 tests for a prefix: the list must begin with the tool's own line,
    // followed by a space.
    EXPECT_EQ(list.rfind(tool.output.substr(0, tool.output.size() - 1) + " ", 0), 0u) << list;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1);
    // The folder with its one-line list passes the directory check.
    EXPECT_EQ(XLIBCCksumCheckDir("/volume1/stage"), 0);

    EXPECT_EQ(UPDTWriteArchiveChecksum("/volume1/stage/missing.tar"), -1);
    EXPECT_NE(WaitForLog("/volume1/stage/missing.tar not exists!"), "");
    EXPECT_EQ(fs::current_path(), "/tmp");
    fs::remove_all("/volume1/stage");
}

}  // namespace
