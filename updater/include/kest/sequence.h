/*
 * The full update: admission, flash update of the boot images with
 * backup, verification and rollback, staging for the next boot, and the
 * exit code the update service shows. Conventions as in kest/progress.h.
 *
 * Error codes (also the exit status): 1 start folder unreadable, 2 cannot
 * return to it, 3 package folder unreadable, 5..13 and 16 and 20 from the
 * admission checks (kest/capacity.h, kest/version.h), 15 backup, 16
 * install, 19 boot-loader script or patch information, 21 boot partition,
 * verification, factory or BIOS, 26 staging, 56..58 virtualization
 * cluster, 61 System Migration copy on a dual-head model. A failure after
 * the images were written restores them from "kestb@ckup".
 *
 * Two more statuses, of the run rather than of a step:
 * - UPDT_ERR_BUSY (4): another update holds the run lock
 *   (/run/kestupdate.lock); nothing of that run is touched, the progress
 *   file included.
 * - UPDT_STOPPED_BASE + signal (143 for SIGTERM, 130 SIGINT, 129 SIGHUP):
 *   stopped between two steps. What the flash wrote is rolled back as for
 *   any failure with rollback, the progress file ends with the phase and the
 *   negated status, the boot partition is unmounted and its lock released.
 *
 * Only one full update runs at a time, and it holds the boot partition
 * through one scoped object: mounted under the boot-device lock and given
 * back on every path out. The backup of record in "kestb@ckup" (see
 * kest/bootimg.h) is removed only once the boot partition holds a complete
 * set: after success, or after a rollback that verifies.
 */
#ifndef KEST_UPDATER_SEQUENCE_H
#define KEST_UPDATER_SEQUENCE_H

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_ERR_BUSY 4
#define UPDT_STOPPED_BASE 128

typedef struct UPDTRunOptions {
    int decompress;        /* -x: always decompress the system archive */
    int small_update;      /* -r */
    int include_migration; /* -i: System Migration copy also in a small update */
    int final_s;           /* -s: the final phase letter is S */
} UPDTRunOptions;

/* Removes one file from the boot partition; -1 only when it can't be mounted, else 0 or rm's status. */
int UPDTRemoveBootFile(const char *name);

/* The full update from the package holding `program` (argument zero). Returns the exit status. */
int UPDTRunFullUpdate(const UPDTRunOptions *options, const char *program);

/* After a failed update of build 7135: "tarn-upgrade" leaves every package service's custom list. */
void UPDTResetStopReason(void);

/*
 * The step after staging: flushes every file system, so what the next boot
 * needs is on disk before the user reboots. Its result is not examined.
 */
int UPDTPostAction(void);

#ifdef __cplusplus
}
#endif

#endif
