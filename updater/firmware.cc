/*
 * Flashes the BIOS from files in the current directory. It checks that the image, config, flash
 * tool and kernel module exist, creates /dev/mem, loads the module, mounts the EFI system
 * partition, runs the tool and unmounts. UPDTUpgradeBios unloads the module after every attempt.
 * The factory upgrade only logs the model and unmounts the boot device.
 */
#include "kest/firmware.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/log.h"
#include "kest/bootdev.h"
#include "kest/devinfo.h"
#include "kest/error.h"
#include "kest/proc.h"
#include "kest/shell.h"

namespace {

constexpr const char *kImage = "bios.ROM";
constexpr const char *kConfig = "platform.ini";
constexpr const char *kFlashTool = "H2OFFT-Lx64";
constexpr const char *kModule = "/lib/modules/phy_alloc_0815_x64.ko";
constexpr const char *kModuleName = "phy_alloc";

bool Exists(const char *path) { return access(path, F_OK) == 0; }

int Flash() {
    if (!Exists(kImage)) {
        UPDT_INFO("No image provided, skip BIOS updating. System updating sequence continue...\n");
        // A missing image is a skip rather than a failure, so the update goes on.
        return 0;
    }
    char model[32];
    if (XLIBCHwVersionGet(model, sizeof model) != 0) {
        UPDT_ERR("Failed to get model");
        return -1;
    }
    struct utsname kernel;
    if (uname(&kernel) != 0) {
        UPDT_ERR("fail to get architecture type");
        return -1;
    }
    if (!Exists(kConfig) || !Exists(kFlashTool) || !Exists(kModule)) {
        UPDT_ERR("Bios upgrade needed file not exist, skip BIOS updating");
        return -1;
    }
    // Creates a character device with major 1, minor 1. A node that already exists is accepted.
    if (mknod("/dev/mem", S_IFCHR | 0640, makedev(1, 1)) != 0 && errno != EEXIST) {
        UPDT_ERR("fail to mknod /dev/mem, errno=%d", errno);
        return -1;
    }
    if (XLIBCExec("/sbin/insmod", kModule, nullptr, nullptr, nullptr) != 0) {
        UPDT_ERR("insert module failed!");
        return -1;
    }
    if (KESTBootEfiMount(1) != 0) {
        UPDT_ERR("fail to mount ESP");
        return -1;
    }
    std::string command = std::string("./") + kFlashTool + " " + kImage + " -BIOS -ALL -N";
    int ret = UPDTExecuteStatus(command.c_str());
    int result = 0;
    // Exit status 4 from the flash tool counts as success alongside 0.
    if (ret != 0 && ret != 4) {
        XLIBCErrSetEx(ERR_ABNORMAL_EXIT, "firmware", __LINE__);
        UPDT_ERR("%s failed! %d", command.c_str(), ret);
        result = -1;
    }
    // Runs whether or not the flash succeeded. An unmount failure is only logged and leaves the
    // result unchanged.
    if (KESTBootEfiMount(0) != 0) UPDT_ERR("fail to umount ESP");
    return result;
}

}  // namespace

extern "C" int UPDTUpgradeBios(void) {
    int result = Flash();
    // Runs on every path out of Flash, including those where the module was never inserted.
    XLIBCExec("/sbin/rmmod", kModuleName, nullptr, nullptr, nullptr);
    return result;
}

extern "C" int UPDTUpgradeFactory(int *flag) {
    // Always returns 0, with *flag cleared when given.
    if (flag) *flag = 0;
    char model[32];
    if (XLIBCHwVersionGet(model, sizeof model) == 0)
        UPDT_INFO("This model %s needs no factory upgrade", model);
    else
        UPDT_ERR("Failed to get HW version");
    KESTBoot1Unmount();
    return 0;
}
