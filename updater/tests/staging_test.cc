// Staging for the next boot, the System Migration copy on the testbed's
// system partition, and the database dump of old systems.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "kest/bootimg.h"
#include "kest/cksum.h"
#include "kest/progress.h"
#include "kest/settings.h"
#include "kest/shell.h"
#include "kest/staging.h"
#include "testbed_support.h"

namespace fs = std::filesystem;
using kest::testbed::ReadFile;
using kest::testbed::RunShell;
using kest::testbed::WaitForLog;
using kest::testbed::WriteFile;

namespace {

// SetUp recreates this folder for every case and points the updater at it as the update directory.
const std::string kPackage = "/tmp/pkg";

// Content yields repeatable pseudo-random text: a linear congruential step per byte, with bits 16
// and up of the state, taken mod 10, choosing from the ten characters "abcdefgh\n ". For seed 0
// the first state is 12345, 12345 >> 16 is 0, and the first byte is 'a'.
std::string Content(size_t size, unsigned seed) {
    std::string data(size, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245 + 12345;
        data[i] = static_cast<char>("abcdefgh\n "[(x >> 16) % 10]);
    }
    return data;
}

// Names are spliced into the shell command as written, so callers quote names containing
// metacharacters themselves. An ASSERT failure here returns only from this helper.
void Checksums(const std::string &dir, const std::string &names) {
    auto r = RunShell(std::string(KEST_SOURCE_DIR) + "/testbed/fixtures/make-checksum-list '" + dir + "' " + names + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
}

class Staging : public ::testing::Test {
protected:
    // Each entry of /volume1 is removed while the mount point itself stays. The progress file is
    // deleted so that reads see only this case's writes.
    void SetUp() override {
        fs::remove_all(kPackage);
        fs::create_directories(kPackage);
        ASSERT_EQ(chdir(kPackage.c_str()), 0);
        UPDTSetUpdateDir(kPackage.c_str());
        UPDTSetTargetVolume("/volume1");
        for (const auto &e : fs::directory_iterator("/volume1")) fs::remove_all(e.path());
        fs::remove(UPDT_PROGRESS_FILE);
    }
    // Returning to / leaves the package folder free to be removed by the next SetUp.
    void TearDown() override { ASSERT_EQ(chdir("/"), 0); }
    static std::string Patch(uint64_t extract, uint64_t package = 0) {
        return "unique=\"x\"\nmajorversion=\"7\"\nminorversion=\"3\"\nbuildphase=\"0\"\nbuildnumber=\"70000\"\n"
               "extractsize=\"" + std::to_string(extract) + "\"\npackageextractsize=\"" + std::to_string(package) +
               "\"\nindexdbextractsize=\"0\"\nkesthdpackimgextractsize=\"0\"\n";
    }
    // A real xz archive of `content`, as the package's "hda1.tgz".
    static void SystemArchive(const std::string &content) {
        WriteFile("/tmp/system.tar", content);
        // The file is named .tgz but holds an xz stream (-0 preset, one thread), which is what the
        // staging step decompresses.
        ASSERT_EQ(RunShell("xz -0 -T1 -c /tmp/system.tar > " + kPackage + "/hda1.tgz").status, 0);
    }
    // Only extract_size is set, in KiB, so it can be compared directly with FreeKiB.
    static PatchVersionInfo Info(uint64_t extract_kib) {
        PatchVersionInfo info{};
        info.extract_size = extract_kib;
        return info;
    }
};

// Of the names created here, the listing keeps only zImage, rd.gz, VERSION, the long name and the
// sas_fw_upgrade_tool folder. The archives, checksum list, signature files, other folders, the
// symlink and the FIFO are all left out.
TEST_F(Staging, ListsThePackagesOwnFilesOnly) {
    for (const char *f : {"zImage", "rd.gz", "VERSION", "hda1.tgz", "indexdb.txz", "kesthdpack_img.txz", "checksum.kest",
                          "Morlaine.sig", "RedBoot.msys"})
        WriteFile(kPackage + "/" + f, f);
    // At 255 characters, this name is expected to fit a slot together with its terminator.
    const std::string long_name(255, 'n');
    WriteFile(kPackage + "/" + long_name, "x");
    fs::create_directories(kPackage + "/sas_fw_upgrade_tool");
    fs::create_directories(kPackage + "/other_dir");
    fs::create_directories(kPackage + "/zImage.d");
    fs::create_symlink("/etc/passwd", kPackage + "/link");
    mkfifo((kPackage + "/fifo").c_str(), 0600);

    // names is a flat array of fixed-width slots. Entry i is the NUL-terminated string at offset i
    // * UPDT_NAME_SLOT.
    char names[32 * UPDT_NAME_SLOT];
    int count = 0;
    ASSERT_EQ(UPDTListPatchFiles(kPackage.c_str(), names, sizeof names, &count), 0);
    std::set<std::string> listed;
    for (int i = 0; i < count; ++i) listed.insert(names + i * UPDT_NAME_SLOT);
    EXPECT_EQ(listed, (std::set<std::string>{"zImage", "rd.gz", "VERSION", long_name, "sas_fw_upgrade_tool"}));

    // Five names need five slots, so four slots fail with -7. A missing folder gives -5 and a null
    // path gives -1.
    EXPECT_EQ(UPDTListPatchFiles(kPackage.c_str(), names, 4 * UPDT_NAME_SLOT, &count), -7);
    EXPECT_NE(WaitForLog("not enough space for rgszPathInfo[][]"), "");
    EXPECT_EQ(UPDTListPatchFiles("/tmp/no-such-dir", names, sizeof names, &count), -5);
    EXPECT_EQ(UPDTListPatchFiles(nullptr, names, sizeof names, &count), -1);
}

// The copy lands on the system partition under /tmpRoot/.kest/patch without hda1.tgz, and its
// checksum list is rewritten to drop that line.
TEST_F(Staging, SystemMigrationCopyHoldsTheFilesAndTheirLines) {
    for (const char *f : {"zImage", "rd.gz", "VERSION", "hda1.tgz", "updater"}) WriteFile(kPackage + "/" + f, Content(5000, f[0]));
    fs::create_directories(kPackage + "/sas_fw_upgrade_tool");
    WriteFile(kPackage + "/sas_fw_upgrade_tool/flash", Content(300, 7));
    // Package-controlled names stay names (regression: they were pasted into a shell command).
    // (A list entry has no blank and a name no "/": run, it would create "owned" here.)
    WriteFile(kPackage + "/x$(id>owned)y", "a");
    WriteFile(kPackage + "/a'b;c", "b");
    // The quotes hand both odd names to the fixture script as single literal arguments.
    Checksums(kPackage, "zImage rd.gz VERSION hda1.tgz updater sas_fw_upgrade_tool/flash 'x$(id>owned)y' \"a'b;c\"");

    ASSERT_EQ(UPDTSystemMigrationBackup(), 0);
    EXPECT_NE(WaitForLog("successfully backup image for System Migration in path (/tmpRoot/.kest/patch)."), "");
    // The backup unmounts /tmpRoot itself once it finishes.
    EXPECT_EQ(ReadFile("/proc/mounts").find(" /tmpRoot "), std::string::npos);
    EXPECT_FALSE(fs::exists(kPackage + "/owned"));
    EXPECT_FALSE(fs::exists("/owned"));

    ASSERT_EQ(UPDTMountRoot("/dev/sda1"), 0);
    const std::string copy = "/tmpRoot/.kest/patch";
    for (const char *f : {"zImage", "rd.gz", "VERSION", "updater", "sas_fw_upgrade_tool/flash", "x$(id>owned)y",
                          "a'b;c"})
        EXPECT_EQ(ReadFile(copy + "/" + f), ReadFile(kPackage + "/" + f)) << f;
    EXPECT_FALSE(fs::exists(copy + "/hda1.tgz"));
    std::string list = ReadFile(copy + "/checksum.kest");
    EXPECT_EQ(list.find("hda1.tgz"), std::string::npos);
    // Eight names go into the package list; dropping hda1.tgz leaves 7 lines.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 7) << list;
    EXPECT_EQ(XLIBCCksumCheckDir(copy.c_str()), 0);
    EXPECT_EQ(KESTBootVerifyPatch(copy.c_str()), 0);
    // Unmounting keeps the "not mounted" state that later cases expect.
    UPDTUnmount(UPDT_ROOT_MOUNT);
}

TEST_F(Staging, FailedCopyFailsTheBackupAndUnmounts) {
    WriteFile(kPackage + "/zImage", "z");
    // More than the system partition holds: the copy runs out of space.
    WriteFile(kPackage + "/big", Content(300u << 20, 3));
    Checksums(kPackage, "zImage");
    EXPECT_EQ(UPDTSystemMigrationBackup(), -1);
    EXPECT_NE(WaitForLog("fail to back up image to /tmpRoot/.kest/patch"), "");
    EXPECT_NE(WaitForLog("not enough space."), "");
    // The failure path still unmounts /tmpRoot.
    EXPECT_EQ(ReadFile("/proc/mounts").find(" /tmpRoot "), std::string::npos);
    // Removing the large file keeps it from weighing on later cases.
    fs::remove(kPackage + "/big");
}

// With no hda1.tgz present, the packages folder and both txz archives move to their KestUpgrade
// names on the volume. The package's sas_fw_upgrade_tool file replaces the old folder of that
// name, and progress ends at C:70:. UPDTCleanUpgradeFiles then leaves the volume empty.
TEST_F(Staging, WithoutSystemArchiveOnlyThePackageArchivesMove) {
    fs::create_directories(kPackage + "/packages");
    WriteFile(kPackage + "/packages/app.spk", "app");
    WriteFile(kPackage + "/indexdb.txz", "idx");
    WriteFile(kPackage + "/kesthdpack_img.txz", "img");
    fs::create_directories("/volume1/sas_fw_upgrade_tool");
    WriteFile("/volume1/sas_fw_upgrade_tool/old", "old");
    WriteFile(kPackage + "/sas_fw_upgrade_tool", "#!/bin/sh\n");
    fs::permissions(kPackage + "/sas_fw_upgrade_tool", fs::perms(0755));
    PatchVersionInfo info = Info(1000);
    ASSERT_EQ(UPDTStageArchives(&info, 0), 0);
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "C:70:");
    EXPECT_EQ(ReadFile("/volume1/KestUpgradePackages/app.spk"), "app");
    EXPECT_EQ(ReadFile("/volume1/KestUpgradeIndexdb.txz"), "idx");
    EXPECT_EQ(ReadFile("/volume1/KestUpgradeKesthdpackImg.txz"), "img");
    EXPECT_EQ(ReadFile("/volume1/sas_fw_upgrade_tool"), "#!/bin/sh\n");
    EXPECT_FALSE(fs::exists("/volume1/KestUpgrade.tar"));
    EXPECT_FALSE(fs::exists("/volume1/KestUpgrade.tar.gz"));

    UPDTCleanUpgradeFiles();
    EXPECT_TRUE(fs::is_empty("/volume1"));
}

// Free space is blocks available times block size, in KiB. For example, 1000 blocks of 4096 bytes
// give 4000 KiB.
uint64_t FreeKiB(const char *path) {
    struct statfs fs;
    statfs(path, &fs);
    return static_cast<uint64_t>(fs.f_bsize) * fs.f_bavail / 1024;
}

// The need is set to exactly free minus 10240 KiB, the boundary at which extraction is still
// chosen. The next case goes one KiB over that boundary.
TEST_F(Staging, ExtractsWhenTheVolumeHoldsEverythingPlusTenMiB) {
    const std::string content = Content(6u << 20, 11);
    SystemArchive(content);
    // Free space exactly the extract sizes plus 10240 KiB: decompressed.
    PatchVersionInfo info = Info(FreeKiB("/volume1") - 10240);
    std::vector<std::string> seen;
    std::atomic<bool> done{false};
    // The watcher polls every 5 ms and records only changed values. The final value is read again
    // after join, because the last write can fall between polls.
    std::thread watcher([&] {
        while (!done) {
            std::string p = ReadFile(UPDT_PROGRESS_FILE);
            if (!p.empty() && (seen.empty() || seen.back() != p)) seen.push_back(p);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int result = UPDTStageArchives(&info, 0);
    done = true;
    watcher.join();
    seen.push_back(ReadFile(UPDT_PROGRESS_FILE));
    ASSERT_EQ(result, 0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing 6 MiB of content.
    EXPECT_TRUE(ReadFile("/volume1/KestUpgrade.tar") == content) << "extracted archive differs";
    EXPECT_FALSE(fs::exists("/volume1/KestUpgrade.tar.gz"));
    EXPECT_EQ(XLIBCCksumCheckDir("/volume1"), 0);
    ASSERT_FALSE(seen.empty());
    int last = -1;
    // Every reading must have the form "C:<n>:", never decrease, and never exceed 70.
    for (const auto &p : seen) {
        ASSERT_EQ(p.substr(0, 2), "C:") << p;
        int value = std::stoi(p.substr(2));
        EXPECT_GE(value, last) << p;
        EXPECT_LE(value, 70) << p;
        last = value;
    }
    EXPECT_EQ(seen.back(), "C:70:");
    // waitpid(-1, ..., WNOHANG) returns -1 only when the process has no children left, so the
    // decompression child was reaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "decompression child left behind";
}

TEST_F(Staging, MovesWhenOneKiBIsMissing) {
    const std::string content = Content(1u << 20, 12);
    SystemArchive(content);
    const std::string archive = ReadFile(kPackage + "/hda1.tgz");
    // With 50000 KiB free, for instance, the need is 39761 KiB, and 39761 + 10240 = 50001 exceeds
    // the free space. The archive is therefore moved as KestUpgrade.tar.gz instead of extracted,
    // and the checksum list then holds just that one line.
    PatchVersionInfo info = Info(FreeKiB("/volume1") - 10240 + 1);
    ASSERT_EQ(UPDTStageArchives(&info, 0), 0);
    EXPECT_NE(WaitForLog("Require"), "");
    EXPECT_EQ(ReadFile("/volume1/KestUpgrade.tar.gz"), archive);
    EXPECT_FALSE(fs::exists(kPackage + "/hda1.tgz"));
    EXPECT_FALSE(fs::exists("/volume1/KestUpgrade.tar"));
    EXPECT_EQ(XLIBCCksumCheckDir("/volume1"), 0);
    std::string list = ReadFile("/volume1/checksum.kest");
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1);
    EXPECT_NE(list.find(" KestUpgrade.tar.gz "), std::string::npos) << list;
}

// The package may declare no extract size: the progress must not divide by it.
TEST_F(Staging, ZeroExtractSizeShowsNoProgressUntilDone) {
    SystemArchive(Content(1u << 20, 13));
    PatchVersionInfo info = Info(0);
    // With an extract size of 0, no partial progress is written; only the final C:70: appears.
    ASSERT_EQ(UPDTStageArchives(&info, 1), 0);
    EXPECT_TRUE(fs::exists("/volume1/KestUpgrade.tar"));
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "C:70:");
}

TEST_F(Staging, BadArchivesFailTheStep) {
    for (const auto &[name, make] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"truncated", [] {
                  SystemArchive(Content(1u << 20, 14));
                  // Halving the file cuts the xz stream mid-way.
                  fs::resize_file(kPackage + "/hda1.tgz", fs::file_size(kPackage + "/hda1.tgz") / 2);
              }},
             {"not xz", [] { WriteFile(kPackage + "/hda1.tgz", "this is not an xz stream"); }}}) {
        SCOPED_TRACE(name);
        make();
        PatchVersionInfo info = Info(1024);
        // Both broken archives fail the step with -1 and leave no child process behind.
        EXPECT_EQ(UPDTStageArchives(&info, 1), -1);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "decompression child left behind";
    }
}

// At build 5873 the dump script is written, run between the service's start and stop, and then
// deleted. At 5874 a leftover script is only removed, and the service is never called.
TEST_F(Staging, OldSystemsRunTheDumpScriptNewOnesRemoveIt) {
    const std::string expected =
        "#!/bin/sh \n_PGDATA=/var/services/pgsql \nPGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
        "if [ -f /usr/kest/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
        "\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh\" \nelse \n"
        "\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/pgsql.sh\" \nfi \n${PGSQL_SCRIPT} start \n"
        "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
        "${PGDATA}/pg_upgrade_dump.log 2>&1 \n${PGSQL_SCRIPT} stop \n";
    // The size check catches any edit to the expected text.
    ASSERT_EQ(expected.size(), 431u);
    // The database service script keeps a copy of what runs it.
    fs::create_directories("/usr/kest/etc.defaults/rc.sysv");
    WriteFile("/usr/kest/etc.defaults/rc.sysv/pgsql.sh",
              "#!/bin/sh\n[ \"$1\" = start ] && cp /tmp/.@DDPGDUMP.sh /tmp/ran-script\necho \"$1\" >> /tmp/pgsql-calls\n");
    fs::permissions("/usr/kest/etc.defaults/rc.sysv/pgsql.sh", fs::perms(0755));
    // Regression: a link planted at the script's name was written through.
    WriteFile("/tmp/victim", "precious");
    fs::remove("/tmp/.@DDPGDUMP.sh");
    // Because a symlink sits at the script's name, /tmp/victim keeping its bytes shows the updater
    // did not write through the link.
    fs::create_symlink("/tmp/victim", "/tmp/.@DDPGDUMP.sh");
    WriteFile("/etc.defaults/VERSION", "buildnumber=\"5873\"\n");
    UPDTDumpDatabase();
    EXPECT_EQ(ReadFile("/tmp/ran-script"), expected);
    EXPECT_EQ(ReadFile("/tmp/pgsql-calls"), "start\nstop\n");
    EXPECT_EQ(ReadFile("/tmp/victim"), "precious");
    EXPECT_FALSE(fs::exists("/tmp/.@DDPGDUMP.sh"));

    WriteFile("/tmp/.@DDPGDUMP.sh", "old");
    fs::remove("/tmp/pgsql-calls");
    WriteFile("/etc.defaults/VERSION", "buildnumber=\"5874\"\n");
    UPDTDumpDatabase();
    EXPECT_FALSE(fs::exists("/tmp/.@DDPGDUMP.sh"));
    EXPECT_FALSE(fs::exists("/tmp/pgsql-calls"));
}

}  // namespace
