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

/* Copies each present row's boot file into <target volume>/kestb@ckup; -1 when a required row fails. */
int UPDTBackupImages(const BootImageEntry *table, int count);

/*
 * Copies the present rows onto the boot partition (removing "updater",
 * "VERSION" and, except on an eMMC-boot model, "hda1.tgz"), and unless
 * `small_update` replaces the partition's checksum.kest with the
 * package's lines for the copied images. 0; -1; or the version reader's
 * error code. A failure leaves the rows before it installed: restore.
 */
int UPDTInstallImages(const BootImageEntry *table, int count, int small_update);

/*
 * Puts every present row back from the backup, or removes the row's file
 * where no backup exists. Visits every row, logging each; -1 when any failed.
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
