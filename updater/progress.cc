/*
 * Writes the small state files that the updater shares with other processes: a progress marker, a
 * key/value message file and a timestamped update log. Each state-file write first claims the
 * path, which leaves a regular file owned by the effective user. It then opens the file without
 * following links, takes a non-blocking exclusive flock (retried briefly when asked) and
 * overwrites from offset 0. Progress writes always ask to wait for the lock and ignore failures.
 */
#include "kest/progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/boundary.h"
#include "internal/fd.h"
#include "internal/log.h"
#include "kest/file.h"
#include "kest/kvfile.h"

using kest::updater::UniqueFd;

namespace {

// With the first try, TakeLock makes up to 21 attempts, pausing 337 µs after each retry: at most
// about 20 × 337 = 6740 µs of sleeping.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseMicros = 337;

// /tmp is world-writable and sticky: a file another user made there (a
// link, a FIFO, a file they own and so can rewrite or keep locked) is not
// ours to use. It is removed and made afresh by this process; from then on
// nobody else can remove or replace it.
bool ClaimStateFile(const char *path) {
    // There are three rounds so that a name recreated by someone else between the unlink and the
    // exclusive create is checked again; after three lost races the claim fails.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st;
        if (lstat(path, &st) == 0) {
            // lstat judges a symlink as a link, not as its target, so only a real regular file
            // owned by this effective user is reused.
            if (S_ISREG(st.st_mode) && st.st_uid == geteuid()) return true;
            UPDT_ERR("%s was not made by this program: replaced", path);
            if (unlink(path) != 0) return false;
        } else if (errno != ENOENT) {
            return false;
        }
        // O_EXCL with O_NOFOLLOW fails with EEXIST if anything appeared at the name, instead of
        // opening it. Only the file's existence matters, and the descriptor closes at the end of
        // scope.
        UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

UniqueFd OpenStateFile(const char *path) {
    if (!ClaimStateFile(path)) return UniqueFd();
    // O_NONBLOCK keeps open from hanging if the name became a FIFO after the claim; the fstat test
    // on the descriptor then rejects it.
    UniqueFd fd(open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // This checks again on the open descriptor, because the name can change between ClaimStateFile
    // and open.
    if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())) fd.reset();
    return fd;
}

// With wait 0 there is only one try; otherwise there are up to 20 more tries, paced by
// kLockPauseMicros.
bool TakeLock(int fd, int wait) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (!wait) return false;
    for (int i = 0; i < kLockRetries; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        usleep(kLockPauseMicros);
    }
    return false;
}

}  // namespace

// Returns 0 on success, -1 for a null argument or a file it cannot claim or open, -2 when the lock
// is not obtained, and -3 on a short write. Only strlen(text) bytes are written at offset 0; the
// file is not truncated.
extern "C" int UPDTWriteStateFile(const char *path, const char *text, int wait) {
    if (!path || !text) return -1;
    UniqueFd fd = OpenStateFile(path);
    if (!fd) return -1;
    if (!TakeLock(fd.get(), wait)) return -2;
    size_t length = strlen(text);
    ssize_t written = pwrite(fd.get(), text, length, 0);
    int result = written == static_cast<ssize_t>(length) ? 0 : -3;
    // Unlocks explicitly before the descriptor closes on return.
    flock(fd.get(), LOCK_UN);
    return result;
}

extern "C" void UPDTWriteProgress(char phase, int value) {
    char text[32];
    // Values above 100 clamp to 100, while negatives pass through (FailureExit writes minus its
    // code). For example, phase 'P' with 150 gives "P:100:", and 'C' with -21 gives "C:-21:".
    snprintf(text, sizeof text, "%c:%d:", phase, value > 100 ? 100 : value);
    UPDTWriteStateFile(UPDT_PROGRESS_FILE, text, 1);
}

extern "C" void UPDTWriteUpdateLog(const char *message) {
    if (!message) return;
    kest::updater::Boundary(0, "progress", [&] {
        char stamp[64] = {0};
        time_t now = time(nullptr);
        struct tm local;
        // If localtime_r fails, the stamp stays empty and the log line starts with the tab.
        if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
        std::string line = std::string(stamp) + "\t" + message;
        XLIBCErrorLogAppend(UPDT_UPDATE_LOG, line.c_str());
        return 0;
    });
}

extern "C" int UPDTWriteMessage(const char *key, const char *value) {
    // The file is claimed first, so the key/value writer only works on a regular file owned by
    // this user. Each key is written as key="value" on its own line.
    if (!ClaimStateFile(UPDT_MESSAGE_FILE) || XLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, key, value, "%s=\"%s\"\n") < 0) {
        UPDT_ERR("Failed to XLIBCFileSetKeyValue" UPDT_ERR_FMT, UPDT_ERR_ARGS);
        return -1;
    }
    return 0;
}
