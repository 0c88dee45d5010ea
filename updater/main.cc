// updater: the system update program, started by the update service from
// inside an unpacked update package. One run, one job: the full update, or
// one of the single-purpose modes chosen by the options.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/command_line.h"
#include "internal/log.h"
#include "internal/run_guard.h"
#include "kest/bootimg.h"
#include "kest/capacity.h"
#include "kest/devinfo.h"
#include "kest/firmware.h"
#include "kest/hooks.h"
#include "kest/progress.h"
#include "kest/sequence.h"
#include "kest/settings.h"
#include "kest/shell.h"
#include "kest/version.h"

namespace {

// Run only in network install and only when the script exists; if it fails, the info line is
// simply not logged and the run goes on.
constexpr const char *kNcqScript = "/usr/kest/etc/rc.d/J30DisableNCQ.sh";

const char *const kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to KestUpgrade.tar, default to mv hda1.tgz to KestUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

int Usage() {
    printf("updater: the TARN system update program\n");
    for (const char *line : kUsage) printf("%s\n", line);
    return 0;
}

// Besides the log line, phase A with -21 goes into the progress file so the update service sees
// the failure; the exit status is 255.
int InvalidOption(int option) {
    UPDT_ERR("updater: invalid option [%c]", option);
    UPDTWriteProgress('A', -21);
    return 255;
}

// -f and -b take their folder from the second word of the command line.
bool EnterFirmwareDir(int argc, char **argv) {
    // The folder is always argv[2], and argc < 3 guards that read; the caller turns a failure into
    // exit status 3.
    if (argc < 3 || chdir(argv[2]) != 0) {
        UPDT_ERR("fail to chdir, errno = %d, %s", errno, strerror(errno));
        return false;
    }
    return true;
}

// Mounts the system disk at /tmpRoot and unmounts it on every path, also after a failed mount.
// Returns 5 when the mount fails, the version code of the first failing read or check, or 0. The
// check runs as network install with the same build allowed, so an equal build passes and no
// "extramsg" hint is written.
int DiskVersionCheck(const std::string &dir) {
    char device[32] = {0};
    XLIBCDiskSysDevicePathGet(device, sizeof device);
    if (UPDTMountRoot(device) != 0) {
        UPDT_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        UPDTUnmount(UPDT_ROOT_MOUNT);
        return 5;
    }
    int result = 0;
    SystemVersionInfo sys;
    PatchVersionInfo patch;
    int error = 0;
    if (UPDTGetSysInfo(UPDT_ROOT_MOUNT, &sys, &error) == 0) {  // a blank disk takes any version
        // The patch is read only after the installed version was read, and the version check runs
        // only when the patch read succeeds, so `error` holds the code of the first failure.
        if (UPDTGetPatchInfo(dir.c_str(), &patch, &error) != 0 || UPDTCheckVersion(&sys, &patch, 1, 1, &error) != 0)
            result = error;
    }
    UPDTUnmount(UPDT_ROOT_MOUNT);
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    // Signal defaults are restored before any child is started, so children's exit statuses can be
    // read.
    kest::updater::ResetInheritedSignals();
    openlog("updater", LOG_PID, LOG_USER);
    UPDTSettings *settings = UPDTGetSettings();
    settings->emmc_boot = XLIBCSupportGet("support_emmc_boot");
    UPDT_ERR("Start of the updater...");
    UPDTWriteUpdateLog("Start of the update...");
    // The defaults are set before parsing so that -v and the language option can override them.
    UPDTSetTargetVolume("/volume1");
    snprintf(settings->language, sizeof settings->language, "%s", "enu");

    using kest::updater::CommandLine;
    CommandLine flags = kest::updater::ParseCommandLine(argc, argv, settings->emmc_boot != 0);
    if (flags.group_update) settings->group_update = 1;
    // Argument zero is kept as the program path; the full-volume check reads its localised strings
    // under it.
    if (flags.program_path) snprintf(settings->program_path, sizeof settings->program_path, "%s", argv[0]);
    if (flags.target_volume) UPDTSetTargetVolume(flags.target_volume->c_str());
    if (flags.language) snprintf(settings->language, sizeof settings->language, "%s", flags.language->c_str());
    // Every action except kRun returns here, before network install is detected, so -h, -f and -b
    // never run the NCQ script.
    switch (flags.action) {
    case CommandLine::Action::kUsage:
        return Usage();
    case CommandLine::Action::kInvalid:
        return InvalidOption(flags.invalid);
    case CommandLine::Action::kBadHook:
        UPDT_ERR("updater: invalid option for -k [pre/post]");
        UPDTWriteProgress('A', -21);
        return 255;
    case CommandLine::Action::kFactory: {
        if (!EnterFirmwareDir(argc, argv)) return 3;
        int flag = 0;
        // The factory step's result becomes the exit status; `flag` is not read afterwards.
        return UPDTUpgradeFactory(&flag);
    }
    case CommandLine::Action::kBios:
        if (!EnterFirmwareDir(argc, argv)) return 3;
        if (UPDTUpgradeBios() == -1) {
            UPDT_ERR("fail to upgrade BIOS");
            return 21;
        }
        return 0;
    case CommandLine::Action::kRun:
        break;
    }

    const int network_install = UPDTDetectNetworkInstall();
    if (network_install && access(kNcqScript, F_OK) == 0 && UPDTExecute(kNcqScript) == 0) UPDT_INFO("Disable NCQ done");
    if (flags.disk_check) {
        // -d is accepted only in network install; on a running system it ends with 255.
        if (network_install) return DiskVersionCheck(flags.disk_dir);
        UPDT_ERR("Bad parameters: is network install: %d", 0);
        return 255;
    }
    if (flags.recover) {
        std::string patch = flags.recover_root + "/.kest/patch";
        if (KESTBootVerifyPatch(patch.c_str()) == 0) return 0;
        UPDT_ERR("fail to verify recover patch at %s", patch.c_str());
        return 255;
    }
    if (!network_install) {
        // On a running system the full-volume check comes before hooks. In network install both
        // options are passed over and the full update runs.
        if (flags.full_volume) return CheckPackageSizeFullVolume();
        if (flags.hook >= 0) return UPDTRunHooks(flags.hook);
    }
    return UPDTRunFullUpdate(&flags.run, argv[0]);
}
