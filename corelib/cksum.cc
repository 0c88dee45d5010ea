/*
 * Checks a directory's files against the list file checksum.kest inside it, whose lines each give
 * a checksum token, a size, a file name, a probe and a byte sum. For each entry, WriteChecksumLine
 * puts the output of /usr/bin/cksum (or a fixed line for links and device or FIFO nodes) into a
 * scratch file. XLIBCCksumSample then replays the recorded probe and sums up to four bytes, and
 * ReadChecksumLine reads the first two tokens back from the scratch file. That scratch file, at
 * one fixed path, is the only state the two helpers share, so each write must come before its
 * read. Running totals of sizes, probes and sums must match a '#' trailer line, which ends the
 * scan.
 */
#include "kest/cksum.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/raise.h"
#include "internal/regular_file.h"
#include "kest/proc.h"

namespace {

constexpr const char *kModule = "cksum_check_dir";
constexpr const char *kScratch = "/tmp/cksum.tmp";

// Owns a descriptor and closes it when it goes out of scope, so every early return releases it; -1
// means none is held.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Returns a value in [0, n), falling back to rand() when getrandom does not fill r. n must be
// positive: the only caller passes a nonzero file length.
long long RandomBelow(long long n) {
    unsigned long long r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<unsigned long long>(rand());
    return static_cast<long long>(r % static_cast<unsigned long long>(n));
}

// The scratch file, freshly emptied. A fixed name in a world-writable
// folder: never through a link, never into a file someone else owns or
// that is not a plain file; such a thing is removed and the file made anew.
int OpenScratch() {
    // A failed round unlinks whatever is at the path and tries a fresh exclusive create; after
    // four rounds the result is -1.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = open(kScratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        // Any error other than an existing entry, such as no permission, ends the search at once.
        if (errno != EEXIST) return -1;
        struct stat st;
        // An existing entry is reused only if it is a regular file with a single link that the
        // effective user owns; anything else is unlinked.
        if (lstat(kScratch, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) {
            fd = open(kScratch, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat opened;
            // fstat must show the same device and inode that lstat saw, so a swap between the two
            // calls is caught; only then is the old content truncated.
            if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev &&
                S_ISREG(opened.st_mode) && ftruncate(fd, 0) == 0)
                return fd;
            if (fd >= 0) close(fd);
        }
        unlink(kScratch);
    }
    return -1;
}

// A short write counts as failure and is not retried.
bool WriteAll(int fd, const std::string &s) { return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }

// Writes the file's checksum line to the scratch file; 0 or a code.
int WriteChecksumLine(const std::string &path, const struct stat &st) {
    Fd out;
    out.fd = OpenScratch();
    if (out.fd < 0) return ERR_SYSTEM_CALL;
    // Nodes get "0 0" without running the tool, which matches the size 0 that XLIBCCksumSample
    // reports for them.
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return WriteAll(out.fd, "0 0\n") ? 0 : ERR_WRITE;
    // A link is not followed: its line is 0 and the link's own length, e.g. "0 11" for a link
    // whose target text has 11 bytes.
    if (S_ISLNK(st.st_mode)) return WriteAll(out.fd, "0 " + std::to_string(st.st_size) + "\n") ? 0 : ERR_WRITE;
    FILE *tool = XLIBCPopen("/usr/bin/cksum", "r", "-o", "3", path.c_str(), nullptr);
    if (!tool) return ERR_SYSTEM_CALL;
    char line[512];
    bool written = true;
    while (written && XLIBCProcFgets(line, sizeof line, tool)) written = WriteAll(out.fd, line);
    if (!written) {
        // After a failed write, the rest of the output is drained so the child is not left blocked
        // on a full pipe while XLIBCPclose waits for it.
        while (XLIBCProcFgets(line, sizeof line, tool)) {
        }
    }
    int status = XLIBCPclose(tool);
    // A write failure outranks the tool's status; apart from that, any nonzero raw wait status is
    // ERR_SYSTEM_CALL.
    if (!written) return ERR_WRITE;
    return status == 0 ? 0 : ERR_SYSTEM_CALL;
}

// The first two tokens of the scratch file.
int ReadChecksumLine(std::string *crc, std::string *size) {
    int fd = open(kScratch, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ERR_OPEN;
    FILE *f = fdopen(fd, "r");
    // When fdopen fails, fd is still unowned and is closed here; after success, fclose closes
    // both.
    if (!f) {
        close(fd);
        return ERR_OPEN;
    }
    char line[512] = {};
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // An empty scratch file is a mismatch, not a read error.
    if (!got) return ERR_MISMATCH;
    char *save = nullptr;
    // With "123 42 /d/f" in the file, crc is "123" and size is "42"; a missing token becomes an
    // empty string, which no list field can equal.
    const char *a = strtok_r(line, " \t\n", &save);
    const char *b = strtok_r(nullptr, " \t\n", &save);
    *crc = a ? a : "";
    *size = b ? b : "";
    return 0;
}

bool ParseNumber(const std::string &s, long long *out) {
    // Only 1 to 15 digits pass, so signs and blanks are refused and the value stays below 10^15,
    // well inside what stoll can return.
    if (s.empty() || s.size() > 15) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    *out = std::stoll(s);
    return true;
}

// Splits in place on blanks, tabs and newlines, writing NULs into line; runs of separators give no
// empty fields.
std::vector<std::string> Fields(char *line) {
    std::vector<std::string> out;
    char *save = nullptr;
    for (char *t = strtok_r(line, " \t\n", &save); t; t = strtok_r(nullptr, " \t\n", &save)) out.emplace_back(t);
    return out;
}

// The trailer: "#", blanks, "Kestcksum", three totals.
bool TrailerMatches(const char *line, long long sizes, long long probes, long long sums) {
    const char *p = line + 1;
    while (*p == ' ' || *p == '\t') ++p;
    // The keyword needs a blank or tab after it, so "Kestcksum7" and a bare "Kestcksum" both fail.
    if (strncmp(p, "Kestcksum", 9) != 0 || (p[9] != ' ' && p[9] != '\t')) return false;
    std::string rest(p + 9);
    std::vector<std::string> f = Fields(rest.data());
    long long a, b, c;
    // Fields after the third are ignored; e.g. entries of sizes 10 and 20 need 30 as the first
    // total.
    return f.size() >= 3 && ParseNumber(f[0], &a) && ParseNumber(f[1], &b) && ParseNumber(f[2], &c) && a == sizes &&
           b == probes && c == sums;
}

}  // namespace

extern "C" {

int XLIBCCksumSample(const char *path, long long *probe, long long *sum, long long *size) {
    if (!path || !probe || !sum || !size) return ERR_BAD_PARAMETERS;
    struct stat st;
    // lstat, so a symbolic link is sampled as the link itself.
    if (lstat(path, &st) != 0) return ERR_STAT;
    struct Fixed {
        long long offset, sum;
    };
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        Fixed f = S_ISBLK(st.st_mode) ? Fixed{117, 2552} : S_ISCHR(st.st_mode) ? Fixed{130, 1814} : Fixed{51, 1824};
        *probe = f.offset;
        *sum = f.sum;
        *size = 0;
        return 0;
    }
    long long length = st.st_size;
    if (length == 0) {
        *probe = 0;
        *sum = 2767;
        *size = 0;
        return 0;
    }
    // A recorded probe holds length plus offset: probe 17 gives offset 7 at length 10, but -3
    // (ERR_FILE_TOO_SHORT) at length 20.
    long long offset = *probe < 0 ? RandomBelow(length) : *probe - length;
    if (offset < 0) return ERR_FILE_TOO_SHORT;
    if (S_ISLNK(st.st_mode)) {
        *probe = length + offset;
        *sum = offset;
        *size = length;
        return 0;
    }
    Fd in;
    in.fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in.fd < 0) return ERR_OPEN;
    // Keeps the 4-byte window inside the file and makes replay stable: at length 10, offset 7
    // becomes 3 and the reported probe is 13; replaying 13 gives offset 3, where no clamp applies.
    // Files shorter than 4 bytes are read whole from 0.
    if (offset + 3 >= length) offset = offset <= 3 ? (length < 4 ? 0 : length - 4) : offset - 4;
    // Still past the end: the file is shorter than the recorded probe needs
    // (it was truncated), which is no read error.
    if (offset + (length < 4 ? length : 4) > length) return ERR_FILE_TOO_SHORT;
    if (lseek(in.fd, offset, SEEK_SET) != offset) return ERR_SEEK;
    unsigned char bytes[4];
    size_t want = length < 4 ? static_cast<size_t>(length) : 4;
    // A short read, as from a file that shrank after lstat, is ERR_READ.
    if (read(in.fd, bytes, want) != static_cast<ssize_t>(want)) return ERR_READ;
    long long total = 0;
    for (size_t i = 0; i < want; ++i) total += bytes[i];
    *probe = length + offset;
    *sum = total;
    *size = length;
    return 0;
}

int XLIBCCksumCheckDir(const char *dir) {
    if (!dir || !*dir) return ERR_EMPTY_DIRECTORY_NAME;
    // A joined path that does not fit in 256 bytes is refused, not truncated.
    char list_path[256];
    if (snprintf(list_path, sizeof list_path, "%s/%s", dir, "checksum.kest") >= static_cast<int>(sizeof list_path))
        return ERR_OPEN;
    FILE *list = kest::core::OpenRegular(list_path);
    if (!list) return ERR_OPEN;
    struct Closer {
        FILE *f;
        ~Closer() { fclose(f); }
    } closer{list};

    long long sizes = 0, probes = 0, sums = 0;
    int entries = 0;
    char line[512];
    while (fgets(line, sizeof line, list)) {
        // At most 511 characters: a longer line is not cut into entries.
        if (strlen(line) == sizeof line - 1 && line[sizeof line - 2] != '\n') {
            // The buffer filled up without a newline: if the next character is the newline or EOF,
            // the line fits; anything else means the line was longer.
            int next = fgetc(list);
            if (next != '\n' && next != EOF) return ERR_MISMATCH;
        }
        if (line[0] == '\n' || line[0] == '\0') return ERR_MISMATCH;
        // The first '#' line ends the check: no line after it is read, and it must carry the
        // totals of every entry before it.
        if (line[0] == '#') return TrailerMatches(line, sizes, probes, sums) && entries > 0 ? 0 : ERR_MISMATCH;
        std::vector<std::string> f = Fields(line);
        // The fields are: checksum token (at most 15 characters), size, name (at most 255
        // characters), probe, sum.
        long long want_size, probe, want_sum;
        // Exactly five fields: names hold no blanks, so a sixth field means
        // a name with a blank, which would be checked under the wrong name.
        if (f.size() != 5 || f[0].size() > 15 || f[2].size() > 255 || !ParseNumber(f[1], &want_size) ||
            !ParseNumber(f[3], &probe) || !ParseNumber(f[4], &want_sum))
            return ERR_MISMATCH;

        std::string path = std::string(dir) + "/" + f[2];
        char real_dir[PATH_MAX], real_file[PATH_MAX];
        // Both paths are resolved, so a name that is a link is judged by its target, and a
        // dangling link fails here.
        if (!realpath(dir, real_dir) || !realpath(path.c_str(), real_file)) {
            XLIBCErrSetEx(ERR_OPEN, kModule, __LINE__);
            KEST_LOG(LOG_ERR, kModule, "Failed to get realpath" KEST_ERR_FMT, KEST_ERR_ARGS);
            return ERR_MISMATCH;
        }
        // Inside means below the directory: "/x/boot" does not hold "/x/boot2/f".
        std::string prefix = real_dir;
        // The root "/" already ends in a slash and is not doubled.
        if (prefix.back() != '/') prefix += '/';
        if (strncmp(real_file, prefix.c_str(), prefix.size()) != 0) {
            KEST_LOG(LOG_ERR, kModule, "Realpath is not compatible with input path");
            return ERR_MISMATCH;
        }
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return ERR_STAT;
        if (int r = WriteChecksumLine(path, st)) return r;
        // Starting from the recorded probe makes the sample replay the stored offset instead of
        // drawing a random one.
        long long got_probe = probe, got_sum = 0, got_size = 0;
        if (int r = XLIBCCksumSample(path.c_str(), &got_probe, &got_sum, &got_size)) return r;
        if (got_sum != want_sum || got_size != want_size) return ERR_MISMATCH;
        std::string crc, size;
        if (int r = ReadChecksumLine(&crc, &size)) return r;
        // The sizes are compared as text here: "042" passes the numeric check above but never
        // equals the tool's "42".
        if (crc != f[0] || size != f[1]) return ERR_MISMATCH;
        sizes += got_size;
        // The total uses the recorded probe, not the one returned by XLIBCCksumSample, which
        // differs after a clamp.
        probes += probe;
        sums += got_sum;
        ++entries;
    }
    // Reaching the end of the file without a '#' line is accepted if at least one entry passed.
    return entries > 0 ? 0 : ERR_MISMATCH;
}

}
