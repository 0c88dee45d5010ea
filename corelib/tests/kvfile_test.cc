/*
 * Exercises the key-value file functions of kvfile.h against real files in temporary directories.
 * It covers reading single keys, their buffer limits and bad input, case-insensitive checks,
 * rewriting one key or many, the owner, mode and link behaviour of a rewrite, a full disk, reading
 * many keys or pairs, listing sections, matching lines, and reading lines in pieces. Each test
 * writes a file with WriteFile, calls one function, and then checks the return value, the code in
 * XLIBCErrGet and, for writers, the file's new text. The counts in the directory confirm that no
 * temporary file outlives a write.
 */
#include "kest/kvfile.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kest/error.h"
#include <filesystem>

#include "testbed_support.h"

using kest::testbed::CountEntries;
using kest::testbed::ReadFile;
using kest::testbed::TempDir;
using kest::testbed::WriteFile;

namespace {

TEST(GetKeyValue, ReadsByTheFormatRules) {
    TempDir dir;
    std::string f = dir / "conf";
    WriteFile(f,
          "# comment=no\n"
          ";k1=no\n"
          "  #hash=yes\n"
          "plain=1\n"
          "quoted=\"two words\"\n"
          " spaced = \"a b\" \n"
          "inner=\"a\"b\"\n"
          "blank=   \n"
          "quotes=\"\"\n"
          "eq=a=b\n"
          "UPPER=1\n"
          "noval=\n"
          "noval=later\n"
          "onlykey\n"
          "twice=first\n"
          "twice=second\n"
          "[section]\n"
          "last=no newline");
    // The expected result is the value's length plus one, and 0 when the key is not found. For
    // example, "two words" has 9 bytes and gives 10, and "no newline" has 10 and gives 11.
    // Surrounding quotes and spaces are stripped, but an inner quote is kept. Keys match
    // case-sensitively, lines starting with # or ; are comments, a line with no = is not a key,
    // and a [section] line does not stop the lookup of "last".
    const struct {
        const char *key;
        int flags;
        int result;
        const char *value;
    } cases[] = {
        {"plain", 0, 2, "1"},
        {"quoted", 0, 10, "two words"},
        {"spaced", 0, 4, "a b"},
        {"inner", 0, 4, "a\"b"},
        {"blank", 0, 1, ""},
        {"quotes", 0, 1, ""},
        {"eq", 0, 4, "a=b"},
        {"#hash", 0, 4, "yes"},  // not a comment: the # is not the first byte
        {"upper", 0, 0, nullptr},
        {"noval", 0, 0, nullptr},  // stops at the first matching line
        {"noval", KV_LAST_MATCH, 6, "later"},
        {"onlykey", 0, 0, nullptr},
        {"twice", 0, 6, "first"},
        {"twice", KV_LAST_MATCH, 7, "second"},
        {"last", 0, 11, "no newline"},
        {"comment", 0, 0, nullptr},
        {"k1", 0, 0, nullptr},
        {"missing", 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " flags " + std::to_string(c.flags));
        char buf[64] = "untouched";
        // Clears any earlier error, so that a not-found case sees a code set by this call alone.
        XLIBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(XLIBCFileGetKeyValue(f.c_str(), c.key, buf, sizeof buf, c.flags), c.result);
        if (c.value) {
            EXPECT_STREQ(buf, c.value);
        } else {
            EXPECT_STREQ(buf, "untouched");
            EXPECT_EQ(XLIBCErrGet(), ERR_KEY_NOT_FOUND);
        }
        // With no buffer and size 0, the same count comes back, so a caller can ask how many bytes
        // a value needs.
        EXPECT_EQ(XLIBCFileGetKeyValue(f.c_str(), c.key, nullptr, 0, c.flags), c.result);
    }
}

TEST(GetKeyValue, BufferLimits) {
    TempDir dir;
    std::string f = dir / "conf";
    // k15 needs 15 bytes plus the terminator, which is exactly 16 and fits. k16 needs 17 and
    // fails, leaving the buffer as it was.
    WriteFile(f, "k15=123456789012345\nk16=1234567890123456\n");
    char buf[16];
    EXPECT_EQ(XLIBCFileGetKeyValue(f.c_str(), "k15", buf, sizeof buf, 0), 16);
    EXPECT_STREQ(buf, "123456789012345");
    strcpy(buf, "old");
    EXPECT_EQ(XLIBCFileGetKeyValue(f.c_str(), "k16", buf, sizeof buf, 0), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_BUFFER_SIZE);
    EXPECT_STREQ(buf, "old");
}

TEST(GetKeyValue, BadInput) {
    TempDir dir;
    char buf[8];
    const struct {
        const char *path, *key;
        char *buffer;
        int size, flags, code;
    } cases[] = {
        {nullptr, "k", buf, 8, 0, ERR_BAD_PARAMETERS},
        {"/etc/hostname", nullptr, buf, 8, 0, ERR_BAD_PARAMETERS},
        {"/etc/hostname", "k", nullptr, 8, 0, ERR_BAD_PARAMETERS},
        {"/etc/hostname", "k", buf, 8, -1, ERR_BAD_PARAMETERS},
        {"/nonexistent/file", "k", buf, 8, 0, ERR_OPEN},
        {dir.path().c_str(), "k", buf, 8, 0, ERR_OPEN},
    };
    for (const auto &c : cases) {
        // Every case fails the same way: a null pointer, negative flags, a missing file or a
        // directory. The function name is recorded as the failing function.
        EXPECT_EQ(XLIBCFileGetKeyValue(c.path, c.key, c.buffer, c.size, c.flags), -1);
        EXPECT_EQ(XLIBCErrGet(), c.code);
        EXPECT_STREQ(XLIBCErrorGetFile(), "file_get_key_value");
    }
}

TEST(CheckKeyValue, ComparesIgnoringCase) {
    TempDir dir;
    std::string f = dir / "conf";
    WriteFile(f, "support=YES\nother=no\nlong=" + std::string(600, 'x') + "\n");
    // A case-insensitive match gives 1 and a mismatch gives 0. An absent key gives the caller's
    // default, here 7. A 600-byte value, a missing file and a null key all give 0, not the
    // default.
    EXPECT_EQ(XLIBCFileCheckKeyValue(f.c_str(), "support", "yes", 7), 1);
    EXPECT_EQ(XLIBCFileCheckKeyValue(f.c_str(), "other", "yes", 7), 0);
    EXPECT_EQ(XLIBCFileCheckKeyValue(f.c_str(), "absent", "yes", 7), 7);
    EXPECT_EQ(XLIBCFileCheckKeyValue(f.c_str(), "long", "yes", 7), 0);
    EXPECT_EQ(XLIBCFileCheckKeyValue((dir / "none").c_str(), "support", "yes", 7), 0);
    EXPECT_EQ(XLIBCFileCheckKeyValue(f.c_str(), nullptr, "yes", 7), 0);
}

TEST(SetKeyValue, RewriteRules) {
    const struct {
        const char *name, *before, *key, *value, *format, *after;
    } cases[] = {
        {"replace keeps the old key text", "a=1\n  k = \"old\"\nb=2\n", "k", "new", nullptr, "a=1\n  k =new\nb=2\n"},
        {"later lines of the key are dropped", "k=1\nx=2\nk=3\n", "k", "9", nullptr, "k=9\nx=2\n"},
        {"append after a last line without newline", "a=1", "k", "v", nullptr, "a=1\nk=v\n"},
        {"append to an empty file", "", "k", "v", nullptr, "k=v\n"},
        {"quoted format", "# c\nk=1\n", "k", "a b", "%s=\"%s\"\n", "# c\nk=\"a b\"\n"},
        {"comments and sections are kept", ";k=x\n[s]\n", "k", "v", nullptr, ";k=x\n[s]\nk=v\n"},
    };
    // Each case uses its own directory, so the entry count of 1 shows that no temporary file is
    // left beside conf.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string f = dir / "conf";
        WriteFile(f, c.before);
        EXPECT_EQ(XLIBCFileSetKeyValue(f.c_str(), c.key, c.value, c.format), 1);
        EXPECT_EQ(ReadFile(f), c.after);
        EXPECT_EQ(CountEntries(dir.path()), 1) << "temporary file left behind";
    }
}

TEST(SetKeyValue, KeepsOwnerGroupAndMode) {
    TempDir dir;
    std::string f = dir / "conf";
    WriteFile(f, "k=1\n");
    // Changing the owner needs root, so this assertion stops the test when not run as root. Both
    // writers must carry the uid, gid and mode over to the rewritten file.
    ASSERT_EQ(chown(f.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    EXPECT_EQ(XLIBCFileSetKeyValue(f.c_str(), "k", "2", nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    SzHash *set = XLIBCSzHashAlloc(0);
    XLIBCSzHashSetValue(&set, "k", "3");
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    EXPECT_EQ(XLIBCFileSetKeys(f.c_str(), set, nullptr, nullptr), 1);
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    XLIBCSzHashFree(set);
}

TEST(SetKeyValue, CreatesMissingFilesAndRefusesDirectories) {
    TempDir dir;
    std::string f = dir / "new.conf";
    EXPECT_EQ(XLIBCFileSetKeyValue(f.c_str(), "k", "v", nullptr), 1);
    EXPECT_EQ(ReadFile(f), "k=v\n");
    // Naming a directory fails with ERR_OPEN and leaves nothing behind: the directory still holds
    // only new.conf.
    EXPECT_EQ(XLIBCFileSetKeyValue(dir.path().c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_OPEN);
    EXPECT_EQ(CountEntries(dir.path()), 1);
    EXPECT_EQ(XLIBCFileSetKeyValue((dir / "no/such/dir").c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_OPEN);
    EXPECT_EQ(XLIBCFileSetKeyValue(f.c_str(), nullptr, "v", nullptr), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// The temporary file is created private now; a new file still ends with
// the mode any new file gets under the process's umask.
TEST(SetKeyValue, NewFilesTakeTheUmask) {
    TempDir dir;
    for (mode_t mask : {022, 077, 0}) {
        // The old umask is put back straight after the call, so the other tests keep their mask.
        // With 022 the file gets 0644, with 077 it gets 0600, and with 0 it gets 0666.
        mode_t old = umask(mask);
        std::string f = dir / ("new" + std::to_string(mask));
        EXPECT_EQ(XLIBCFileSetKeyValue(f.c_str(), "k", "v", nullptr), 1);
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << std::oct << mask;
    }
}

// Root creating a missing file must not write wherever a planted link points.
TEST(SetKeyValue, RegressionDanglingLinkIsNotFollowed) {
    TempDir dir;
    std::string target = dir / "target";
    std::string link = dir / "conf";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(XLIBCFileSetKeyValue(link.c_str(), "k", "v", nullptr), 1);
    EXPECT_FALSE(std::filesystem::exists(target));
    struct stat st;
    // lstat shows that the link itself was replaced by a regular file holding the new text, while
    // the target it pointed at was never created.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(link), "k=v\n");
}

TEST(SetKeyValue, FullDiskLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    std::string mnt = dir / "small";
    std::filesystem::create_directory(mnt);
    // A mount namespace of this test process's own: the host sees nothing.
    if (getuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    // As root the mount must work: a failure here is not a reason to skip.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    // Makes every mount private, so the tmpfs mounted next stays inside this namespace.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    std::string f = mnt + "/conf";
    // The old file is about 40 KB. A second full copy does not fit beside it in 64 KB, so the
    // rewrite runs out of space.
    std::string old = "k=1\n" + std::string(40000, '#') + "\n";
    WriteFile(f, old);
    EXPECT_EQ(XLIBCFileSetKeyValue(f.c_str(), "k", "2", nullptr), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_WRITE);
    EXPECT_EQ(ReadFile(f), old);
    EXPECT_EQ(CountEntries(mnt), 1);
    umount(mnt.c_str());
}

TEST(GetKeys, WantedListDecidesWhichLineWins) {
    TempDir dir;
    std::string f = dir / "conf";
    WriteFile(f, "# c=1\nk=first\nother = \"x y\"\nk=last\nempty=\n  :=skip\nnosep\n");
    SzHash *h = XLIBCSzHashAlloc(0);
    // With no wanted list, every key=value line is read and later lines overwrite earlier ones.
    // The 4 counts the distinct keys k, other, empty and ":". The comment line and the line
    // without a separator are skipped.
    EXPECT_EQ(XLIBCFileGetKeys(f.c_str(), nullptr, &h, "="), 4);
    EXPECT_STREQ(XLIBCSzHashGetValue(h, "k"), "last");
    EXPECT_STREQ(XLIBCSzHashGetValue(h, "other"), "x y");
    EXPECT_STREQ(XLIBCSzHashGetValue(h, "empty"), "");
    EXPECT_STREQ(XLIBCSzHashGetValue(h, ":"), "skip");
    XLIBCSzHashFree(h);

    h = XLIBCSzHashAlloc(0);
    SzList *wanted = XLIBCSzListAlloc(0);
    XLIBCSzListPush(&wanted, "k");
    XLIBCSzListPush(&wanted, "absent");
    // With a wanted list, the first matching line wins ("first"). Only k is found, so the result
    // is 1.
    EXPECT_EQ(XLIBCFileGetKeys(f.c_str(), wanted, &h, "="), 1);
    EXPECT_STREQ(XLIBCSzHashGetValue(h, "k"), "first");
    EXPECT_EQ(wanted->count, 2);  // the caller's list is not consumed
    XLIBCSzListFree(wanted);
    XLIBCSzHashFree(h);
}

TEST(SetKeys, ReplacesFirstLineRemovesAndAppends) {
    TempDir dir;
    std::string f = dir / "conf";
    WriteFile(f, "k=1\n# note\nx=2\nk=3\ngone=4\n");
    SzHash *set = XLIBCSzHashAlloc(0);
    SzHash *remove = XLIBCSzHashAlloc(0);
    XLIBCSzHashSetValue(&set, "k", "9");
    XLIBCSzHashSetValue(&set, "new", "n");
    XLIBCSzHashSetValue(&remove, "gone", "");
    XLIBCSzHashSetValue(&remove, "notthere", "");
    // The 3 counts the replaced k, the removed gone and the appended new. Only the first k line is
    // replaced here; the later k=3 stays.
    EXPECT_EQ(XLIBCFileSetKeys(f.c_str(), set, remove, nullptr), 3);
    EXPECT_EQ(ReadFile(f), "k=9\n# note\nx=2\nk=3\nnew=n\n");
    // What is left: the appended key, and the key that was not found.
    EXPECT_EQ(set->count, 1);
    EXPECT_NE(XLIBCSzHashGetValue(set, "new"), nullptr);
    EXPECT_EQ(remove->count, 1);
    EXPECT_NE(XLIBCSzHashGetValue(remove, "notthere"), nullptr);
    XLIBCSzHashFree(set);
    XLIBCSzHashFree(remove);
    EXPECT_EQ(CountEntries(dir.path()), 1);
}

// Appending right after an old last line without a newline would have
// changed that line's value.
TEST(SetKeys, RegressionAppendAfterLastLineWithoutNewline) {
    TempDir dir;
    std::string f = dir / "conf";
    WriteFile(f, "a=1");
    SzHash *set = XLIBCSzHashAlloc(0);
    XLIBCSzHashSetValue(&set, "b", "2");
    EXPECT_EQ(XLIBCFileSetKeys(f.c_str(), set, nullptr, "%s=\"%s\"\n"), 1);
    EXPECT_EQ(ReadFile(f), "a=1\nb=\"2\"\n");
    char buf[8];
    // Reading a back gives 2, the length of "1" plus one, so the appended line did not change a's
    // value.
    EXPECT_EQ(XLIBCFileGetKeyValue(f.c_str(), "a", buf, sizeof buf, 0), 2);
    XLIBCSzHashFree(set);
}

TEST(SetKeys, CreatesAMissingFileWithMode0644) {
    TempDir dir;
    std::string f = dir / "new";
    SzHash *set = XLIBCSzHashAlloc(0);
    XLIBCSzHashSetValue(&set, "k", "v");
    EXPECT_EQ(XLIBCFileSetKeys(f.c_str(), set, nullptr, nullptr), 1);
    EXPECT_EQ(ReadFile(f), "k=v\n");
    struct stat st;
    stat(f.c_str(), &st);
    // Unlike XLIBCFileSetKeyValue, whose new files follow the umask, a file created here is
    // expected to end with mode 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(XLIBCFileSetKeys(dir.path().c_str(), set, nullptr, nullptr), -1);
    EXPECT_EQ(XLIBCErrGet(), ERR_OPEN);
    XLIBCSzHashFree(set);
}

TEST(GetPair, LaterLinesReplaceEarlier) {
    TempDir dir;
    std::string f = dir / "conf";
    WriteFile(f, "a = 1\n#b=2\nnot a pair\n=novalue\na=\"3\"\nc=\n");
    SzHash *h = XLIBCSzHashAlloc(0);
    // The 2 counts keys a and c. The comment line, the line without = and the line with an empty
    // key are skipped. The later quoted a replaces the first.
    EXPECT_EQ(XLIBCFileGetPair(f.c_str(), &h), 2);
    EXPECT_STREQ(XLIBCSzHashGetValue(h, "a"), "3");
    EXPECT_STREQ(XLIBCSzHashGetValue(h, "c"), "");
    XLIBCSzHashFree(h);
}

TEST(EnumSection, NamesBetweenFirstOpenAndLastClose) {
    TempDir dir;
    std::string f = dir / "conf";
    WriteFile(f, "[one]\n[ two words ]  \n[a]b]\n [indented]\nk=v\n[unclosed\n[" + std::string(1030, 'x') + "]\n");
    SzList *l = XLIBCSzListAlloc(0);
    EXPECT_EQ(XLIBCFileEnumSection(f.c_str(), &l), -1);  // the 1024-byte header
    // Empties the list, so it can be reused for the second file.
    XLIBCSzListRemoveAll(l);
    WriteFile(f, "[one]\n[ two words ]  \n[a]b]\n [indented]\nk=v\n[unclosed\n");
    // A name runs from the first [ to the last ], inner spaces included, so "[a]b]" gives a]b. An
    // indented header and an unclosed one are not counted.
    EXPECT_EQ(XLIBCFileEnumSection(f.c_str(), &l), 3);
    EXPECT_STREQ(l->items[0], "one");
    EXPECT_STREQ(l->items[1], " two words ");
    EXPECT_STREQ(l->items[2], "a]b");
    XLIBCSzListFree(l);
}

TEST(LineMatch, FlagsTable) {
    const struct {
        const char *text, *pattern;
        int flags, result;
    } cases[] = {
        {"hello world\n", "lo w", 0, 1},
        {"hello world\n", "hello", LINE_MATCH_PREFIX, 1},
        {"hello world\n", "world", LINE_MATCH_PREFIX, 0},
        {"hello world\n", "world", LINE_MATCH_SUFFIX, 1},
        {"hello world\nmore", "world", LINE_MATCH_SUFFIX, 1},
        {"hello world", "world", LINE_MATCH_SUFFIX, 1},
        {"hello world\n", "hello", LINE_MATCH_SUFFIX, 0},
        {"Straße", "STRASSE", LINE_MATCH_CASE, 1},
        {"Straße", "STRASSE", 0, 0},
        {"# comment", "comment", 0, 0},
        {"abc", "abc", -1, 0},
    };
    // A suffix is judged at the end of the first line, with or without its newline.
    // LINE_MATCH_CASE lets "Straße" match "STRASSE". Comment lines never match, and negative flags
    // give 0.
    for (const auto &c : cases) EXPECT_EQ(XLIBCFileLineMatch(c.text, c.pattern, c.flags), c.result) << c.text << "|" << c.pattern;
}

TEST(LineKeyMatch, ByTrimmedKey) {
    // The key is taken with surrounding spaces and quotes removed, and a bare key with no = still
    // matches. The comparison is case-sensitive, and a line starting with # never matches.
    EXPECT_EQ(XLIBCFileLineKeyMatch("  key = v\n", "key"), 1);
    EXPECT_EQ(XLIBCFileLineKeyMatch("\"key\"=v\n", "key"), 1);
    EXPECT_EQ(XLIBCFileLineKeyMatch("key\n", "key"), 1);
    EXPECT_EQ(XLIBCFileLineKeyMatch("Key=v\n", "key"), 0);
    EXPECT_EQ(XLIBCFileLineKeyMatch("#key=v\n", "#key"), 0);
    EXPECT_EQ(XLIBCFileLineKeyMatch(nullptr, "key"), 0);
}

TEST(ReadLines, PiecesOfAtMost1023Bytes) {
    TempDir dir;
    std::string f = dir / "conf";
    // The 1501-byte line, counting its newline, comes back as 1023 bytes and then 478. The last
    // line is kept without a newline.
    WriteFile(f, "one\n" + std::string(1500, 'x') + "\nlast");
    SzList *l = XLIBCSzListAlloc(0);
    EXPECT_EQ(XLIBCFileReadLines(f.c_str(), &l), 0);
    ASSERT_EQ(l->count, 4);
    EXPECT_STREQ(l->items[0], "one\n");
    EXPECT_EQ(strlen(l->items[1]), 1023u);
    EXPECT_EQ(strlen(l->items[2]), 478u);
    EXPECT_STREQ(l->items[3], "last");
    XLIBCSzListFree(l);
}

}  // namespace
