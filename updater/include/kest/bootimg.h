/*
 * The boot images on the boot partition: prepare, back up, install,
 * restore and verify, and the checksum line of a staged archive.
 *
 * Conventions as in kest/progress.h. Every operation on the images
 * expects the boot partition mounted at /tmp/bootmnt, under the
 * boot-device lock (KESTBoot2Mount), and leaves it mounted: the caller
 * locks it again on every path out. Package files are taken from the
 * current directory (the unpacked package); the backups go to
 * "kestb@ckup" on the target volume (kest/settings.h). Shell command
 * lines quote every inserted path; only exit status 0 counts.
 */
#ifndef KEST_UPDATER_BOOTIMG_H
#define KEST_UPDATER_BOOTIMG_H

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_BOOT_MOUNT "/tmp/bootmnt"
#define UPDT_BACKUP_DIR "kestb@ckup"
#define UPDT_CHECKSUM_LIST "checksum.kest"
#define UPDT_BOOT_IMAGE_ROWS 8

typedef struct BootImageEntry {
    char boot_name[32];    /* on the boot partition, in the backup, and the checksum-line search word */
    char package_name[32]; /* in the package; copied under this name */
    int present;           /* set by KESTBootInitPatch */
    int required;          /* the package must hold it */
} BootImageEntry;

/*
 * Fills `table` with the 8 rows (zImage, rd.gz, vendor/vender,
 * grub_cksum.kest, hda1.tgz, updater, VERSION, checksum.kest), none
 * present. Returns the row count, or -1 when `count` is too small.
 */
int UPDTBootImageTableInit(BootImageEntry *table, int count);

/* Marks the rows the package has; -1 when a required one is missing ("Lake of ...") or a stat fails. */
int KESTBootInitPatch(BootImageEntry *table, int count);

/*
 * Makes the backup of record in <target volume>/kestb@ckup: every row the
 * boot partition holds, each copy synced, built in "kestb@ckup.new" and
 * renamed into place, with a record (".record") of what each row held.
 * A row that fails to copy is left out, never partial; -1 when that row is
 * one the package has (the install would change what a rollback could not
 * put back): nothing of the new backup is left then.
 *
 * A kestb@ckup that has its record was left by an update that did not
 * finish (killed, power cut): the boot partition may hold a half-written
 * set, so that folder is kept as the backup and nothing is copied. One
 * without a record is stale (its run finished) and is replaced.
 */
int UPDTBackupImages(const BootImageEntry *table, int count);

/* 1 when kestb@ckup is a backup of record (an unfinished update's), else 0. */
int UPDTBackupOfRecord(void);

/*
 * Removes the record of the backup, synced, so the folder is stale from
 * then on; with `remove_folder` the folder too. Call once the boot
 * partition holds a complete set again (verified, or the update done).
 */
int UPDTRetireBackup(int remove_folder);

/*
 * Copies the present rows onto the boot partition (removing "updater",
 * "VERSION" and, except on an eMMC-boot model, "hda1.tgz"), and unless
 * `small_update` replaces the partition's checksum.kest with the
 * package's lines for the copied images. Each file is written beside the
 * old one, synced and renamed over it (in place where the partition has no
 * room for both), and everything is synced before it returns. 0; -1; or
 * the version reader's error code. A failure leaves the rows before it
 * installed: restore.
 */
int UPDTInstallImages(const BootImageEntry *table, int count, int small_update);

/*
 * Puts the rows back as the backup's record says (a file that was absent
 * is removed again; absent on both sides counts as restored), replacing
 * each file whole, then syncs. Rows the package does not carry are
 * skipped unless they differ from the record. Without a record, the plain
 * rule: copy back where a backup file exists, else remove. Visits every
 * row, logging each; -1 when any failed.
 */
int UPDTRestoreImages(const BootImageEntry *table, int count);

/* 0 when `dir` matches its checksum.kest (trailer optional, at least one entry), else -1. */
int KESTBootVerifyPatch(const char *dir);

/*
 * Writes "<dir of path>/checksum.kest" with the one line of `path`:
 * the checksum tool's line, probe position and sample sum. 0 or -1; the
 * current directory is the same afterwards.
 */
int UPDTWriteArchiveChecksum(const char *path);

#ifdef __cplusplus
}
#endif

#endif
