/*
 * What the next boot needs: the System Migration copy of the package on
 * the system partition, the staged system and package archives on the
 * target volume, and the database dump of very old systems.
 *
 * Conventions as in kest/progress.h. Relative names are the package's
 * files in the current directory (the unpacked package); the staged files
 * go to the target volume of kest/settings.h. Package file names never
 * reach a shell unquoted. Scratch files in /tmp are made afresh by this
 * process (a link or file planted at their name is replaced, not followed).
 */
#ifndef KEST_UPDATER_STAGING_H
#define KEST_UPDATER_STAGING_H

#include <kest/version.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_MIGRATION_DIR "/.kest/patch"
#define UPDT_NAME_SLOT 256

/* Removes every staged file from the target volume; failures are logged and skipped. */
void UPDTCleanUpgradeFiles(void);

/*
 * The package's files to keep for System Migration: regular files of `dir`
 * but the archives and lists, plus the folder "sas_fw_upgrade_tool". Names
 * go to 256-byte slots of `names` (`capacity` bytes). 0; -1 bad
 * parameters; -5 the folder can't be opened; -7 more names than slots.
 */
int UPDTListPatchFiles(const char *dir, char *names, int capacity, int *count);

/*
 * Copies the package's files with their checksum lines to /.kest/patch
 * on the system partition (mounted at /tmpRoot for the call). 0 or -1;
 * /tmpRoot is unmounted on every path.
 */
int UPDTSystemMigrationBackup(void);

/*
 * Stages "hda1.tgz" as KestUpgrade.tar (decompressed by an xz child,
 * progress C 0..70 once a second) or KestUpgrade.tar.gz (moved), each
 * with its one-line checksum.kest, then moves the package archives;
 * progress C 70. `decompress` forces the decompression; otherwise it is
 * chosen when the volume has the extract sizes plus 10240 KiB free.
 * 0, or -1 when the system archive could not be staged.
 */
int UPDTStageArchives(const PatchVersionInfo *patch, int decompress);

/* Systems older than build 5874: dump the databases before the update. Never fails. */
void UPDTDumpDatabase(void);

#ifdef __cplusplus
}
#endif

#endif
