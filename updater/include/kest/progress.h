/*
 * The files the update service follows while updater runs.
 *
 * Conventions of the update driver's headers:
 *  - Plain C functions over plain records and fixed-size buffers; an int
 *    result of -1 (or a positive step-specific code) means failure, 0 or a
 *    count success. The core library's error record (kest/error.h) holds
 *    the reason of a failed core-library call.
 *  - Every path, key and text is the appliance's own; nothing here takes a
 *    prefix or an override. Tests run the functions inside kest-testbed.
 *  - One thread writes; nothing here is meant for concurrent callers.
 *
 * The three writers are best effort: a failure is logged or returned and
 * never changes the course of an update.
 */
#ifndef KEST_UPDATER_PROGRESS_H
#define KEST_UPDATER_PROGRESS_H

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_UPDATE_LOG "/var/log/kestupdate.log"

/*
 * Writes `text` at offset 0 of `path` under an exclusive flock, without
 * truncating: a shorter text leaves the tail of a longer one behind it.
 * The path is created when missing; a symbolic link or anything but a
 * regular file there is refused (-1), never followed or waited on. With
 * `wait` set the lock is retried 20 times, 337 microseconds apart.
 * Returns 0; -1 cannot open or create; -2 lock not taken; -3 write failed.
 */
int UPDTWriteStateFile(const char *path, const char *text, int wait);

/* "%c:%d:" into /tmp/update.progress; values above 100 are written as 100. */
void UPDTWriteProgress(char phase, int value);

/*
 * Appends "<local time>\t<message>\n" to /var/log/kestupdate.log, synced
 * before it returns (time as "%Y/%m/%d %H:%M:%S"). Null: nothing.
 */
void UPDTWriteUpdateLog(const char *message);

/*
 * Sets `key` to `value` in /tmp/update.message as a line "key=\"value\""
 * (the file is replaced whole). A failure is logged with its error record
 * and returned as -1; callers go on.
 */
int UPDTWriteMessage(const char *key, const char *value);

#ifdef __cplusplus
}
#endif

#endif
