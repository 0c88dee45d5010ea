/*
 * Copies files so they survive a power cut. Data is fsynced, a replacement is built under a hidden
 * sibling name and renamed over the target, and the parent directory is synced so the rename
 * itself is durable. When there is no room for the sibling, ReplaceWith falls back to rewriting
 * the target in place. RemoveTree runs rm and judges success only by whether the path is gone
 * afterwards.
 */
#include "internal/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/fd.h"
#include "internal/log.h"
#include "kest/proc.h"

namespace kest::updater {

namespace {

// Writes all of `fd_in` to `fd_out` and syncs it.
bool Pump(int fd_in, int fd_out) {
    // Uses a 256 KiB buffer (1 << 18 bytes). A short write is resumed from where it stopped.
    std::vector<char> buffer(1 << 18);
    for (;;) {
        ssize_t n = read(fd_in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(fd_out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A zero-byte write is reported as ENOSPC, so ReplaceWith's no-room fallback
                // treats it like a full disk.
                if (w == 0) errno = ENOSPC;
                return false;
            }
            done += w;
        }
    }
    return fsync(fd_out) == 0;
}

// The source, a regular file, opened without following a final link or
// blocking on a FIFO.
UniqueFd OpenSource(const std::string &from, struct stat *st) {
    // O_NONBLOCK keeps open from hanging on a FIFO with no writer. The fstat check then rejects
    // anything that is not a regular file, with EINVAL.
    UniqueFd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return in;
    if (fstat(in.get(), st) != 0 || !S_ISREG(st->st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    return in;
}

// Copies into `to` opened with `flags`, with `like`'s owner and mode when
// given (the file being replaced keeps them), else the source's mode. On
// failure, `cleanup` says whether the destination is removed.
bool CopyInto(const std::string &from, const std::string &to, int flags, bool cleanup,
              const struct stat *like = nullptr) {
    struct stat st;
    UniqueFd in = OpenSource(from, &st);
    if (!in) return false;
    const mode_t mode = (like ? like->st_mode : st.st_mode) & 07777;
    UniqueFd out(open(to.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) return false;
    // With like given, the copy takes the replaced file's uid, gid and permission bits explicitly,
    // because open's mode is filtered by the umask and a new file gets the caller's owner.
    bool owned = !like || (fchown(out.get(), like->st_uid, like->st_gid) == 0 && fchmod(out.get(), mode) == 0);
    if (owned && Pump(in.get(), out.get())) return true;
    int saved = errno;
    out.reset();
    if (cleanup) unlink(to.c_str());
    errno = saved;
    return false;
}

std::string Parent(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool SyncDir(const std::string &dir) {
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0;
}

bool CopySynced(const std::string &from, const std::string &to) {
    return CopyInto(from, to, O_CREAT | O_EXCL, true);
}

std::string ReplacementName(const std::string &path) {
    size_t slash = path.rfind('/');
    // For example, "/tmp/bootmnt/zImage" gives "/tmp/bootmnt/.zImage.new", and a bare "zImage"
    // gives ".zImage.new".
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + ".new";
}

bool ReplaceWith(const std::string &from, const std::string &to) {
    const std::string beside = ReplacementName(to);
    // Clears a sibling left by an interrupted run, since CopyInto opens it with O_EXCL and would
    // otherwise fail.
    unlink(beside.c_str());
    struct stat old;
    const bool replacing = lstat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (CopyInto(from, beside, O_CREAT | O_EXCL, true, replacing ? &old : nullptr)) {
        if (rename(beside.c_str(), to.c_str()) != 0) {
            int saved = errno;
            unlink(beside.c_str());
            errno = saved;
            return false;
        }
        return SyncDir(Parent(to));
    }
    // Only a full disk or an exhausted quota reaches the in-place path, which has no rename and so
    // is not atomic. With cleanup false, a failure there leaves a partly written target rather
    // than removing it.
    if (errno != ENOSPC && errno != EDQUOT) return false;
    UPDT_INFO("no room beside %s: written in place", to.c_str());
    return CopyInto(from, to, O_CREAT | O_TRUNC, false);
}

bool RemoveTree(const std::string &path) {
    struct stat st;
    // A path that is already missing counts as removed.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    XLIBCExecl("/bin/rm", PROC_NULL_STDIO | PROC_CLOSE_FDS, "-rf", "--", path.c_str(), nullptr);
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace kest::updater
