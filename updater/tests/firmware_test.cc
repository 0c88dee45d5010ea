// The BIOS step with the flash-tool and module-loader stand-ins, and the
// factory step's release of the boot-device lock.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <filesystem>

#include "kest/bootdev.h"
#include "kest/error.h"
#include "kest/firmware.h"
#include "testbed_support.h"

namespace fs = std::filesystem;
using kest::testbed::JournalLines;
using kest::testbed::ReadFile;
using kest::testbed::SetScenario;
using kest::testbed::WaitForLog;
using kest::testbed::WriteFile;

namespace {

// Firmware folder and working directory of each BIOS case; it is rebuilt per case from
// Case::files.
const std::string kFirmware = "/tmp/firmware";
const std::string kModule = "/lib/modules/phy_alloc_0815_x64.ko";
// /sbin is resolved through any symbolic link with fs::canonical, and the expected journal lines
// use the resolved path.
const std::string kInsmod = fs::canonical("/sbin").string() + "/insmod " + kModule;
const std::string kRmmod = fs::canonical("/sbin").string() + "/rmmod phy_alloc";
// The flash tool's command line as journaled: image bios.ROM and the flags the step passes.
const std::string kFlash = kFirmware + "/H2OFFT-Lx64 bios.ROM -BIOS -ALL -N";

// semget with no flags only looks the set up and never creates it, so -1 means no set exists.
// Otherwise the first semaphore's value is read: 1 free, 0 held.
int BootSemaphoreValue() {
    int id = semget(0x91491045, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

struct Case {
    const char *name;
    // Names of files to create in the firmware folder. The flash tool is copied in as a real
    // program; each other file just holds its own name.
    std::vector<std::string> files;  // of the firmware folder
    std::string flash_rules;
    int result;
    std::vector<std::string> journal;
    std::string log = {};
};

class BiosStep : public ::testing::TestWithParam<Case> {};

TEST_P(BiosStep, FlashesOrSkips) {
    const Case &c = GetParam();
    fs::remove_all(kFirmware);
    fs::create_directories(kFirmware);
    for (const auto &f : c.files) {
        if (f == "H2OFFT-Lx64")
            fs::copy_file("/usr/lib/kest-platform/H2OFFT-Lx64", kFirmware + "/" + f);
        else
            WriteFile(kFirmware + "/" + f, f);
    }
    fs::create_directories("/lib/modules");
    WriteFile(kModule, "module");
    fs::remove_all(kest::testbed::kScenarioDir);
    fs::create_directories(kest::testbed::kScenarioDir);
    if (!c.flash_rules.empty()) SetScenario("H2OFFT-Lx64", c.flash_rules);
    kest::testbed::ClearJournal();
    // The step runs the tool from the current directory (the failure log names it with ./), so the
    // test moves into the firmware folder.
    ASSERT_EQ(chdir(kFirmware.c_str()), 0);
    // The library error is cleared so that ToolFails sees only the error set by this call.
    XLIBCErrSetEx(0, nullptr, 0);

    EXPECT_EQ(UPDTUpgradeBios(), c.result);
    // The test returns to / before any expectation, so later tests do not start inside a folder
    // the next case deletes.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(JournalLines(), c.journal);
    if (!c.log.empty()) {
        EXPECT_NE(WaitForLog(c.log), "") << c.log;
    }
    // Only a failing tool must record ERR_ABNORMAL_EXIT.
    if (c.name == std::string("ToolFails")) {
        EXPECT_EQ(XLIBCErrGet(), ERR_ABNORMAL_EXIT);
    }
    // The EFI partition and the lock are given back on every path.
    EXPECT_EQ(ReadFile("/proc/mounts").find(" /boot/efi "), std::string::npos);
    // Either no semaphore exists or it is back at 1, so the BIOS step never leaves the boot lock
    // held.
    EXPECT_EQ(BootSemaphoreValue() == -1 || BootSemaphoreValue() == 1, true) << BootSemaphoreValue();
}

const std::vector<std::string> kAll = {"bios.ROM", "platform.ini", "H2OFFT-Lx64"};

// The module is unloaded on every path, even when no image or no platform.ini is present. Tool
// exits 0 and 4 count as success; exit 1 returns -1 and is logged with its code.
INSTANTIATE_TEST_SUITE_P(
    Bios, BiosStep,
    ::testing::Values(
        Case{"NoImageStillUnloads", {}, "", 0, {kRmmod}, "No image provided, skip BIOS updating."},
        Case{"NoPlatformIni", {"bios.ROM", "H2OFFT-Lx64"}, "", -1, {kRmmod},
             "Bios upgrade needed file not exist, skip BIOS updating"},
        Case{"ToolSucceeds", kAll, "*|0|0|", 0, {kInsmod, kFlash, kRmmod}},
        Case{"ToolExit4IsSuccess", kAll, "*|4|0|", 0, {kInsmod, kFlash, kRmmod}},
        Case{"ToolFails", kAll, "*|1|0|", -1, {kInsmod, kFlash, kRmmod},
             "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 1"}),
    [](const auto &p) { return std::string(p.param.name); });

// When the module loader fails, -1 is returned and the flash tool never runs, but the module is
// still unloaded.
TEST(BiosStep, ModuleThatWillNotLoadStopsBeforeTheTool) {
    fs::remove_all(kFirmware);
    fs::create_directories(kFirmware);
    for (const char *f : {"bios.ROM", "platform.ini"}) WriteFile(kFirmware + "/" + f, f);
    fs::copy_file("/usr/lib/kest-platform/H2OFFT-Lx64", kFirmware + "/H2OFFT-Lx64");
    fs::create_directories("/lib/modules");
    WriteFile(kModule, "module");
    SetScenario("insmod", "*|1|0|");
    kest::testbed::ClearJournal();
    ASSERT_EQ(chdir(kFirmware.c_str()), 0);
    EXPECT_EQ(UPDTUpgradeBios(), -1);
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(JournalLines(), (std::vector<std::string>{kInsmod, kRmmod}));
    EXPECT_NE(WaitForLog("insert module failed!"), "");
    // The insmod rule is removed so that later tests, which do not reset the scenario folder, load
    // modules normally.
    fs::remove(std::string(kest::testbed::kScenarioDir) + "/insmod");
}

// Regression: the factory step released a lock the flash update had
// already given back, raising the semaphore to 2: two programs could then
// write the boot partitions at once.
TEST(FactoryStep, DoesNotReleaseALockItDoesNotHold) {
    // Mounting and unmounting the second boot partition takes and gives back the lock, leaving the
    // semaphore at 1.
    ASSERT_EQ(KESTBoot2Mount(), 0);
    EXPECT_EQ(KESTBoot2Unmount(), 0);
    ASSERT_EQ(BootSemaphoreValue(), 1);

    int flag = 7;
    // For this model, the factory step clears the flag it is given from 7 to 0 and returns 0.
    EXPECT_EQ(UPDTUpgradeFactory(&flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_NE(WaitForLog("This model KS-2100 needs no factory upgrade"), "");
    EXPECT_EQ(BootSemaphoreValue(), 1);
    // Unlocking a lock nobody holds must keep the value at 1.
    EXPECT_EQ(KESTBootUnlock(), 0);
    EXPECT_EQ(BootSemaphoreValue(), 1);

    // Exactly one taker gets the lock; a second one would wait.
    int id = semget(0x91491045, 1, 0);
    // IPC_NOWAIT makes the second take fail with -1 instead of blocking, which proves the value
    // was exactly 1.
    sembuf take{0, -1, IPC_NOWAIT};
    EXPECT_EQ(semop(id, &take, 1), 0);
    EXPECT_EQ(semop(id, &take, 1), -1);
    sembuf give{0, 1, 0};
    // The lock taken above is given back so the semaphore ends at 1.
    semop(id, &give, 1);
}

TEST(FactoryStep, ReleasesTheFactoryPartitionItHolds) {
    // Mounting the first boot partition holds the lock (value 0). The factory step with flag 1
    // must give back both the lock and the mount at /tmp/bootmnt.
    ASSERT_EQ(KESTBoot1Mount(), 0);
    ASSERT_EQ(BootSemaphoreValue(), 0);
    int flag = 1;
    EXPECT_EQ(UPDTUpgradeFactory(&flag), 0);
    EXPECT_EQ(BootSemaphoreValue(), 1);
    EXPECT_EQ(ReadFile("/proc/mounts").find(" /tmp/bootmnt "), std::string::npos);
}

}  // namespace
