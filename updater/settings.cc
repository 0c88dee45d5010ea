/*
 * Holds the updater's single process-wide settings record, starting with target volume "/volume1".
 * UPDTGetSettings returns a pointer to it, so changes are shared by every caller. The setters copy
 * with snprintf, treat null as empty and truncate to the field's size.
 */
#include "kest/settings.h"

#include <cstdio>

namespace {

UPDTSettings g_settings = {"/volume1", "enu", "", "", 0, 0};

}  // namespace

extern "C" UPDTSettings *UPDTGetSettings(void) { return &g_settings; }

extern "C" void UPDTSetTargetVolume(const char *path) {
    snprintf(g_settings.target_volume, sizeof g_settings.target_volume, "%s", path ? path : "");
}

extern "C" void UPDTSetUpdateDir(const char *path) {
    snprintf(g_settings.update_dir, sizeof g_settings.update_dir, "%s", path ? path : "");
}
