/*
 * Reads and rewrites text files of key=value lines for C callers, where lines starting with '#' or
 * ';' are comments. Every entry point runs inside CBoundary, opens the path only as a regular
 * file, and walks it line by line with LineReader. Lookups stop at the first or the last matching
 * line. Writers copy the old file line by line into a ReplaceFile, swap matching lines for newly
 * formatted ones, append keys that were not found, then Finish and Commit it, so the path holds
 * either the old content or the whole new content. XLIBCFileLineKeyMatch is the shared test of
 * whether a line defines a key.
 */
#include "kest/kvfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "internal/boundary.h"
#include "internal/raise.h"
#include "internal/regular_file.h"
#include "internal/replace_file.h"
#include "internal/trim.h"
#include "kest/strutil.h"
#include "kest/unicode.h"

namespace {

using kest::core::OpenRegular;
using kest::core::ReplaceFile;

// The caller's format gets the key as its first %s and the value as its second, so "a" and "1"
// become the line "a=1\n".
constexpr const char *kDefaultFormat = "%s=%s\n";

// Lets a File go out of scope on any early return; a null stream from a failed open is skipped.
struct FileCloser {
    void operator()(FILE *f) const {
        if (f) fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Frees a list through the library's own free function, because the list is not owned by new or
// malloc.
struct ListFree {
    void operator()(SzList *l) const { XLIBCSzListFree(l); }
};
using List = std::unique_ptr<SzList, ListFree>;

// Whole lines of any length, newline kept.
class LineReader {
public:
    explicit LineReader(FILE *f) : f_(f) {}
    ~LineReader() { free(buf_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    // Null at end of file or on a read error (then failed() is true).
    char *Next() {
        // getline grows buf_ as needed and NUL-terminates it. The returned pointer is into that
        // one buffer, so the next call overwrites it and callers that keep a line must copy it, as
        // last_line does.
        ssize_t n = getline(&buf_, &cap_, f_);
        if (n < 0) return nullptr;
        len_ = static_cast<size_t>(n);
        return buf_;
    }
    // The byte count from getline. Writers copy with this count rather than with strlen, so a line
    // holding a NUL byte is copied whole.
    size_t length() const { return len_; }
    bool failed() const { return ferror(f_) != 0; }

private:
    FILE *f_;
    // Owned here and freed in the destructor; getline may reallocate it on any call.
    char *buf_ = nullptr;
    size_t cap_ = 0;
    size_t len_ = 0;
};

// Only the very first byte counts, so "  # x" with leading spaces is not a comment line.
bool IsComment(const char *line) { return line[0] == '#' || line[0] == ';'; }

// Used on the old file's last line: when it has no newline, the writers add one before appending,
// so the new key does not join that line.
bool EndsWithNewline(const std::string &s) { return !s.empty() && s.back() == '\n'; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The caller's printf format with the key and then the value.
bool WriteFormatted(FILE *out, const char *format, const char *key, const char *value) {
    // fprintf returns a negative count on an output error; any other count is success.
    return fprintf(out, format, key, value) >= 0;
}
#pragma GCC diagnostic pop

// The value of a line that defines its key: the text after the first '='
// up to the newline, trimmed. Nothing at all after the '=' (or no '=')
// is no value.
std::optional<std::string> LineValue(const char *line) {
    // Only the first '=' splits, so "url=a=b" gives the value "a=b".
    const char *eq = strchr(line, '=');
    if (!eq) return std::nullopt;
    std::string value(eq + 1);
    // "key=\n" becomes empty here and has no value. "key=  \n" gets past this check and trims to
    // an empty string, which is returned as a present, empty value.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (value.empty()) return std::nullopt;
    XLIBCStrTrimSpace(value.data(), nullptr);
    // The trim writes a terminator inside the buffer, so the std::string is cut back to the C
    // string's new length.
    value.resize(strlen(value.c_str()));
    return value;
}

// The old file's owner, group and mode, refusing directories.
bool StatOld(FILE *f, struct stat *st, const char *module) {
    // Uses fstat on the stream that was already opened, so the owner and mode come from the same
    // file that is read.
    if (fstat(fileno(f), st) != 0) {
        KEST_RAISE(ERR_STAT, module);
        return false;
    }
    if (S_ISDIR(st->st_mode)) {
        KEST_RAISE(ERR_OPEN, module);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// Returns 1 only when the line's key is exactly `key`, byte for byte and case-sensitive. Comment
// lines, lines made only of '=', and empty lines give 0.
int XLIBCFileLineKeyMatch(const char *line, const char *key) {
    return kest::core::CBoundary("XLIBCFileLineKeyMatch", 0, [&]() -> int {
        if (!line || !key) {
            KEST_RAISE(ERR_BAD_PARAMETERS, "file_line_key_match");
            return 0;
        }
        if (IsComment(line)) return 0;
        // The first non-empty token before an '=', trimmed; read in place, as
        // this runs for every line of every lookup.
        const char *begin = line;
        while (*begin == '=') ++begin;
        // Leading '=' characters were skipped above, so "==name=1" is tested as the key "name".
        if (!*begin) return 0;
        const char *end = strchr(begin, '=');
        // A line with no '=' is tested as a whole, so a bare "name\n" still matches "name" once it
        // is trimmed.
        if (!end) end = begin + strlen(begin);
        kest::core::TrimRange(&begin, &end, nullptr, true);
        size_t n = static_cast<size_t>(end - begin);
        // The length is compared first, so "nam" does not match the key "name" as a prefix.
        return n == strlen(key) && memcmp(begin, key, n) == 0 ? 1 : 0;
    });
}

// Returns the value's size including its NUL, so "k = abc\n" gives 4. It returns 0 when no line
// gives the key a value and -1 on errors. A null buffer with size 0 only asks for that size.
int XLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags) {
    return kest::core::CBoundary("XLIBCFileGetKeyValue", -1, [&]() -> int {
        static const char *const kModule = "file_get_key_value";
        if (!path || !key || flags < 0 || (!buffer && size != 0) || size < 0) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        File f(OpenRegular(path));
        if (!f) {
            KEST_RAISE(ERR_OPEN, kModule);
            return -1;
        }
        LineReader reader(f.get());
        std::optional<std::string> deciding;
        // Without KV_LAST_MATCH the first matching line decides. With it, every later matching
        // line replaces the earlier result, so a last "k=" with nothing after it turns an earlier
        // value into key not found.
        while (char *line = reader.Next()) {
            if (!XLIBCFileLineKeyMatch(line, key)) continue;
            deciding = LineValue(line);
            if (!(flags & KV_LAST_MATCH)) break;
        }
        if (reader.failed()) {
            // A directory opens but cannot be read.
            KEST_RAISE(ERR_OPEN, kModule);
            return -1;
        }
        // Not found returns 0, not -1, and the error record is still set, so callers can tell a
        // missing key from a failure.
        if (!deciding) {
            KEST_RAISE(ERR_KEY_NOT_FOUND, kModule);
            return 0;
        }
        size_t needed = deciding->size() + 1;
        if (buffer) {
            // The buffer has to hold the NUL too: the value "abc" fails with size 3 and succeeds
            // with size 4.
            if (needed > static_cast<size_t>(size)) {
                KEST_RAISE(ERR_BUFFER_SIZE, kModule);
                return -1;
            }
            memcpy(buffer, deciding->c_str(), needed);
        }
        return static_cast<int>(needed);
    });
}

// Returns 1 when the value equals `expected` ignoring ASCII case, 0 when it differs or the lookup
// fails, and `def` when the key has no value.
int XLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int def) {
    return kest::core::CBoundary("XLIBCFileCheckKeyValue", def, [&]() -> int {
        static const char *const kModule = "file_check_key_value";
        if (!path || !key || !expected) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return 0;
        }
        // A value of 512 bytes or more does not fit here, so the lookup fails and the result is 0,
        // not `def`.
        char value[512];
        int r = XLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
        if (r < 0) {
            KEST_LOG(LOG_DEBUG, kModule, "XLIBCFileGetKeyValue(%s) failed " KEST_ERR_FMT, key, KEST_ERR_ARGS);
            return 0;
        }
        if (r == 0) return def;
        return strcasecmp(value, expected) == 0 ? 1 : 0;
    });
}

// Sets one key and returns 1, or -1 on failure. Only the first line that defines the key is
// rewritten, later lines for that key are dropped, and a key that is not found is appended at the
// end.
int XLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format) {
    return kest::core::CBoundary("XLIBCFileSetKeyValue", -1, [&]() -> int {
        static const char *const kModule = "file_set_key_value";
        if (!path || !key || !value) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        if (!format) format = kDefaultFormat;
        ReplaceFile out(path);
        bool not_regular = false;
        // OpenRegular reports through not_regular when the path exists but is not a regular file;
        // that case is refused outright. Any other null stream, such as a missing file, takes the
        // creation path below.
        File old(OpenRegular(path, &not_regular));
        if (not_regular) {
            KEST_RAISE(ERR_OPEN, kModule);
            return -1;
        }
        if (!old) {
            // A missing file is made through the same temporary file, so a
            // crash leaves no half line and a dangling link at the path is
            // replaced, never followed.
            if (!out.Open()) {
                KEST_RAISE(ERR_OPEN, kModule);
                return -1;
            }
            // Owner -1 and mode -1 give the new file this process's owner and 0666 under the
            // umask, as a plainly created file would get.
            if (!WriteFormatted(out.stream(), format, key, value) || !out.Finish(static_cast<uid_t>(-1), 0, -1)) {
                KEST_RAISE(ERR_WRITE, kModule);
                return -1;
            }
            if (!out.Commit()) {
                // If renamed() is true, the new content is already at the path and only the
                // directory sync failed, so that is reported as a write error rather than a rename
                // error.
                KEST_RAISE(out.renamed() ? ERR_WRITE : ERR_RENAME, kModule);
                return -1;
            }
            return 1;
        }
        struct stat st;
        // The old owner, group and permission bits are read before anything is written, so the new
        // file takes them over in Finish.
        if (!StatOld(old.get(), &st, kModule)) return -1;
        if (!out.Open()) {
            KEST_RAISE(ERR_OPEN, kModule);
            return -1;
        }
        LineReader reader(old.get());
        bool replaced = false;
        std::string last_line;
        while (char *line = reader.Next()) {
            // Copied before the next getline reuses the buffer; after the loop it is the old
            // file's final line.
            last_line.assign(line, reader.length());
            bool ok = true;
            if (XLIBCFileLineKeyMatch(line, key)) {
                // Later lines for the same key are not written, which removes duplicates from the
                // new file.
                if (replaced) continue;
                replaced = true;
                // The old line's own key text, exactly as it stood.
                std::string old_key(line, strcspn(line, "=\n"));
                // The old key text keeps its spacing and case: "  Name =old\n" with the default
                // format becomes "  Name =new\n".
                ok = WriteFormatted(out.stream(), format, old_key.c_str(), value);
            } else {
                // Any other line, comments included, is copied byte for byte, with or without a
                // newline.
                ok = fwrite(line, 1, reader.length(), out.stream()) == reader.length();
            }
            if (!ok) {
                KEST_RAISE(ERR_WRITE, kModule);
                return -1;
            }
        }
        if (reader.failed()) {
            KEST_RAISE(ERR_WRITE, kModule);
            return -1;
        }
        if (!replaced) {
            // When the old file ends without a newline, one is written first so the appended line
            // starts on a line of its own.
            if ((!last_line.empty() && !EndsWithNewline(last_line) && fputc('\n', out.stream()) == EOF) ||
                !WriteFormatted(out.stream(), format, key, value)) {
                KEST_RAISE(ERR_WRITE, kModule);
                return -1;
            }
        }
        // Only the permission bits (07777) are taken over, not the file type bits.
        if (!out.Finish(st.st_uid, st.st_gid, static_cast<int>(st.st_mode & 07777))) {
            KEST_RAISE(ERR_WRITE, kModule);
            return -1;
        }
        if (!out.Commit()) {
            KEST_RAISE(out.renamed() ? ERR_WRITE : ERR_RENAME, kModule);
            return -1;
        }
        return 1;
    });
}

// Adds to *hash the value of each line split at the first of `separators`, with key and value
// trimmed. When `wanted` is given, only those keys are stored. Returns the hash's total count,
// which includes entries it held before the call.
int XLIBCFileGetKeys(const char *path, const SzList *wanted, SzHash **hash, const char *separators) {
    return kest::core::CBoundary("XLIBCFileGetKeys", -1, [&]() -> int {
        static const char *const kModule = "file_get_keys";
        if (!path || !hash || !*hash || !separators) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        // A working copy of the wanted keys: each is struck off when stored,
        // so the first line of a key wins and reading ends when all are found.
        List pending;
        if (wanted) {
            // The caller's `wanted` is never changed, because keys are struck off a copy.
            SzList *copy = XLIBCSzListAlloc(512);
            if (!copy) return -1;
            if (!XLIBCSzListOr(&copy, wanted, 0)) {
                XLIBCSzListFree(copy);
                KEST_LOG(LOG_ERR, kModule, "XLIBCSzListOr() failed!! kesterr=[0x%04X]", XLIBCErrGet());
                return -1;
            }
            pending.reset(copy);
        }
        File f(OpenRegular(path));
        if (!f) {
            KEST_RAISE(ERR_OPEN, kModule);
            return -1;
        }
        LineReader reader(f.get());
        // Reading stops as soon as every wanted key has been found, without reading the rest of
        // the file.
        while (char *line = (pending && pending->count == 0) ? nullptr : reader.Next()) {
            if (IsComment(line)) continue;
            char *cursor = line;
            char *key = XLIBCStrNextToken(&cursor, separators);
            // A line with no separator leaves cursor null and is skipped; "k=" still gives the key
            // with an empty value.
            if (!key || !cursor) continue;
            char *value = cursor;
            XLIBCStrTrimSpace(key, nullptr);
            XLIBCStrTrimSpace(value, nullptr);
            if (pending) {
                int at = XLIBCSzListFind(pending.get(), key);
                if (at < 0) continue;
                XLIBCSzListRemove(pending.get(), at);
            }
            // A negative result is reported as out of memory.
            if (XLIBCSzHashSetValue(hash, key, value) < 0) {
                KEST_RAISE(ERR_OUT_OF_MEMORY, kModule);
                return -1;
            }
        }
        return (*hash)->count;
    });
}

// Applies two hashes to the file and returns how many lines were removed, replaced or appended.
// For example, "a=1\nb=2\n" with set {a:9, c:3} and remove {b} becomes "a=9\nc=3\n" and the result
// is 3.
int XLIBCFileSetKeys(const char *path, SzHash *set, SzHash *remove, const char *format) {
    return kest::core::CBoundary("XLIBCFileSetKeys", -1, [&]() -> int {
        static const char *const kModule = "file_set_keys";
        if (!path || !set) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        if (!format) format = kDefaultFormat;
        bool not_regular = false;
        File old(OpenRegular(path, &not_regular));
        if (not_regular) {
            KEST_RAISE(ERR_OPEN, kModule);
            return -1;
        }
        // With no old file, the new one belongs to this process's real user and group and gets
        // mode 0644.
        uid_t uid = getuid();
        gid_t gid = getgid();
        int mode = 0644;
        if (old) {
            struct stat st;
            if (!StatOld(old.get(), &st, kModule)) return -1;
            uid = st.st_uid;
            gid = st.st_gid;
            mode = static_cast<int>(st.st_mode & 07777);
        }
        ReplaceFile out(path);
        if (!out.Open()) {
            KEST_RAISE(ERR_OPEN, kModule);
            return -1;
        }
        int changed = 0;
        std::string last_line;
        if (old) {
            LineReader reader(old.get());
            while (char *line = reader.Next()) {
                last_line.assign(line, reader.length());
                // Key parsing works on a trimmed copy, so the original line can still be copied
                // unchanged when it is neither removed nor replaced.
                std::string trimmed(line);
                XLIBCStrTrimSpace(trimmed.data(), nullptr);
                trimmed.resize(strlen(trimmed.c_str()));
                bool written = false;
                if (!trimmed.empty() && !IsComment(trimmed.c_str())) {
                    char *cursor = trimmed.data();
                    char *key = XLIBCStrNextToken(&cursor, "=");
                    if (key) {
                        XLIBCStrTrimSpace(key, nullptr);
                        // remove is checked before set, so a key in both is removed. Its entry is
                        // struck from remove, so only the first line for that key is dropped and
                        // later duplicates are kept.
                        if (remove && XLIBCSzHashGetValue(remove, key)) {
                            if (!XLIBCSzHashRemoveKey(remove, key))
                                KEST_LOG(LOG_ERR, kModule, "XLIBCSzHashRemoveKey() szKey=%s", key);
                            ++changed;
                            continue;
                        }
                        if (const char *v = XLIBCSzHashGetValue(set, key)) {
                            std::string value(v);
                            if (!WriteFormatted(out.stream(), format, key, value.c_str())) {
                                KEST_LOG(LOG_ERR, kModule, "XLIBILineKeyMoveHash2File() failed! szBuf=%s, szFormat=%s", line,
                                         format);
                                KEST_RAISE(ERR_WRITE, kModule);
                                return -1;
                            }
                            // The key is struck from set once written. A later line for the same
                            // key is then copied unchanged, and the key is not appended at the
                            // end.
                            XLIBCSzHashRemoveKey(set, key);
                            ++changed;
                            written = true;
                        }
                    }
                }
                if (!written && fwrite(line, 1, reader.length(), out.stream()) != reader.length()) {
                    KEST_RAISE(ERR_WRITE, kModule);
                    return -1;
                }
            }
            if (reader.failed()) {
                KEST_RAISE(ERR_WRITE, kModule);
                return -1;
            }
        }
        SzList *keys = XLIBCSzListAlloc(512);
        // Whatever is left in set was never found in the file, and each of those keys becomes an
        // appended line.
        if (!keys || XLIBCSzHashEnumKey(set, &keys) < 0) {
            XLIBCSzListFree(keys);
            KEST_LOG(LOG_ERR, kModule, "XLIBCSzHashEnumKey() failed!");
            return -1;
        }
        List key_list(keys);
        bool need_newline = !last_line.empty() && !EndsWithNewline(last_line);
        for (int i = 0; i < key_list->count; ++i) {
            const char *key = key_list->items[i];
            // An empty key is skipped, because it would write a line starting with '='.
            if (!*key) continue;
            // An appended line must not run on from an old last line that has
            // no newline: that would change the old line's value.
            if (need_newline && fputc('\n', out.stream()) == EOF) {
                KEST_RAISE(ERR_WRITE, kModule);
                return -1;
            }
            need_newline = false;
            if (!WriteFormatted(out.stream(), format, key, XLIBCSzHashGetValue(set, key))) {
                KEST_RAISE(ERR_WRITE, kModule);
                return -1;
            }
            ++changed;
        }
        if (!out.Finish(uid, gid, mode)) {
            KEST_RAISE(ERR_WRITE, kModule);
            return -1;
        }
        if (!out.Commit()) {
            int err = errno;
            KEST_LOG(LOG_ERR, kModule, "file set keys rename fail %d [%m]", err);
            KEST_RAISE(out.renamed() ? ERR_WRITE : ERR_RENAME, kModule);
            return -1;
        }
        return changed;
    });
}

// Adds each non-comment line's pair, as split by XLIBCStrSepPair, to *hash and returns the hash's
// total count. Lines that do not split are skipped.
int XLIBCFileGetPair(const char *path, SzHash **hash) {
    return kest::core::CBoundary("XLIBCFileGetPair", -1, [&]() -> int {
        static const char *const kModule = "file_get_pair";
        if (!path || !hash || !*hash) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        File f(OpenRegular(path));
        if (!f) {
            KEST_RAISE(ERR_OPEN, kModule);
            return -1;
        }
        SzList *pair = XLIBCSzListAlloc(512);
        if (!pair) return -1;
        List owner(pair);
        LineReader reader(f.get());
        while (char *line = reader.Next()) {
            if (IsComment(line)) continue;
            // The list is emptied before each line, so items[0] and items[1] are this line's key
            // and value.
            XLIBCSzListRemoveAll(owner.get());
            // XLIBCStrSepPair takes the list by address and may hand back a different pointer, so
            // ownership is released for the call and taken back afterwards.
            SzList *p = owner.release();
            int r = XLIBCStrSepPair(line, &p);
            owner.reset(p);
            if (r < 0) continue;
            if (XLIBCSzHashSetValue(hash, owner->items[0], owner->items[1]) < 0) return -1;
        }
        return (*hash)->count;
    });
}

// Pushes the name inside every "[name]" header onto *list and returns the list's count. The '['
// must be the first byte, and trailing whitespace after ']' is allowed.
int XLIBCFileEnumSection(const char *path, SzList **list) {
    return kest::core::CBoundary("XLIBCFileEnumSection", -1, [&]() -> int {
        static const char *const kModule = "file_enum_section";
        if (!path || !list || !*list) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        File f(OpenRegular(path));
        if (!f) {
            KEST_RAISE(ERR_OPEN, kModule);
            return -1;
        }
        LineReader reader(f.get());
        while (char *line = reader.Next()) {
            if (line[0] != '[') continue;
            size_t end = reader.length();
            while (end > 0 && isspace(static_cast<unsigned char>(line[end - 1]))) --end;
            // "[net] \n" passes this check, while "[net" and " [net]" are not headers.
            if (end == 0 || line[end - 1] != ']') continue;
            // A header line of 1024 bytes or more fails the whole call, because header is a fixed
            // array of that size.
            if (reader.length() >= 1024) return -1;
            char header[1024];
            memcpy(header, line, reader.length() + 1);
            XLIBCStrTrimSpace(header, nullptr);
            // The last ']' closes the name, so "[a]b]" gives "a]b".
            char *close = strrchr(header, ']');
            if (close) *close = '\0';
            if (XLIBCSzListPush(list, header + 1) < 0) return -1;
        }
        return (*list)->count;
    });
}

// Tests one line against a pattern: by default as a substring, or as a prefix or suffix when the
// flags say so. With LINE_MATCH_CASE both sides are upper-cased first, so the test ignores case.
// Comment lines never match, and an empty pattern matches any other line.
int XLIBCFileLineMatch(const char *text, const char *pattern, int flags) {
    return kest::core::CBoundary("XLIBCFileLineMatch", 0, [&]() -> int {
        static const char *const kModule = "file_line_match";
        if (!text || !pattern || flags < 0) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return 0;
        }
        if (IsComment(text)) return 0;
        std::string t, p;
        try {
            t = text;
            p = pattern;
        } catch (const std::bad_alloc &) {
            KEST_RAISE(ERR_OUT_OF_MEMORY, kModule);
            return 0;
        }
        if (flags & LINE_MATCH_CASE) {
            for (std::string *s : {&t, &p}) {
                // The first call, with no buffer, returns the length the upper-cased text needs,
                // n. The second call fills a buffer of n+1 bytes and must report the same n.
                int n = XLIBCUtf8StrUpper(s->c_str(), nullptr, 0);
                if (n < 0) return 0;
                std::string upper(static_cast<size_t>(n) + 1, '\0');
                if (XLIBCUtf8StrUpper(s->c_str(), upper.data(), n + 1) != n) return 0;
                upper.resize(static_cast<size_t>(n));
                *s = upper;
            }
        }
        // If the text is shorter than the pattern, compare uses the whole text and the result
        // differs, so "ab" does not start with "abc".
        if (flags & LINE_MATCH_PREFIX) return t.compare(0, p.size(), p) == 0 ? 1 : 0;
        if (flags & LINE_MATCH_SUFFIX) {
            // The suffix is tested on the text before its last newline, so "abc\n" ends with "bc".
            size_t nl = t.rfind('\n');
            std::string body = nl == std::string::npos ? t : t.substr(0, nl);
            return body.size() >= p.size() && body.compare(body.size() - p.size(), p.size(), p) == 0 ? 1 : 0;
        }
        return t.find(p) != std::string::npos ? 1 : 0;
    });
}

// Pushes the file's lines onto *list with their newlines and returns 0 on success, not a count.
int XLIBCFileReadLines(const char *path, SzList **list) {
    return kest::core::CBoundary("XLIBCFileReadLines", -1, [&]() -> int {
        static const char *const kModule = "file_read_lines";
        if (!path || !list || !*list) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        File f(OpenRegular(path));
        if (!f) {
            KEST_RAISE(ERR_OPEN, kModule);
            return -1;
        }
        // fgets stops at 1023 bytes, so a longer line is pushed as several entries.
        char buf[1024];
        while (fgets(buf, sizeof buf, f.get()))
            if (XLIBCSzListPush(list, buf) < 0) return -1;
        return ferror(f.get()) ? -1 : 0;
    });
}

}
