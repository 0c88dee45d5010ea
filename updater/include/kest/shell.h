/*
 * Shell commands and the system-partition mount of the update driver.
 *
 * Conventions as in kest/progress.h. Commands run through /bin/sh -c and
 * only exit status 0 counts as success; a command killed by a signal is a
 * failure (reported as 128 + signal). Callers quote every path or name
 * they insert into a command line (UPDTShellQuote).
 */
#ifndef KEST_UPDATER_SHELL_H
#define KEST_UPDATER_SHELL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_ROOT_MOUNT "/tmpRoot"

/*
 * Network install: the program runs from an installer, not from an
 * installed system. Set by the program at start from "/initrd" (absent:
 * network install); tests may set it.
 */
void UPDTSetNetworkInstall(int on);
int UPDTIsNetworkInstall(void);
/* Sets the flag from the existence of "/initrd" and returns it. */
int UPDTDetectNetworkInstall(void);

/* 0 when `command` exits 0; else -1 after one log line with the command and its status. */
int UPDTExecute(const char *command);

/* The command's exit status (128 + signal when killed), or -1 when no shell ran. */
int UPDTExecuteStatus(const char *command);

/*
 * Mounts `device` at /tmpRoot (made when missing). 0 when mounted, also
 * when it already was from the same device; else the failing command's
 * exit status. The caller unmounts with UPDTUnmount on every path out.
 */
int UPDTMountRoot(const char *device);

/* "umount -R" on a running system, "umount -f" in network install; the exit status. */
int UPDTUnmount(const char *mount_point);

/*
 * `word` as one shell word in `out`: unchanged when it holds only
 * characters that the shell takes literally, else in single quotes.
 * Returns the length, or -1 when it does not fit (out is then empty).
 */
int UPDTShellQuote(const char *word, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
