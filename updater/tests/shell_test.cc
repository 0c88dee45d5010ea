// Shell commands, the system-partition mount and the unmount forms.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "kest/shell.h"
#include "testbed_support.h"

namespace fs = std::filesystem;
using kest::testbed::ReadFile;
using kest::testbed::WaitForLog;

namespace {

int RootMounts() {
    int n = 0;
    std::string mounts = ReadFile("/proc/mounts");
    for (size_t at = 0; (at = mounts.find(" /tmpRoot ", at)) != std::string::npos; ++at) ++n;
    return n;
}

// UPDTExecute folds every outcome to 0 or -1 and logs the shell's status on failure. A null
// command gives -1 without running anything.
TEST(Execute, OnlyExitStatusZeroSucceeds) {
    EXPECT_EQ(UPDTExecute("true"), 0);
    EXPECT_EQ(UPDTExecute("exit 3"), -1);
    // WaitForLog returns an empty string when the line never appears, so EXPECT_NE against ""
    // asserts that the message was logged.
    EXPECT_NE(WaitForLog("failed to execute cmd=[exit 3], ret = 3"), "");
    EXPECT_EQ(UPDTExecute(nullptr), -1);
    // Regression: the wait status shifted right by 8 made a killed command a success.
    EXPECT_EQ(UPDTExecute("kill -9 $$"), -1);
    // 137 is 128 plus signal 9. The logged status therefore reflects the killed shell rather than
    // a clean exit.
    EXPECT_NE(WaitForLog("failed to execute cmd=[kill -9 $$], ret = 137"), "");
    // UPDTExecuteStatus passes the exit code through (7 here) instead of folding it to -1.
    EXPECT_EQ(UPDTExecuteStatus("exit 7"), 7);
}

// The mount-and-unmount cycle runs in both modes because UPDTUnmount picks a different umount form
// per mode. SCOPED_TRACE tags each failure with the mode.
TEST(MountRoot, MountsOnceAndUnmountsInBothModes) {
    for (int network_install : {0, 1}) {
        SCOPED_TRACE(network_install);
        UPDTSetNetworkInstall(network_install);
        ASSERT_EQ(UPDTMountRoot("/dev/sda1"), 0);
        EXPECT_TRUE(fs::exists("/tmpRoot/etc.defaults/VERSION"));
        // A second mount of the same device returns 0 and logs "already mounted" rather than
        // stacking a mount. RootMounts staying at 1 proves no second entry appeared.
        EXPECT_EQ(UPDTMountRoot("/dev/sda1"), 0);
        EXPECT_NE(WaitForLog("already mounted. dev=/dev/sda1, path=/tmpRoot"), "");
        EXPECT_EQ(RootMounts(), 1);
        EXPECT_EQ(UPDTUnmount("/tmpRoot"), 0);
        EXPECT_EQ(RootMounts(), 0);
    }
    // The network-install flag is process-wide state, so it is reset here for the tests that
    // follow.
    UPDTSetNetworkInstall(0);
}

// Unmounting a path that is not mounted must fail in both modes. The logged command shows -R on a
// running system and -f during network install.
TEST(Unmount, UsesRecursiveFormOnARunningSystemAndForcedInNetworkInstall) {
    UPDTSetNetworkInstall(0);
    EXPECT_NE(UPDTUnmount("/tmp/not-mounted"), 0);
    EXPECT_NE(WaitForLog("cmd=[/bin/umount -R /tmp/not-mounted]"), "");
    UPDTSetNetworkInstall(1);
    EXPECT_NE(UPDTUnmount("/tmp/not-mounted"), 0);
    EXPECT_NE(WaitForLog("cmd=[/bin/umount -f /tmp/not-mounted]"), "");
    UPDTSetNetworkInstall(0);
}

// A regular file occupying /tmpRoot makes the directory step fail, and that failure surfaces as 1.
TEST(MountRoot, FailuresReturnTheCommandsStatus) {
    fs::remove_all("/tmpRoot");
    {
        // The inner block closes the stream, so the file exists on disk before UPDTMountRoot runs.
        std::ofstream("/tmpRoot") << "not a folder";
    }
    EXPECT_EQ(UPDTMountRoot("/dev/sda1"), 1);
    EXPECT_NE(WaitForLog("fail to make directory :/tmpRoot"), "");
    fs::remove("/tmpRoot");

    EXPECT_EQ(UPDTMountRoot("/dev/no-such-disk"), 32);  // mount(8): mount failure
    EXPECT_NE(WaitForLog("mount root partition failed. devPath=/dev/no-such-disk, path=/tmpRoot"), "");
    // A failed mount leaves no /tmpRoot entry behind.
    EXPECT_EQ(RootMounts(), 0);
}

// UPDTDetectNetworkInstall both returns the mode and stores it, which is why UPDTIsNetworkInstall
// agrees right after each call.
TEST(NetworkInstall, DetectedFromTheInstallersAbsentInitrd) {
    fs::remove_all("/initrd");
    EXPECT_EQ(UPDTDetectNetworkInstall(), 1);
    EXPECT_EQ(UPDTIsNetworkInstall(), 1);
    fs::create_directory("/initrd");
    EXPECT_EQ(UPDTDetectNetworkInstall(), 0);
    EXPECT_EQ(UPDTIsNetworkInstall(), 0);
    fs::remove("/initrd");
}

// Parameterised on the word to quote. Each string listed in INSTANTIATE_TEST_SUITE_P becomes its
// own case.
class ShellQuote : public ::testing::TestWithParam<std::string> {};

// Whatever the word holds, the shell gives it back unchanged and runs nothing.
TEST_P(ShellQuote, TheShellSeesOneLiteralWord) {
    // The marker is removed first, so its absence afterwards shows that no command embedded in the
    // word ran.
    fs::remove("/tmp/owned");
    char quoted[512];
    ASSERT_GT(UPDTShellQuote(GetParam().c_str(), quoted, sizeof quoted), 0);
    // printf '%s|' prints each argument followed by "|". A word split in two would print two bars,
    // and a dropped empty word would print nothing, so only one intact argument yields word + "|".
    auto r = kest::testbed::RunShell(std::string("printf '%s|' ") + quoted);
    EXPECT_EQ(r.output, GetParam() + "|");
    EXPECT_FALSE(fs::exists("/tmp/owned"));
}

// The words cover the empty string, blanks, both command-substitution forms, embedded single and
// double quotes, a variable, a glob, a tab, a newline and a run of quotes.
INSTANTIATE_TEST_SUITE_P(Words, ShellQuote,
                         ::testing::Values("/volume1/@tmp", "", "a b", "$(touch /tmp/owned)", "`touch /tmp/owned`",
                                           "it's", "x;touch /tmp/owned", "\"q\"$HOME", "*", "tab\there",
                                           "new\nline", "'''"));

// "/volume1" needs no quoting and comes back as its 8 characters. "a b" is wrapped to the 5
// characters 'a b'. A 27-character path cannot fit in 16 bytes, so the call returns -1 and leaves
// an empty string.
TEST(ShellQuote, PlainWordsStayAsTheyAreAndShortBuffersFail) {
    char out[16];
    EXPECT_EQ(UPDTShellQuote("/volume1", out, sizeof out), 8);
    EXPECT_STREQ(out, "/volume1");
    EXPECT_EQ(UPDTShellQuote("a b", out, sizeof out), 5);
    EXPECT_STREQ(out, "'a b'");
    EXPECT_EQ(UPDTShellQuote("/a/path/longer/than/sixteen", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
}

}  // namespace
