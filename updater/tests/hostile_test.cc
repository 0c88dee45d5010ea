// The real updater against hostile packages and files planted by other
// users: each row is an attack, the status the update must end with, and
// what must (not) have happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <functional>

#include "kest/bootimg.h"
#include "update_support.h"

namespace kest::updater::test {
namespace {

using kest::testbed::WaitForLog;

// Owner given to planted files so they belong to a user other than the one running the updater; it
// is used as both uid and gid.
constexpr uid_t kNobody = 65534;

// One row of the attack table: the defaults let a row name only what differs, and `code` has no
// default, so every row must give the exit status it expects.
struct HostileCase {
    const char *name;
    std::string package = "--packages";              // make-update-package options
    std::function<void()> arrange = [] {};           // the attack
    // By default the updater is started from inside the package folder; rows that test other
    // starting folders replace the whole command.
    std::string command = "cd " + kPackage + " && ./updater";
    int code;                                        // exit status
    // An empty string skips the log check in the test body, so rows that only check status and
    // files leave it out.
    std::string log = "";                            // a line the run must log
    std::function<void()> check = [] {};             // what must hold afterwards
};

// Makes gtest print a failing parameter by its row name instead of dumping the struct's bytes.
void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class Hostile : public ::testing::TestWithParam<HostileCase> {
protected:
    // Runs once before any row: the pristine boot files, their digests and the installed version
    // are saved here, so each SetUp can restore them and ExpectOldSet has a fixed set to compare
    // against.
    static void SetUpTestSuite() {
        boot_ = BootFiles();
        boot_digests_ = BootPartition();
        // Saved because MessageFilePlantedAsLink overwrites the installed VERSION file.
        version_ = ReadFile("/etc.defaults/VERSION");
    }
    void SetUp() override {
        SetBootPartition(boot_);
        WriteFile("/etc.defaults/VERSION", version_);
        // Empties /volume1 but keeps the folder itself, so backups, filler files and moved
        // packages from an earlier row cannot affect the next one.
        for (const auto &e : fs::directory_iterator("/volume1")) fs::remove_all(e.path());
        // These are the fixed paths that rows plant links, FIFOs or foreign folders at; removing
        // them keeps one row's attack from leaking into the next.
        for (const char *f : {"/tmp/update.progress", "/tmp/update.message", "/tmp/bootmnt", "/tmp/target"})
            fs::remove_all(f);
        fs::create_directories("/initrd");
    }
    // Every row, whatever status it expects, must end with nothing left mounted and the boot
    // semaphore back at 1; only then is the lock holder killed and /mnt released.
    void TearDown() override {
        EXPECT_FALSE(Mounted("/tmp/bootmnt"));
        EXPECT_FALSE(Mounted("/tmpRoot"));
        EXPECT_EQ(BootSemaphoreValue(), 1);
        // holder_ is set only by the locked-progress row; it is reset to -1 so later rows do not
        // kill a stale pid.
        if (holder_ > 0) testbed::Stop(holder_, SIGKILL);
        holder_ = -1;
        // Covers ExpectMigrationCopyVerifies stopping at an ASSERT with /dev/sda1 still mounted;
        // the trailing true keeps a no-op unmount from mattering.
        RunShell("umount -R /mnt 2>/dev/null; true");
    }

public:
    // Static and public so the free helpers below, such as ExpectOldSet and
    // FillVolumeButTheBackup, can reach the saved state without a fixture instance.
    static inline std::map<std::string, std::string> boot_, boot_digests_;
    static inline int holder_ = -1;  // a process another user would keep a lock with
    static inline std::string version_;
};

// Order matters: the package is built first, then `arrange` plants the attack into or around it,
// and only then is the updater run.
TEST_P(Hostile, EndsAsItMust) {
    const HostileCase &c = GetParam();
    ASSERT_EQ(MakePackage(c.package), 0);
    c.arrange();
    // Nothing may hang: a run still going after a minute is a failure.
    auto r = RunShell("timeout 60 sh -c '" + c.command + "' 2>&1");
    EXPECT_EQ(r.status, c.code) << r.output;
    if (!c.log.empty()) {
        // WaitForLog returns an empty string when the line never appears.
        EXPECT_NE(WaitForLog(c.log), "") << c.log;
    }
    c.check();
}

// The boot partition's digests must equal the ones captured before any row ran: nothing was
// written.
void ExpectOldSet() { EXPECT_EQ(BootPartition(), Hostile::boot_digests_); }
// The new set must be in place: zImage matches the package's, and the patch on the mounted boot
// partition verifies; the partition is unmounted again so TearDown's mount check holds.
void ExpectNewSet() {
    EXPECT_EQ(BootFiles()["zImage"], ReadFile(kPackage + "/zImage"));
    ASSERT_EQ(KESTBoot2Mount(), 0);
    EXPECT_EQ(KESTBootVerifyPatch("/tmp/bootmnt"), 0);
    KESTBoot2Unmount();
}
// lchown changes a symlink itself rather than its target, so a planted link can be given to the
// other user too.
void Owner(const std::string &path, uid_t uid) { ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path; }
// The old path is removed first because create_symlink fails when the path already exists.
void Link(const std::string &target, const std::string &path) {
    fs::remove_all(path);
    fs::create_symlink(target, path);
}
// mkfifo also fails on an existing path; a reader that opens the FIFO without checking its type
// blocks until a writer appears, which the 60-second timeout turns into a failure.
void Fifo(const std::string &path) {
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
}
// Room on /volume1 for exactly the backup (every boot file and its record).
void FillVolumeButTheBackup() {
    struct statvfs vfs;
    ASSERT_EQ(statvfs("/volume1", &vfs), 0);
    // The room starts at one block for the backup's record file.
    unsigned long long room = vfs.f_bsize;  // the record
    BootImageEntry table[UPDT_BOOT_IMAGE_ROWS];
    UPDTBootImageTableInit(table, UPDT_BOOT_IMAGE_ROWS);
    for (const auto &row : table) {
        auto it = Hostile::boot_.find(row.boot_name);
        // Each boot file is rounded up to whole blocks, e.g. with 4096-byte blocks a 5000-byte
        // file takes (5000+4095)/4096 = 2 blocks = 8192 bytes; table rows with no saved file add
        // nothing.
        if (it != Hostile::boot_.end()) room += (it->second.size() + vfs.f_bsize - 1) / vfs.f_bsize * vfs.f_bsize;
    }
    // Allocates all free space except `room`, so the backup still fits and the next write, the
    // staged list, runs out of space.
    ASSERT_EQ(RunShell("fallocate -l " + std::to_string(vfs.f_bavail * vfs.f_bsize - room) + " /volume1/filler").status,
              0);
}
// Checks that a file whose name looks like an option reached the migration copy under that exact
// name, that the copied patch verifies, and that `updater -a` accepts it.
void ExpectMigrationCopyVerifies(const std::string &name) {
    ASSERT_EQ(RunShell("mount /dev/sda1 /mnt").status, 0);
    EXPECT_TRUE(fs::exists("/mnt/.kest/patch/" + name)) << name;
    EXPECT_EQ(KESTBootVerifyPatch("/mnt/.kest/patch"), 0);
    EXPECT_EQ(RunShell("cd " + kPackage + " && ./updater -a /mnt").status, 0) << "the recover-patch check";
    RunShell("umount /mnt");
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, Hostile,
    ::testing::Values(
        HostileCase{.name = "ImageLinkedOutOfThePackage",
                    .arrange = [] { Link("/etc/shadow", kPackage + "/zImage"); },
                    .code = 19, .log = "zImage leads out of the package", .check = ExpectOldSet},
        HostileCase{.name = "MountPointPlantedAsLinkToEtc",
                    .arrange = [] { Link("/etc", "/tmp/bootmnt"); },
                    .code = 0, .log = "/tmp/bootmnt was not made by this user: removed",
                    .check =
                        [] {
                            ExpectNewSet();
                            EXPECT_FALSE(fs::is_symlink("/tmp/bootmnt"));
                            EXPECT_TRUE(fs::exists("/etc/passwd")) << "/etc was never mounted over";
                        }},
        HostileCase{.name = "MountPointIsAnotherUsersFolder",
                    .arrange =
                        [] {
                            // A folder at the mount point, owned by the other user and holding
                            // that user's file: the updater cannot remove it, must stop with 21,
                            // and must leave the file untouched.
                            fs::create_directories("/tmp/bootmnt");
                            WriteFile("/tmp/bootmnt/mine", "x");
                            Owner("/tmp/bootmnt", kNobody);
                        },
                    .code = 21, .log = "cannot remove /tmp/bootmnt",
                    .check = [] { EXPECT_EQ(ReadFile("/tmp/bootmnt/mine"), "x"); }},
        HostileCase{.name = "MessageFilePlantedAsLink",
                    .arrange =
                        [] {
                            // A different installed version that makes this run end with status
                            // 20; SetUp puts the saved version back for the next row.
                            WriteFile("/etc.defaults/VERSION",
                                      "majorversion=6\nminorversion=0\nbuildphase=1\nbuildnumber=7320\n");
                            // The link target is in the message's key="value" form and belongs to
                            // the other user; afterwards it must be unchanged, and none of it may
                            // appear in the new message.
                            WriteFile("/tmp/target", "secret=\"1\"\n");
                            Owner("/tmp/target", kNobody);
                            Link("/tmp/target", "/tmp/update.message");
                        },
                    .code = 20,
                    .check =
                        [] {
                            EXPECT_EQ(ReadFile("/tmp/target"), "secret=\"1\"\n");
                            EXPECT_FALSE(fs::is_symlink("/tmp/update.message"));
                            std::string message = ReadFile("/tmp/update.message");
                            EXPECT_NE(message.find("extramsg="), std::string::npos);
                            EXPECT_EQ(message.find("secret"), std::string::npos) << "nothing read through the link";
                            struct stat st;
                            ASSERT_EQ(stat("/tmp/update.message", &st), 0);
                            // The message must be a new file owned by root, not the planted one.
                            EXPECT_EQ(st.st_uid, 0u);
                        }},
        HostileCase{.name = "ProgressFileOfAnotherUserHeldLocked",
                    .arrange =
                        [] {
                            WriteFile("/tmp/update.progress", "R:0:");
                            Owner("/tmp/update.progress", kNobody);
                            // flock keeps the file locked for 120 seconds; the pid is kept so
                            // TearDown can kill it.
                            Hostile::holder_ = testbed::Spawn({"/usr/bin/flock", "/tmp/update.progress", "sleep", "120"});
                            // Waits until a non-blocking lock attempt fails, so the lock is surely
                            // held before the updater starts.
                            ASSERT_TRUE(testbed::Eventually(
                                [] { return RunShell("flock -n /tmp/update.progress true").status != 0; }));
                        },
                    .code = 0,
                    .check =
                        [] {
                            struct stat st;
                            ASSERT_EQ(stat("/tmp/update.progress", &st), 0);
                            EXPECT_EQ(st.st_uid, 0u);
                            // The run replaced the locked foreign file with its own root-owned
                            // one, starting with R:0:, and logged why.
                            EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 4), "R:0:");
                            EXPECT_NE(WaitForLog("/tmp/update.progress was not made by this program"), "");
                        }},
        HostileCase{.name = "NoFlashPackageWithFifoList",
                    .package = "--packages --marker noflashupdate",
                    .arrange = [] { Fifo(kPackage + "/checksum.kest"); },
                    .code = 19, .log = "failed to stat file checksum.kest", .check = ExpectOldSet},
        HostileCase{.name = "NoFlashPackageWithFifoArchive",
                    .package = "--packages --marker noflashupdate",
                    .arrange = [] { Fifo(kPackage + "/hda1.tgz"); },
                    .code = 19, .log = "failed to stat file hda1.tgz", .check = ExpectOldSet},
        HostileCase{.name = "FileNamedLikeAnOption", .package = "--packages --file --help=x",
                    .code = 0, .check = [] { ExpectMigrationCopyVerifies("--help"); }},
        HostileCase{.name = "FileNamedLikeAShortOption", .package = "--packages --file -e=x",
                    .code = 0, .check = [] { ExpectMigrationCopyVerifies("-e"); }},
        HostileCase{.name = "ExtractSizeMinusOne", .package = "--extractsize -1", .code = 7,
                    .log = "Fail to get patch size: [-1] is not a size", .check = ExpectOldSet},
        HostileCase{.name = "ExtractSizeMinusFive", .package = "--extractsize -5", .code = 7,
                    .log = "Fail to get patch size: [-5] is not a size", .check = ExpectOldSet},
        HostileCase{.name = "ExtractSizeTooLarge", .package = "--extractsize 99999999999999999999", .code = 7,
                    .log = "is not a size", .check = ExpectOldSet},
        HostileCase{.name = "NoRoomForTheStagedList", .arrange = FillVolumeButTheBackup, .code = 26,
                    .log = "writing unequal bytes to file",
                    .check =
                        [] {
                            // With no room for the list, the failed copy must leave neither the
                            // archive nor the list behind, and the progress must report C:-26.
                            ExpectOldSet();
                            EXPECT_FALSE(fs::exists("/volume1/KestUpgrade.tar.gz"));
                            EXPECT_FALSE(fs::exists("/volume1/checksum.kest"));
                            EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 5), "C:-26");
                        }},
        HostileCase{.name = "RelativeProgramPathWithAFolder", .command = "cd /volume1 && pkg/updater", .code = 0,
                    .check = ExpectNewSet},
        HostileCase{.name = "PackageCarriesTheVenderImage", .package = "--images zImage,rd.gz,grub_cksum.kest,vender",
                    .code = 0,
                    .check =
                        [] {
                            ExpectNewSet();
                            EXPECT_EQ(BootFiles()["vender"], ReadFile(kPackage + "/vender"));
                        }},
        // Attacks of our own, beyond the reported ones.
        HostileCase{.name = "BackupOfRecordPlantedOnTheSharedVolume",
                    .arrange =
                        [] {
                            // A backup folder with a record and a kernel, all owned by the other
                            // user; the package archive is made undecodable so the `-x` run fails
                            // with 26, and the boot set must still be the saved one, not the
                            // planted kernel.
                            fs::create_directories("/volume1/kestb@ckup");
                            WriteFile("/volume1/kestb@ckup/.record", "zImage saved\n");
                            WriteFile("/volume1/kestb@ckup/zImage", "planted kernel");
                            for (const char *f : {"/volume1/kestb@ckup/.record", "/volume1/kestb@ckup/zImage",
                                                  "/volume1/kestb@ckup"})
                                Owner(f, kNobody);
                            WriteFile(kPackage + "/hda1.tgz", "not an xz stream");
                        },
                    .command = "cd " + kPackage + " && ./updater -x", .code = 26, .check = ExpectOldSet},
        HostileCase{.name = "BackupBuildFolderPlantedAsLinkToEtc",
                    .arrange = [] { Link("/etc", "/volume1/kestb@ckup.new"); },
                    .code = 0,
                    .check =
                        [] {
                            ExpectNewSet();
                            EXPECT_TRUE(fs::exists("/etc/passwd"));
                            EXPECT_FALSE(fs::exists("/etc/zImage"));
                        }},
        HostileCase{.name = "ProgressFilePlantedAsFifo", .arrange = [] { Fifo("/tmp/update.progress"); }, .code = 0,
                    .check = [] { EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 4), "R:0:"); }},
        HostileCase{.name = "ScratchListPlantedAsFifo", .arrange = [] { Fifo("/tmp/checksum.kest.tmp"); }, .code = 0,
                    .check = ExpectNewSet},
        HostileCase{.name = "PackageVersionLinkedToADevice",
                    .arrange = [] { Link("/dev/zero", kPackage + "/VERSION"); }, .code = 7, .check = ExpectOldSet},
        HostileCase{.name = "PackageFolderTooDeepForItsName",
                    .arrange =
                        [] {
                            // Two 130-character folder names make the package path 274 characters
                            // long, too long for the updater's getcwd, which logs the failure and
                            // ends with 3.
                            std::string deep = "/volume1/" + std::string(130, 'd') + "/" + std::string(130, 'e');
                            fs::create_directories(deep);
                            // Moves the package there so the row's command starts the updater from
                            // that deep folder.
                            fs::rename(kPackage, deep + "/pkg");
                        },
                    .command = "cd /volume1/" + std::string(130, 'd') + "/" + std::string(130, 'e') +
                               "/pkg && ./updater",
                    .code = 3, .log = "Failed to getcwd",
                    .check =
                        [] {
                            // Progress records the admission failure as A:-3: and the boot set is
                            // untouched.
                            EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 5), "A:-3:");
                            ExpectOldSet();
                        }}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kest::updater::test
