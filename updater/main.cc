// updater: the system update program, started by the update service from
// inside an unpacked update package.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "internal/log.h"
#include "kest/devinfo.h"
#include "kest/progress.h"
#include "kest/shell.h"

namespace {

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
    printf("TARN system updater\n");
    for (const char *line : kUsage) printf("%s\n", line);
    return 0;
}

int BadOption(int option) {
    UPDT_ERR("updater: invalid option [%c]", option);
    UPDTWriteProgress('A', -21);
    return 255;
}

}  // namespace

int main(int argc, char **argv) {
    openlog("updater", LOG_PID, LOG_USER);
    XLIBCSupportGet("support_emmc_boot");
    UPDT_ERR("Start of the updater...");
    UPDTWriteUpdateLog("Start of the update...");

    int option;
    while ((option = getopt(argc, argv, "hgxspv:ir:d:a:f:b:k:l:")) != -1) {
        switch (option) {
        case 'h':
            return Usage();
        case 'k':
            if (strcmp(optarg, "pre") != 0 && strcmp(optarg, "post") != 0) {
                UPDT_ERR("updater: invalid option for -k [pre/post]");
                UPDTWriteProgress('A', -21);
                return 255;
            }
            break;
        case '?':
            return BadOption(optopt);
        default:
            break;
        }
    }
    UPDTDetectNetworkInstall();
    // The run modes and the full update come with the update sequence.
    fprintf(stderr, "updater: this build does not run updates yet\n");
    return 255;
}
