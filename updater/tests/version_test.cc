// Version records read from real VERSION and kestinfo.conf files, and the
// admission decision over them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kest/progress.h"
#include "kest/shell.h"
#include "kest/version.h"
#include "testbed_support.h"

namespace fs = std::filesystem;
using kest::testbed::ReadFile;
using kest::testbed::WaitForLog;
using kest::testbed::WriteFile;

namespace {

// Package folder for these tests; InstallPackage deletes and recreates it each time.
constexpr const char *kPackage = "/tmp/pkg";

// Builds a system VERSION with quoted values and buildphase fixed at 1. An empty product omits the
// productversion line.
std::string SysVersion(const std::string &major, const std::string &minor, const std::string &build,
                       const std::string &product = "7.2") {
    std::string text = "majorversion=\"" + major + "\"\nminorversion=\"" + minor + "\"\nbuildphase=\"1\"\n";
    if (!product.empty()) text += "productversion=\"" + product + "\"\n";
    return text + "buildnumber=\"" + build + "\"\nsmallfixnumber=\"0\"\n";
}

// Builds a package VERSION whose unique matches kKestinfo, with minor 2, phase 2, product 7.3 and
// all four sizes. extra is appended after the sizes.
std::string PatchVersion(const std::string &major, const std::string &build, const std::string &extra = "") {
    return "unique=\"kest_x86_64_ks2100\"\nmajorversion=\"" + major +
           "\"\nminorversion=\"2\"\nbuildphase=\"2\"\nproductversion=\"7.3\"\nbuildnumber=\"" + build +
           "\"\nextractsize=\"409600\"\npackageextractsize=\"2048\"\nindexdbextractsize=\"1024\"\n"
           "kesthdpackimgextractsize=\"512\"\n" +
           extra;
}

const std::string kKestinfo = "unique=\"kest_x86_64_ks2100\"\nos_name=\"TARN\"\n";

// Writes both records under root/etc.defaults, the paths that the readers' failure messages name.
void InstallSystem(const std::string &root, const std::string &version, const std::string &kestinfo) {
    fs::create_directories(root + "/etc.defaults");
    WriteFile(root + "/etc.defaults/VERSION", version);
    WriteFile(root + "/etc.defaults/kestinfo.conf", kestinfo);
}

void InstallPackage(const std::string &version) {
    fs::remove_all(kPackage);
    fs::create_directories(kPackage);
    WriteFile(std::string(kPackage) + "/VERSION", version);
}

TEST(SysInfo, ReadsEveryFieldFromTheMountedSystemPartition) {
    ASSERT_EQ(UPDTMountRoot("/dev/sda1"), 0);
    // The installed system as the fixture has it (other cases rewrite it).
    InstallSystem("/tmpRoot", SysVersion("7", "2", "69057", "7.2.1"), kKestinfo);
    SystemVersionInfo info;
    int error = -1;
    int rc = UPDTGetSysInfo("/tmpRoot", &info, &error);
    UPDTUnmount("/tmpRoot");
    ASSERT_EQ(rc, 0);
    // The fixture's installed system.
    EXPECT_EQ(info.major, 7);
    EXPECT_EQ(info.minor, 2);
    // combined is major times 100 plus minor: 7 and 2 give 702.
    EXPECT_EQ(info.combined, 702);
    EXPECT_EQ(info.build_number, 69057);
    EXPECT_EQ(info.build_phase, 1);
    EXPECT_STREQ(info.product_version, "7.2.1");
    EXPECT_STREQ(info.unique, "kest_x86_64_ks2100");
    EXPECT_STREQ(info.os_name, "TARN");
}

struct SysCase {
    const char *name;
    std::string version, kestinfo;
    int rc, error;
    std::string log;  // a line that must be logged; empty: none checked
};

class SysInfoRead : public ::testing::TestWithParam<SysCase> {};

// Each row installs its records under /tmp/sysroot. error is compared only when the call is
// expected to fail.
TEST_P(SysInfoRead, ReturnsItsCodeAndMessage) {
    const auto &c = GetParam();
    InstallSystem("/tmp/sysroot", c.version, c.kestinfo);
    SystemVersionInfo info;
    int error = 0;
    EXPECT_EQ(UPDTGetSysInfo("/tmp/sysroot", &info, &error), c.rc);
    if (c.rc != 0) {
        EXPECT_EQ(error, c.error);
    }
    if (!c.log.empty()) {
        EXPECT_NE(WaitForLog(c.log), "") << c.log;
    }
}

// 300 characters, which the rows using it expect every reader to refuse as too long.
const std::string kLong(300, '7');

// Problems in kestinfo.conf give error 8, and problems in VERSION give error 6. Values are
// accepted quoted or bare, with CRLF endings and without a final newline. A major version of 0 is
// refused even with minor 99.
INSTANTIATE_TEST_SUITE_P(
    Records, SysInfoRead,
    ::testing::Values(
        SysCase{"Valid", SysVersion("7", "2", "69057"), kKestinfo, 0, 0, ""},
        SysCase{"CrlfAndNoFinalNewline", "majorversion=7\r\nminorversion=2\r\nbuildphase=1\r\nbuildnumber=69057", kKestinfo,
                0, 0, ""},
        SysCase{"NoProductVersion", SysVersion("7", "2", "69057", ""), kKestinfo, 0, 0, ""},
        SysCase{"UniqueMissing", SysVersion("7", "2", "69057"), "os_name=TARN\n", -1, 8,
                "fail to read company in /tmp/sysroot/etc.defaults/kestinfo.conf"},
        SysCase{"UniqueTooLong", SysVersion("7", "2", "69057"), "unique=" + kLong + "\n", -1, 8, "fail to read company"},
        SysCase{"EmptyVersion", "", kKestinfo, -1, 6, "fail to read major version in /tmp/sysroot/etc.defaults/VERSION"},
        SysCase{"MajorTooLong", SysVersion("12345", "2", "69057"), kKestinfo, -1, 6, "fail to read major version"},
        SysCase{"MinorEmpty", SysVersion("7", "", "69057"), kKestinfo, -1, 6, "fail to read minor version in"},
        SysCase{"NoBuildPhase", "majorversion=7\nminorversion=2\nbuildnumber=69057\n", kKestinfo, -1, 6,
                "fail to read buildphase in"},
        SysCase{"NoBuildNumber", "majorversion=7\nminorversion=2\nbuildphase=1\n", kKestinfo, -1, 6,
                "fail to read buildnumber in /tmp/sysroot/etc.defaults/VERSION"},
        SysCase{"BuildNumberTooLong", SysVersion("7", "2", kLong), kKestinfo, -1, 6, "fail to read buildnumber in"},
        SysCase{"BuildNotANumber", SysVersion("7", "2", "abc"), kKestinfo, -1, 6,
                "bad buildnumber or version of system in [/tmp/sysroot]: abc, 7, 2"},
        SysCase{"MajorZero", SysVersion("0", "99", "69057"), kKestinfo, -1, 6,
                "bad buildnumber or version of system in [/tmp/sysroot]: 69057, 0, 99"},
        // Valid for the reader; the check refuses it.
        SysCase{"CombinedVersion100", SysVersion("1", "0", "69057"), kKestinfo, 0, 0, ""}),
    [](const auto &p) { return std::string(p.param.name); });

// "unique=x" has no os_name, so the reader falls back to TARN. Minor 123 adds 123 % 100 = 23,
// giving 623. The product "7.2" is SysVersion's default argument and so comes from the file.
TEST(SysInfo, OsNameDefaultsAndCombinedVersionTakesMinorModulo100) {
    InstallSystem("/tmp/sysroot", SysVersion("6", "123", "25000"), "unique=x\n");
    SystemVersionInfo info;
    int error = 0;
    ASSERT_EQ(UPDTGetSysInfo("/tmp/sysroot", &info, &error), 0);
    EXPECT_STREQ(info.os_name, "TARN");
    EXPECT_EQ(info.combined, 623);
    EXPECT_STREQ(info.product_version, "7.2");
}

struct PatchCase {
    const char *name;
    std::string version;  // "<dir>", "<fifo>", "<none>" or the file's text
    int rc, error;
    std::string log;
};

class PatchInfoRead : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchInfoRead, ReturnsItsCodeAndMessage) {
    const auto &c = GetParam();
    // Creates a fresh folder; the empty VERSION it writes is removed next so that each branch
    // starts with no file.
    InstallPackage("");
    const std::string file = std::string(kPackage) + "/VERSION";
    fs::remove(file);
    // "<unreadable>" writes a valid record and then sets mode 0200, so the file has content but
    // its owner has no read permission.
    if (c.version == "<dir>")
        fs::create_directory(file);
    else if (c.version == "<fifo>")
        mkfifo(file.c_str(), 0644);
    else if (c.version == "<unreadable>")
        WriteFile(file, PatchVersion("7", "70000")), chmod(file.c_str(), 0200);
    else if (c.version != "<none>")
        WriteFile(file, c.version);
    PatchVersionInfo info;
    int error = 0;
    EXPECT_EQ(UPDTGetPatchInfo(kPackage, &info, &error), c.rc);
    if (c.rc != 0) {
        EXPECT_EQ(error, c.error);
    }
    if (!c.log.empty()) {
        EXPECT_NE(WaitForLog(c.log), "") << c.log;
    }
}

// Deletes the first "key=" line through its newline. For extractsize the first match is its own
// line, because in PatchVersion it comes before packageextractsize and the other size keys. The
// key must be present: with npos, erase throws std::out_of_range.
std::string Without(std::string text, const std::string &key) {
    size_t at = text.find(key + "=");
    return text.erase(at, text.find('\n', at) - at + 1);
}

// A missing, empty or unreadable file and any missing or overlong field give error 7. A missing or
// overlong unique gives 9 with no log line checked. Build 0 is refused.
INSTANTIATE_TEST_SUITE_P(
    Records, PatchInfoRead,
    ::testing::Values(
        PatchCase{"Valid", PatchVersion("7", "70000"), 0, 0, ""},
        PatchCase{"Missing", "<none>", -1, 7, "the file [/tmp/pkg/VERSION]"},
        PatchCase{"Empty", "", -1, 7, "the file [/tmp/pkg/VERSION]"},
        PatchCase{"Directory", "<dir>", -1, 7, "the file [/tmp/pkg/VERSION]"},
        PatchCase{"Fifo", "<fifo>", -1, 7, "the file [/tmp/pkg/VERSION]"},
        PatchCase{"NotOwnerReadable", "<unreadable>", -1, 7, "the file [/tmp/pkg/VERSION]"},
        PatchCase{"NoUnique", Without(PatchVersion("7", "70000"), "unique"), -1, 9, ""},
        PatchCase{"NoMajor", Without(PatchVersion("7", "70000"), "majorversion"), -1, 7, "Fail to read new major version"},
        PatchCase{"NoMinor", Without(PatchVersion("7", "70000"), "minorversion"), -1, 7, "Fail to read new minor version"},
        PatchCase{"NoPhase", Without(PatchVersion("7", "70000"), "buildphase"), -1, 7, "Fail to read new build phase"},
        PatchCase{"NoBuild", Without(PatchVersion("7", "70000"), "buildnumber"), -1, 7, "Fail to read new build number"},
        PatchCase{"NoExtractSize", Without(PatchVersion("7", "70000"), "extractsize"), -1, 7, "Fail to get patch size"},
        PatchCase{"NoPackageSize", Without(PatchVersion("7", "70000"), "packageextractsize"), -1, 7,
                  "Fail to get package size"},
        PatchCase{"NoIndexdbSize", Without(PatchVersion("7", "70000"), "indexdbextractsize"), -1, 7,
                  "Fail to get indexdb size"},
        PatchCase{"NoHdpackSize", Without(PatchVersion("7", "70000"), "kesthdpackimgextractsize"), -1, 7,
                  "Fail to get kesthdpack size"},
        PatchCase{"SizeTooLong", Without(PatchVersion("7", "70000"), "extractsize") + "extractsize=" + kLong + "\n", -1, 7,
                  "Fail to get patch size"},
        PatchCase{"UniqueTooLong", "unique=" + kLong + "\n" + Without(PatchVersion("7", "70000"), "unique"), -1, 9, ""},
        PatchCase{"BuildZero", PatchVersion("7", "0"), -1, 7, "bad buildnumber or version of patch in [/tmp/pkg]: 0, 7, 2"},
        PatchCase{"CombinedVersion100", PatchVersion("1", "70000"), 0, 0, ""}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(PatchInfo, ReadsSizesAsSixtyFourBitNumbers) {
    // 17179869184 is 2^34, which does not fit in 32 bits. It is also written with a CRLF ending.
    InstallPackage(Without(PatchVersion("7", "70000"), "extractsize") + "extractsize=\"17179869184\"\r\n");
    PatchVersionInfo info;
    int error = 0;
    ASSERT_EQ(UPDTGetPatchInfo(kPackage, &info, &error), 0);
    EXPECT_EQ(info.extract_size, 17179869184ull);
    EXPECT_EQ(info.package_extract_size, 2048u);
    EXPECT_EQ(info.indexdb_extract_size, 1024u);
    EXPECT_EQ(info.kesthdpackimg_extract_size, 512u);
    EXPECT_EQ(info.combined, 702);
    EXPECT_EQ(info.build_number, 70000);
    EXPECT_STREQ(info.product_version, "7.3");
}

struct CheckCase {
    const char *name;
    std::string root;  // where the installed system is: "/" or the mounted system partition
    std::string sys_version;
    std::string patch_version;
    int network_install, same_build;
    int rc, error;
    std::string log;      // a syslog line
    std::string message;  // /tmp/update.message afterwards; empty: none
    std::string update_log;  // last update-log message; empty: nothing appended
};

class VersionCheck : public ::testing::TestWithParam<CheckCase> {
protected:
    // Mounted once for the whole suite, because rows whose root is /tmpRoot write the installed
    // records there.
    static void SetUpTestSuite() { ASSERT_EQ(UPDTMountRoot("/dev/sda1"), 0); }
    static void TearDownTestSuite() { UPDTUnmount("/tmpRoot"); }
};

// Drops the trailing newline and returns the text after the last tab; an empty or missing log
// gives "".
std::string LastUpdateLogMessage() {
    std::string text = ReadFile(UPDT_UPDATE_LOG);
    if (text.empty()) return "";
    text.pop_back();
    return text.substr(text.rfind('\t') + 1);
}

TEST_P(VersionCheck, AdmitsOrRefuses) {
    const auto &c = GetParam();
    InstallSystem(c.root, c.sys_version, kKestinfo);
    InstallPackage(c.patch_version);
    fs::remove(UPDT_MESSAGE_FILE);
    fs::remove(UPDT_UPDATE_LOG);
    SystemVersionInfo sys;
    PatchVersionInfo patch;
    int error = 0;
    ASSERT_EQ(UPDTGetSysInfo(c.root.c_str(), &sys, &error), 0);
    ASSERT_EQ(UPDTGetPatchInfo(kPackage, &patch, &error), 0);
    EXPECT_EQ(UPDTCheckVersion(&sys, &patch, c.network_install, c.same_build, &error), c.rc);
    if (c.rc != 0) {
        EXPECT_EQ(error, c.error);
    }
    EXPECT_NE(WaitForLog(c.log), "") << c.log;
    // When written, the message file holds a single extramsg="..." line.
    EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE), c.message.empty() ? "" : "extramsg=\"" + c.message + "\"\n");
    EXPECT_EQ(LastUpdateLogMessage(), c.update_log);
}

const std::string kSys69057 = SysVersion("7", "2", "69057");

// A build older than the installed one is refused with 10 even when same builds are allowed. The
// upgrade-log line uses the product version, or major.minor.phase when productversion is missing,
// as in 7.2.1.69057. Build 7320 and build 5564 systems get a code 20 message naming the step
// release for their combined version: 200 gives 2.1, 402 gives 4.3, 499 gives 5.0, 502 gives
// 5.2-5565 and 600 gives 6.0-7321. The network install of 6.0 build 7320 passes.
INSTANTIATE_TEST_SUITE_P(
    Decisions, VersionCheck,
    ::testing::Values(
        CheckCase{"NewerBuild", "/", kSys69057, PatchVersion("7", "70000"), 0, 0, 0, 0,
                  "orgBuildNumber = 69057, newBuildNumber=70000", "",
                  "Upgrade from version 7.2.69057 to version 7.3.70000"},
        CheckCase{"NewerBuildOnMountedDisk", "/tmpRoot", kSys69057, PatchVersion("7", "70000"), 1, 1, 0, 0,
                  "orgBuildNumber = 69057, newBuildNumber=70000", "",
                  "Upgrade from version 7.2.69057 to version 7.3.70000"},
        CheckCase{"NoProductVersionNumericLine", "/", SysVersion("7", "2", "69057", ""), PatchVersion("7", "70000"), 0, 0,
                  0, 0, "orgBuildNumber", "", "Upgrade from version 7.2.1.69057 to version 7.3.70000"},
        CheckCase{"SameBuildRunning", "/", kSys69057, PatchVersion("7", "69057"), 0, 0, -1, 10,
                  "orgBuildNumber = 69057, newBuildNumber=69057", "", ""},
        CheckCase{"SameBuildAllowed", "/", kSys69057, PatchVersion("7", "69057"), 0, 1, 0, 0, "orgBuildNumber", "",
                  "Upgrade from version 7.2.69057 to version 7.3.69057"},
        CheckCase{"SameBuildNetworkInstall", "/tmpRoot", kSys69057, PatchVersion("7", "69057"), 1, 0, 0, 0,
                  "orgBuildNumber", "", "Upgrade from version 7.2.69057 to version 7.3.69057"},
        CheckCase{"OlderBuildEvenWhenAllowed", "/", kSys69057, PatchVersion("7", "69056"), 1, 1, -1, 10,
                  "orgBuildNumber = 69057, newBuildNumber=69056", "", ""},
        CheckCase{"MajorOneRefused", "/", SysVersion("1", "0", "69057"), PatchVersion("7", "70000"), 0, 0, -1, 13,
                  "orgMajorVersion=1, patch version: 7", "", ""},
        CheckCase{"PatchMajorOneRefused", "/", kSys69057, PatchVersion("1", "70000"), 0, 0, -1, 13,
                  "orgMajorVersion=7, patch version: 1", "", ""},
        CheckCase{"Build7320Is21", "/", SysVersion("2", "0", "7320"), PatchVersion("7", "70000"), 0, 0, -1, 20,
                  "orgTARNVersion=200", "Please upgrade to TARN 2.1 first.", ""},
        CheckCase{"Build7320Is43", "/", SysVersion("4", "2", "7320"), PatchVersion("7", "70000"), 0, 0, -1, 20,
                  "orgTARNVersion=402", "Please upgrade to TARN 4.3 first.", ""},
        CheckCase{"Build7320Is50", "/", SysVersion("4", "99", "7320"), PatchVersion("7", "70000"), 0, 0, -1, 20,
                  "orgTARNVersion=499", "Please upgrade to TARN 5.0 first.", ""},
        CheckCase{"Build5564Is52", "/", SysVersion("5", "2", "5564"), PatchVersion("7", "70000"), 0, 0, -1, 20,
                  "orgTARNVersion=502", "Please upgrade to TARN 5.2-5565 first.", ""},
        CheckCase{"Build7320Is60", "/", SysVersion("6", "0", "7320"), PatchVersion("7", "70000"), 0, 0, -1, 20,
                  "orgTARNVersion=600", "Please upgrade to TARN 6.0-7321 first.", ""},
        CheckCase{"Build7320NetworkInstallPasses", "/tmpRoot", SysVersion("6", "0", "7320"), PatchVersion("7", "70000"), 1,
                  0, 0, 0, "orgBuildNumber = 7320, newBuildNumber=70000", "",
                  "Upgrade from version 7.2.7320 to version 7.3.70000"},
        CheckCase{"Build7321Running", "/", SysVersion("6", "0", "7321"), PatchVersion("7", "70000"), 0, 0, 0, 0,
                  "orgBuildNumber = 7321", "", "Upgrade from version 7.2.7321 to version 7.3.70000"}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
