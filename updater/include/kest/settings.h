/*
 * Process-wide settings of one updater run, filled by option parsing and
 * read by the steps. Conventions as in kest/progress.h.
 */
#ifndef KEST_UPDATER_SETTINGS_H
#define KEST_UPDATER_SETTINGS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UPDTSettings {
    char target_volume[32];  /* where backups and staged files go; "/volume1" */
    char language[8];        /* localised messages; "enu" */
    char program_path[1024]; /* the program's own argument zero (-p) */
    char update_dir[256];    /* the unpacked package; empty: the current directory */
    int group_update;        /* -g */
    int emmc_boot;           /* model capability "support_emmc_boot" */
} UPDTSettings;

/* The run's settings; initially "/volume1", "enu", everything else empty or 0. */
UPDTSettings *UPDTGetSettings(void);

/* Bounded copies into the settings (a longer value is cut to the field). */
void UPDTSetTargetVolume(const char *path);
void UPDTSetUpdateDir(const char *path);

#ifdef __cplusplus
}
#endif

#endif
