/*
 * Version records of the installed system and of an update package, and
 * the decision whether the package may go over the system.
 *
 * Conventions as in kest/progress.h. The readers bound every value to the
 * field sizes below; a value that does not fit counts as unreadable. The
 * error codes they set become the update's exit status:
 *   6  installed version unreadable or invalid
 *   7  package VERSION missing, unreadable or invalid
 *   8  installed "unique" unreadable
 *   9  package "unique" missing
 *   10 package build not newer (or not equal where allowed)
 *   13 a major version below 2
 *   20 installed system too old for a direct update
 */
#ifndef KEST_UPDATER_VERSION_H
#define KEST_UPDATER_VERSION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    UPDT_ERR_SYS_VERSION = 6,
    UPDT_ERR_PATCH_VERSION = 7,
    UPDT_ERR_SYS_UNIQUE = 8,
    UPDT_ERR_PATCH_UNIQUE = 9,
    UPDT_ERR_BUILD_NOT_NEWER = 10,
    UPDT_ERR_MAJOR_TOO_OLD = 13,
    UPDT_ERR_SYSTEM_TOO_OLD = 20
};

/* The installed system: <root>/etc.defaults/VERSION and kestinfo.conf. */
typedef struct SystemVersionInfo {
    int major;                /* "majorversion", read into 5 bytes */
    int minor;                /* "minorversion", 5 bytes */
    int combined;             /* major * 100 + minor % 100 */
    int build_number;         /* "buildnumber", 9 bytes */
    int build_phase;          /* "buildphase", 17 bytes */
    char product_version[33]; /* "productversion"; empty when missing */
    char unique[129];         /* "unique" of kestinfo.conf: the model identity */
    char os_name[9];          /* "os_name"; "TARN" when missing */
} SystemVersionInfo;

/* The package: <dir>/VERSION. Sizes in KiB. */
typedef struct PatchVersionInfo {
    char unique[129];
    char product_version[33];
    int major;
    int minor;
    int build_phase;
    int build_number;
    int combined;
    uint64_t extract_size;              /* "extractsize" */
    uint64_t package_extract_size;      /* "packageextractsize" */
    uint64_t indexdb_extract_size;      /* "indexdbextractsize" */
    uint64_t kesthdpackimg_extract_size; /* "kesthdpackimgextractsize" */
} PatchVersionInfo;

/* 0, or -1 with *error set (none for null arguments). *info is filled as far as read. */
int UPDTGetSysInfo(const char *root, SystemVersionInfo *info, int *error);

/*
 * <dir>/VERSION must be a non-empty regular file readable by its owner.
 * 0, or -1 with *error set.
 */
int UPDTGetPatchInfo(const char *dir, PatchVersionInfo *info, int *error);

/*
 * 0 when the package may be installed; else -1 with *error set. A system
 * of build 7320 or older on a running system is refused with a hint under
 * "extramsg" in /tmp/update.message; an accepted package appends the
 * "Upgrade from version ..." line to the update log.
 */
int UPDTCheckVersion(const SystemVersionInfo *sys, const PatchVersionInfo *patch, int network_install,
                     int same_build_allowed, int *error);

#ifdef __cplusplus
}
#endif

#endif
