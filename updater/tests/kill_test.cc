// An update killed with SIGKILL in each phase, and a second run of the same
// package: what the first leaves, and that the second finishes the job.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "kest/bootimg.h"
#include "kest/cksum.h"
#include "update_support.h"

namespace kest::updater::test {
namespace {

using kest::testbed::Eventually;
using kest::testbed::SetScenario;

// Processes whose command line holds `needle`, other than this test.
int ProcessesRunning(const std::string &needle) {
    int n = 0;
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid()) continue;
        std::string cmd = ReadFile(e.path().string() + "/cmdline");
        for (char &c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(needle) != std::string::npos) ++n;
    }
    return n;
}

struct KillCase {
    const char *name;
    std::string package;             // make-update-package options
    std::function<void()> arrange;   // makes the run stop at the right point
    std::function<bool()> reached;   // the point to kill at
    std::function<void()> release;   // undoes `arrange` for the second run
};

class KilledUpdate : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledUpdate, SecondRunFinishesTheUpdate) {
    const KillCase &c = GetParam();
    fs::create_directories("/initrd");
    for (const auto &e : fs::directory_iterator("/volume1")) fs::remove_all(e.path());
    fs::remove_all(testbed::kScenarioDir);
    fs::create_directories(testbed::kScenarioDir);
    testbed::ClearJournal();
    ASSERT_EQ(MakePackage(c.package), 0);
    c.arrange();

    int pid = testbed::Spawn({"/bin/sh", "-c", "cd " + kPackage + " && exec ./updater"});
    ASSERT_TRUE(Eventually(c.reached, std::chrono::seconds(60))) << "the run never reached the point";
    kill(pid, SIGKILL);
    EXPECT_EQ(testbed::WaitExit(pid, std::chrono::seconds(10)), 128 + SIGKILL);
    // What the kill left: the lock is released with the process; no
    // decompression goes on writing.
    EXPECT_TRUE(Eventually([] { return BootSemaphoreValue() != 0; })) << "lock still taken";
    EXPECT_TRUE(Eventually([] { return ProcessesRunning("xz -cd") == 0; }));
    RecordProperty("progress_at_kill", ReadFile("/tmp/update.progress"));

    c.release();
    auto r = RunUpdater("");
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(KESTBoot2Mount(), 0);
    EXPECT_EQ(KESTBootVerifyPatch("/tmp/bootmnt"), 0);
    EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), ReadFile(kPackage + "/zImage"));
    KESTBoot2Unmount();
    EXPECT_FALSE(Mounted("/tmp/bootmnt"));
    EXPECT_FALSE(Mounted("/boot/efi"));
    EXPECT_FALSE(Mounted("/tmpRoot"));
    EXPECT_EQ(BootSemaphoreValue(), 1);
    if (fs::exists("/volume1/KestUpgrade.tar")) {
        EXPECT_EQ(XLIBCCksumCheckDir("/volume1"), 0);
        EXPECT_EQ(RunShell("xz -dc " + kPackage + "/hda1.tgz | cmp - /volume1/KestUpgrade.tar").status, 0)
            << "the staged archive is the package's, whole";
    }
}

void Executable(const std::string &path, const std::string &text) {
    WriteFile(path, text);
    fs::permissions(path, fs::perms(0755));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, KilledUpdate,
    ::testing::Values(
        // Admission: the package's own helper runs (A.5).
        KillCase{"Admission", "",
                 [] { Executable(kPackage + "/updater_manutil", "#!/bin/sh\ntouch /tmp/in-manutil\nexec sleep 60\n"); },
                 [] { return fs::exists("/tmp/in-manutil"); },
                 [] {
                     RunShell("pkill -9 -f 'sleep 60'");
                     fs::remove(kPackage + "/updater_manutil");
                     fs::remove("/tmp/in-manutil");
                 }},
        // Flash update: the BIOS tool runs with the EFI partition mounted (P 80).
        KillCase{"FlashWithEfiMounted", "--bios",
                 [] {
                     fs::create_directories("/lib/modules");
                     WriteFile("/lib/modules/phy_alloc_0815_x64.ko", "module");
                     SetScenario("H2OFFT-Lx64", "*|0|60|");
                 },
                 [] {
                     for (const auto &l : testbed::JournalLines())
                         if (l.find("H2OFFT-Lx64") != std::string::npos) return true;
                     return false;
                 },
                 [] {
                     RunShell("pkill -9 -f H2OFFT-Lx64");
                     SetScenario("H2OFFT-Lx64", "*|0|0|");
                 }},
        // Copy: the system archive is being decompressed (C between 0 and 70).
        KillCase{"CopyWhileDecompressing", "--system-kib 131072", [] {},
                 [] {
                     struct stat st;
                     return stat("/volume1/KestUpgrade.tar", &st) == 0 && st.st_size > (8 << 20);
                 },
                 [] {}}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kest::updater::test
