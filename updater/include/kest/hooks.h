/*
 * Version hooks: the actions the update service runs on the installed
 * system before (-k pre) and after (-k post) an update. Each action runs
 * in a child process of its own; only its exit status is looked at, and a
 * child killed by a signal counts as failed (128 + signal).
 *
 * Conventions as in kest/progress.h. The HA actions edit the HA daemon's
 * handler script /tmp/ha/handle_ais.sh and copy it to the peer node.
 */
#ifndef KEST_UPDATER_HOOKS_H
#define KEST_UPDATER_HOOKS_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_HANDLER_SCRIPT "/tmp/ha/handle_ais.sh"

enum { UPDT_HOOK_SOFT = 1, UPDT_HOOK_HARD = 2 };

typedef struct UPDTHookEntry {
    uint32_t version; /* 0: every system; else systems of at most this build */
    int (*action)(void);
    int type; /* UPDT_HOOK_SOFT or UPDT_HOOK_HARD */
} UPDTHookEntry;

/* The pre (1) or post (0) table, ended by an entry whose action is null. */
const UPDTHookEntry *UPDTHookTable(int pre);

/* pre: 0 or the exit status of the first failing hard hook; post: 0. */
int UPDTRunHooks(int pre);
/* 0, the action's exit status, or -1 for a null entry. */
int UPDTRunHookAction(const UPDTHookEntry *entry, unsigned int build);
/* The child's exit status (128 + signal when killed); -1 when it can't be forked. */
int UPDTRunInChild(int (*action)(void));
/* The whole stream as a new text in *out (free it); its length + 1, or 0 on failure. */
int UPDTReadAll(FILE *stream, char **out);
/* 1 when the peer node confirmed the KPTI setting (waits about 10 s), else 0. */
int UPDTSetRemoteKpti(int enable);

/* The actions of the tables. */
int UPDTHookVirtualization(void);
int UPDTHookBuiltinHa(void);
int UPDTHookPackagedHa(void);
int UPDTHookKpti(void);
int UPDTHookVirtualizationRollback(void);

#ifdef __cplusplus
}
#endif

#endif
