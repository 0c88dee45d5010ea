/*
 * Admission by space and the pre-update check.
 *
 * Conventions as in kest/progress.h. Sizes are in KiB. CheckPackageSize
 * changes nothing on the system: it writes only the "extramsg" hint and,
 * in network install, mounts the system disk at /tmpRoot for the time of
 * the call. CheckPackageSizeFullVolume reports through
 * "/tmp/customized_reason" (can_continue, reason, leading_note).
 */
#ifndef KEST_UPDATER_CAPACITY_H
#define KEST_UPDATER_CAPACITY_H

#include <kest/version.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_REASON_FILE "/tmp/customized_reason"

enum {
    UPDT_ERR_MOUNT_ROOT = 5,
    UPDT_ERR_UNIQUE_DIFFERS = 12,
    UPDT_ERR_NO_SPACE = 16,
    UPDT_ERR_PRECHECK = 62
};

/*
 * Size in 512-byte sectors of partition `number` of `disk` ("/dev/sda" or
 * "sda"), as the partition tool lists it; *start and *type (hex) are
 * set. -1 on bad arguments or an answer that is not a partition line.
 */
long long RCPartitionConfigs(int number, const char *disk, long long *start, int *type);

/*
 * The admission check of a normal update: package VERSION of the update
 * directory into *patch, system-partition room for its system archive,
 * the version check, the same model identity, and on old systems room
 * on an internal volume for the package archives. 0 or an error code
 * (5, 12, 16, or a version code of kest/version.h).
 */
int CheckPackageSize(int network_install, PatchVersionInfo *patch);

/*
 * The pre-update check of option -p, with the localised strings under the
 * recorded program path: 0 when there is nothing to report, else 62 with
 * the reason file saying whether the update may continue.
 */
int CheckPackageSizeFullVolume(void);

#ifdef __cplusplus
}
#endif

#endif
