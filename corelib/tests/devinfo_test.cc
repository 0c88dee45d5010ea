// Model capabilities and device identity, from the testbed's
// kestinfo.conf, its /tmp markers and its kernel files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "kest/devinfo.h"
#include "testbed_support.h"

namespace fs = std::filesystem;
using kest::testbed::ReadFile;
using kest::testbed::WriteFile;

namespace {

// Each query in a fresh process: the answers are cached per process.
int InChild(const std::function<int()> &query) {
    // The child's exit status carries the query's answer, so only its low eight bits come back: an
    // answer of 9 reads as 9, but -1 would read as 255.
    pid_t pid = fork();
    if (pid == 0) _exit(query());
    int status;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
}

// Rewrites the defaults file without any line that begins with `key=`, then appends `key=value`;
// an empty value leaves the key out altogether.
void SetDefaults(const std::string &key, const std::string &value) {
    std::string text = ReadFile("/etc.defaults/kestinfo.conf"), out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) != 0) out += line + "\n";
    if (!value.empty()) out += key + "=" + value + "\n";
    WriteFile("/etc.defaults/kestinfo.conf", out);
}

TEST(Capabilities, RaidAndOtherKeys) {
    const struct {
        const char *value;
        int supported;
    } cases[] = {{"\"yes\"", 1}, {"YES", 1}, {"yes   ", 1}, {"\"no\"", 0}, {"yesss", 0}, {"", 0}};
    // Quotes, upper case and trailing blanks still read as yes for supportraid, while "yesss" and
    // an empty value do not; the system device follows the same answer, and 9 makes any third path
    // fail both expectations.
    for (const auto &c : cases) {
        SetDefaults("supportraid", c.value);
        EXPECT_EQ(InChild([] { return XLIBCSupportRAID(); }), c.supported) << c.value;
        EXPECT_EQ(InChild([] {
                      char dev[32];
                      XLIBCDiskSysDevicePathGet(dev, sizeof dev);
                      return std::string(dev) == "/dev/md0" ? 1 : std::string(dev) == "/dev/sda1" ? 0 : 9;
                  }),
                  c.supported);
    }
    SetDefaults("supportraid", "\"no\"");
    SetDefaults("ali_tarn", "YES");
    EXPECT_EQ(InChild([] { return XLIBCIsAliTARN(); }), 0);  // exactly "yes"
    SetDefaults("ali_tarn", "yes");
    EXPECT_EQ(InChild([] { return XLIBCIsAliTARN(); }), 1);
    SetDefaults("ali_tarn", "no");
    // Unlike ali_tarn, minidock takes "Yes" in mixed case.
    SetDefaults("minidock", "Yes");
    EXPECT_EQ(InChild([] { return XLIBCIsMinidock(); }), 1);
    // These run in this process, so a null argument is expected to fail with 0 or -1 without
    // filling any cache.
    EXPECT_EQ(XLIBCSupportGet(nullptr), 0);
    EXPECT_EQ(XLIBCDiskSysDevicePathGet(nullptr, 4), -1);
}

TEST(Capabilities, DualHeadMarkers) {
    unlink("/tmp/.dualhead");
    unlink("/tmp/.not.dualhead");
    SetDefaults("support_dual_head", "yes");
    EXPECT_EQ(InChild([] { return XLIBCSupportDualHead(); }), 1);
    EXPECT_TRUE(fs::exists("/tmp/.dualhead"));
    // With the key gone, only the marker left by the earlier yes can give the answer 1.
    SetDefaults("support_dual_head", "");
    EXPECT_EQ(InChild([] { return XLIBCSupportDualHead(); }), 1);  // the marker answers
    unlink("/tmp/.dualhead");
    EXPECT_EQ(InChild([] { return XLIBCSupportDualHead(); }), 0);
    EXPECT_TRUE(fs::exists("/tmp/.not.dualhead"));
    SetDefaults("support_dual_head", "no");

    unlink("/tmp/.systemdr.running");
    unlink("/tmp/.systemdr.not.running");
    // Called here in this process, not in a child: after a first answer of 0, a newly planted
    // running marker is still expected to give 1.
    EXPECT_EQ(XLIBCSystemDRRunning(), 0);
    EXPECT_TRUE(fs::exists("/tmp/.systemdr.not.running"));
    unlink("/tmp/.systemdr.not.running");
    WriteFile("/tmp/.systemdr.running", "");
    EXPECT_EQ(XLIBCSystemDRRunning(), 1);
    unlink("/tmp/.systemdr.running");
}

TEST(Capabilities, HardwareVersion) {
    char buf[64];
    ASSERT_EQ(XLIBCHwVersionGet(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "KS-2100");  // the fixture's "KS-2100-j2" cut before "-j"
    WriteFile("/proc/sys/kernel/kest_hw_version", "KS-3000\n");
    ASSERT_EQ(XLIBCHwVersionGet(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "KS-3000\n");  // no "-j": the newline stays
    // Puts back the fixture's version so that later tests read "KS-2100" again.
    WriteFile("/proc/sys/kernel/kest_hw_version", "KS-2100-j2\n");
    EXPECT_EQ(XLIBCHwVersionGet(nullptr, 4), -1);
}

}  // namespace
