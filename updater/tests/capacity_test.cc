// Admission by space and the pre-update check, on a testbed with a system
// disk, a RAID device and volumes of exact sizes (capacity_fixture).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "kest/capacity.h"
#include "kest/progress.h"
#include "kest/settings.h"
#include "testbed_support.h"

namespace fs = std::filesystem;
using kest::testbed::FlushLog;
using kest::testbed::ReadFile;
using kest::testbed::SetScenario;
using kest::testbed::WaitForLog;
using kest::testbed::WriteFile;

namespace {

// Folder that WritePackage fills with the package's VERSION file and that each case hands to
// UPDTSetUpdateDir as the update directory.
const std::string kPackage = "/tmp/pkg";

// Model capabilities are kept for the life of a process: each case asks
// in a child of its own.
int InChild(const std::function<int()> &body) {
    // Every stdio stream is flushed before forking, so output still buffered in the parent is not
    // copied into the child and written a second time.
    fflush(nullptr);
    pid_t pid = fork();
    // The child leaves through _exit, which skips the parent's atexit handlers and stdio flushing.
    // Only the low eight bits of an exit status survive, hence the mask: a body returning -1 is
    // seen as 255.
    if (pid == 0) _exit(body() & 0xff);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that did not exit normally, for example one killed by a signal, yields -1, which no
    // case below expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Text of the installed system's VERSION file: version 7.2 with the given build by default.
// WritePackage always offers build 70000, so SysVersion(70000) gives the equal build that
// VersionRefusedPassesItsCode expects to be refused with 10.
std::string SysVersion(int build, int major = 7, int minor = 2) {
    return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" + std::to_string(minor) +
           "\"\nbuildphase=\"1\"\nproductversion=\"" + std::to_string(major) + "." + std::to_string(minor) +
           "\"\nbuildnumber=\"" + std::to_string(build) + "\"\nsmallfixnumber=\"0\"\n";
}

// The index and image extract sizes are written as zero, so between cases only extractsize and
// packageextractsize change. The unique id must match the model's for the size checks to be
// reached (see UniqueDiffers).
void WritePackage(long long extract, long long package, const std::string &unique = "kest_x86_64_ks2100") {
    fs::create_directories(kPackage);
    WriteFile(kPackage + "/VERSION",
              "unique=\"" + unique +
                  "\"\nmajorversion=\"7\"\nminorversion=\"3\"\nbuildphase=\"0\"\nproductversion=\"7.3\"\n"
                  "buildnumber=\"70000\"\nextractsize=\"" +
                  std::to_string(extract) + "\"\npackageextractsize=\"" + std::to_string(package) +
                  "\"\nindexdbextractsize=\"0\"\nkesthdpackimgextractsize=\"0\"\n");
}

// The supportraid value picks which branch the cases test. RAID cases are measured against md0.
// The others read the system partition of /dev/sda through the partition tool's scenario or the
// disk's real layout.
void SetModel(bool raid) {
    WriteFile("/etc.defaults/kestinfo.conf", std::string("unique=\"kest_x86_64_ks2100\"\nos_name=\"TARN\"\nsupportraid=\"") +
                                                 (raid ? "yes" : "no") + "\"\nsupport_ha=\"yes\"\n");
}

// One admission case. The defaults are a non-RAID model on the real disk layout, 1000 KiB for both
// sizes, build 69057, the running-system path, the model's own unique id, and an expected 0 with
// no log line and no hint.
struct SizeCase {
    const char *name;
    bool raid = false;
    std::string partitions = {};  // partition-tool scenario; empty: the disk's real layout
    long long extract = 1000, package = 1000;
    int build = 69057;
    // Passed as CheckPackageSize's first argument. Nonzero takes the network-install path used by
    // the old-system and unmountable-disk cases.
    int network_install = 0;
    std::string unique = "kest_x86_64_ks2100";
    // Compared with the child's exit status, so it is CheckPackageSize's return masked to 0..255.
    int result = 0;
    std::string log = {};
    std::string message = {};  // extramsg hint; empty: none written
};

class PackageSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PackageSize, AdmitsOrRefuses) {
    const SizeCase &c = GetParam();
    SetModel(c.raid);
    WriteFile("/etc.defaults/VERSION", SysVersion(c.build));
    WritePackage(c.extract, c.package, c.unique);
    UPDTSetUpdateDir(kPackage.c_str());
    // Removing the hint file lets the final check tell "no hint written by this call" from a hint
    // left by an earlier case.
    fs::remove(UPDT_MESSAGE_FILE);
    // The scenario folder is emptied and recreated, so a partition-tool rule set by an earlier
    // case cannot answer for this one.
    fs::remove_all(kest::testbed::kScenarioDir);
    fs::create_directories(kest::testbed::kScenarioDir);
    if (!c.partitions.empty()) SetScenario("sfdisk", c.partitions);

    // The filled PatchVersionInfo is thrown away with the child; only the return value reaches the
    // parent.
    EXPECT_EQ(InChild([&] {
                  PatchVersionInfo patch;
                  return CheckPackageSize(c.network_install, &patch);
              }),
              c.result);
    // The log is only searched when the case names a line. WaitForLog yields an empty string when
    // the line never appears.
    if (!c.log.empty()) {
        EXPECT_NE(WaitForLog(c.log), "") << c.log;
    }
    // When a hint is expected, the file must hold exactly one extramsg line and nothing else.
    // Otherwise it must read as empty.
    EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE), c.message.empty() ? "" : "extramsg=\"" + c.message + "\"\n");
    // The root partition must be unmounted again on every path, including the refusals and the
    // failed mount of NetworkInstallUnmountableDisk.
    EXPECT_EQ(ReadFile("/proc/mounts").find(" /tmpRoot "), std::string::npos) << "left mounted";
}

// Hint expected whenever the system partition is too small, cannot be resized, or cannot be read
// from the partition tool.
const std::string kInsufficient =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";
// The resize rule: a system partition of 530082 sectors counts as 361431 KiB
// when the data partition starts after sector 1333331.
std::string Layout(long long system_sectors, long long data_start) {
    // Builds two scenario rules, one for the tool's query of partition 1 and one for partition 3.
    // sda1 starts at sector 2048 and ends at 2047 + system_sectors. For Layout(530082, 1333332),
    // sda1 answers "2048 532129 530082 83" and sda3 starts at 1333332.
    return "-l -uS -N1 /dev/sda|0|0|/dev/sda1 2048 " + std::to_string(2047 + system_sectors) + " " +
           std::to_string(system_sectors) + " 83\n-l -uS -N3 /dev/sda|0|0|/dev/sda3 " + std::to_string(data_start) +
           " 2000000 600000 83\n";
}

// A package needs extractsize + 10240 KiB. On RAID, 296960 + 10240 = 307200 fits md0 exactly, and
// one KiB more logs 307200 < 307201 and returns 16. The resizeable layout needs 351191 + 10240 =
// 361431. Unresizeable partitions count sectors / 2 KiB, rounded down: 273043 gives 136521. The
// real 524288-sector partition gives 262144 = 251904 + 10240. A partition-tool failure or
// unparseable answer also returns 16 with the hint. A unique-id mismatch returns 12 and an
// unaccepted build returns 10, both without a hint. Builds 7000 and 7277 take the volume scan,
// build 7278 skips it, and an unmountable disk returns 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageSize,
    ::testing::Values(
        // md0 is 300 MiB = 307200 KiB; the package needs extractsize + 10240.
        SizeCase{.name = "RaidExactlyEnough", .raid = true, .extract = 296960},
        SizeCase{.name = "RaidOneKiBShort",
                 .raid = true,
                 .extract = 296961,
                 .result = 16,
                 .log = "System Partition is not sufficient. (307200 < 307201)",
                 .message = kInsufficient},
        SizeCase{.name = "ResizeableCountsAs361431", .partitions = Layout(530082, 1333332), .extract = 351191},
        SizeCase{.name = "ResizeableOneKiBShort",
                 .partitions = Layout(530082, 1333332),
                 .extract = 351192,
                 .result = 16,
                 .log = "System Partition is not sufficient. (361431 < 361432)",
                 .message = kInsufficient},
        SizeCase{.name = "OtherSizeNotResizeable",
                 .partitions = Layout(273043, 1333332),
                 .extract = 351191,
                 .result = 16,
                 .log = "System Partition is not sufficient. (136521 < 361431)",
                 .message = kInsufficient},
        SizeCase{.name = "StartAt1333331CountsHalf",
                 .partitions = Layout(530082, 1333331),
                 .extract = 351191,
                 .result = 16,
                 .log = "System Partition is not resizeable. (1333331)",
                 .message = kInsufficient},
        // The disk as the testbed made it: 256 MiB, data partition too early to resize.
        SizeCase{.name = "RealLayoutHalfTheSectors", .extract = 251904},
        SizeCase{.name = "RealLayoutOneKiBShort",
                 .extract = 251905,
                 .result = 16,
                 .log = "System Partition is not sufficient. (262144 < 262145)",
                 .message = kInsufficient},
        SizeCase{.name = "PartitionToolSilent",
                 .partitions = "-l -uS -N1 /dev/sda|1|0|",
                 .result = 16,
                 .log = "RCPartitionConfigs(/dev/sda1) failed",
                 .message = kInsufficient},
        SizeCase{.name = "PartitionToolGarbage",
                 .partitions = "-l -uS -N1 /dev/sda|0|0|Disk /dev/sda: garbage",
                 .result = 16,
                 .log = "RCPartitionConfigs(/dev/sda1) failed",
                 .message = kInsufficient},
        SizeCase{.name = "UniqueDiffers",
                 .unique = "kest_x86_64_ks9900",
                 .result = 12,
                 .log = "Org Unique = [kest_x86_64_ks2100], New Unique=[kest_x86_64_ks9900]"},
        SizeCase{.name = "VersionRefusedPassesItsCode",
                 .build = 70000,
                 .result = 10,
                 .log = "orgBuildNumber = 70000, newBuildNumber=70000"},
        // Old systems (network install only: a running one is refused by the
        // version check first) need twice the package archives on an internal volume.
        SizeCase{.name = "OldSystemRoomOnInternalVolume",
                 .package = 20000,
                 .build = 7000,
                 .network_install = 1,
                 .log = "CheckPackageSize, err=0"},
        SizeCase{.name = "OldSystemNoRoom",
                 .package = 40000,
                 .build = 7277,
                 .network_install = 1,
                 .result = 16,
                 .log = "[CheckPackageSize] Find [2] internal volume, external volume count= [0]",
                 .message = "Insufficient capacity for update. Please make sure the volume has at least 79.00 MB "
                            "available."},
        SizeCase{.name = "Build7278SkipsTheVolumeScan", .package = 40000, .build = 7278, .network_install = 1},
        SizeCase{.name = "NetworkInstallUnmountableDisk",
                 .raid = true,
                 .network_install = 1,
                 .result = 5,
                 .log = "fail to mount root partition at /tmpRoot"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(PackageSizeVolumes, OnlyExternalVolumesPass) {
    SetModel(false);
    WriteFile("/etc.defaults/VERSION", SysVersion(7000));
    // packageextractsize far exceeds every volume, so only a volume the check does not measure can
    // let it pass.
    WritePackage(1000, 4000000);  // far more than any volume holds
    UPDTSetUpdateDir(kPackage.c_str());
    fs::remove_all(kest::testbed::kScenarioDir);
    fs::create_directories(kest::testbed::kScenarioDir);
    // With /volume1 and /volume2 detached, no internal volume is left mounted. The test stops at
    // once if either cannot be detached.
    for (const char *v : {"/volume1", "/volume2"}) ASSERT_EQ(umount2(v, MNT_DETACH), 0) << v;
    fs::create_directories("/volumeUSB1/usbshare");
    // The USB share is only 1 MiB, far below what the package asks, yet the result is expected to
    // be 0: the test holds that a found external volume is accepted without its size deciding.
    ASSERT_EQ(mount("tmpfs", "/volumeUSB1/usbshare", "tmpfs", 0, "size=1M"), 0);
    // Build 7000 with network install 1 sends the check down the old-system volume scan, as in
    // OldSystemRoomOnInternalVolume.
    int result = InChild([] {
        PatchVersionInfo patch;
        return CheckPackageSize(1, &patch);
    });
    // The volumes are restored before the result is examined, and with the sizes the other tests
    // rely on, 64M and 8M. The assertions on the two mounts stop the test only if restoring fails.
    umount2("/volumeUSB1/usbshare", MNT_DETACH);
    ASSERT_EQ(mount("tmpfs", "/volume1", "tmpfs", 0, "size=64M"), 0);
    ASSERT_EQ(mount("tmpfs", "/volume2", "tmpfs", 0, "size=8M"), 0);
    EXPECT_EQ(result, 0);
}

// RCPartitionConfigs returns a partition's length in sectors and writes its start sector and type
// through the two pointers. It returns -1 when the partition cannot be read.
TEST(PartitionConfigs, ReadsStartTypeAndSectors) {
    fs::remove_all(kest::testbed::kScenarioDir);
    fs::create_directories(kest::testbed::kScenarioDir);
    long long start = 0;
    int type = 0;
    // The testbed's disk: sda1 256 MiB at sector 2048.
    EXPECT_EQ(RCPartitionConfigs(1, "/dev/sda", &start, &type), 524288);
    EXPECT_EQ(start, 2048);
    EXPECT_EQ(type, 0x83);
    // The disk may be named without /dev/. sda2 begins directly after sda1, at 2048 + 524288 =
    // 526336, and its 131072 sectors make 64 MiB.
    EXPECT_EQ(RCPartitionConfigs(2, "sda", &start, &type), 131072);
    EXPECT_EQ(start, 2048 + 524288);
    // The * in a rule matches any text, so "*-N6*" answers any query of partition 6. Its answer
    // has only three fields where sdb5's has the four the parser reads.
    SetScenario("sfdisk", "*-N5 /dev/sdb|0|0|/dev/sdb5 100 199 100 fd\n*-N6*|0|0|/dev/sdb6 1 2\n");
    // sdb5 spans sectors 100 to 199, so its length is 100.
    EXPECT_EQ(RCPartitionConfigs(5, "/dev/sdb", &start, &type), 100);
    // The type field is read as hexadecimal: "fd" becomes 0xfd, as "83" became 0x83 above.
    EXPECT_EQ(type, 0xfd);
    EXPECT_EQ(RCPartitionConfigs(6, "sdb", &start, &type), -1);  // too few fields
    EXPECT_EQ(RCPartitionConfigs(9, "sda", &start, &type), -1);  // no such partition
    // Partition 0 and a null disk name are refused with -1, like a partition the tool does not
    // list.
    EXPECT_EQ(RCPartitionConfigs(0, "sda", &start, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &type), -1);
}

}  // namespace
