// Checksum lists in a testbed: the appliance's checksum tool, its /tmp and
// its boot partition.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "kest/bootdev.h"
#include "kest/cksum.h"
#include "kest/error.h"
#include "testbed_support.h"

namespace fs = std::filesystem;
using kest::testbed::ReadFile;
using kest::testbed::TempDir;
using kest::testbed::WriteFile;

namespace {

// The checksum tool's line for a file, as a list records it.
std::string ToolLine(const std::string &dir, const std::string &name) {
    std::string cmd = "cd '" + dir + "' && /usr/bin/cksum -o 3 '" + name + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512] = {};
    if (!fgets(buf, sizeof buf, p)) buf[0] = '\0';
    pclose(p);
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

struct Entry {
    std::string line;
    long long size, probe, sum;
};

// What a writer of lists records for a file, worked out here from the
// list format (not with the library's sampler): the probe at the middle of
// the file, moved back from the end, the sum of up to four bytes there.
Entry MakeEntry(const std::string &dir, const std::string &name) {
    const std::string path = dir + "/" + name;
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    long long size = st.st_size, offset = size / 2, sum = 0;
    if (S_ISLNK(st.st_mode)) {
        sum = offset;  // a link is not read: its sum is the offset
        return {"0 " + std::to_string(size) + " " + name + " " + std::to_string(size + offset) + " " + std::to_string(sum),
                size, size + offset, sum};
    }
    if (size == 0) {
        sum = 2767;
    } else {
        long long at = offset;
        if (at + 3 >= size) at = at <= 3 ? (size < 4 ? 0 : size - 4) : at - 4;
        std::string data = ReadFile(path);
        for (long long i = at; i < at + std::min(size, 4LL); ++i) sum += static_cast<unsigned char>(data[i]);
    }
    return {ToolLine(dir, name) + " " + std::to_string(size + offset) + " " + std::to_string(sum), size, size + offset,
            sum};
}

std::string Trailer(const std::vector<Entry> &entries, long long size_delta = 0) {
    long long sizes = 0, probes = 0, sums = 0;
    for (const auto &e : entries) sizes += e.size, probes += e.probe, sums += e.sum;
    return "# Kestcksum " + std::to_string(sizes + size_delta) + " " + std::to_string(probes) + " " + std::to_string(sums) + "\n";
}

// An entry line brought to `length` characters with leading blanks, or
// with trailing ones (still five fields).
std::string Padded(const std::string &line, size_t length, bool trailing = false) {
    std::string pad(length - line.size(), ' ');
    return trailing ? line + pad : pad + line;
}

class CksumListTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(dir_ / "zImage", std::string(3000, 'k') + "kernel");
        WriteFile(dir_ / "rd.gz", "ramdisk bytes");
        WriteFile(dir_ / "a", "ab");
        a_ = MakeEntry(dir_.path(), "zImage");
        b_ = MakeEntry(dir_.path(), "rd.gz");
        c_ = MakeEntry(dir_.path(), "a");
    }
    int Check(const std::string &list) {
        WriteFile(dir_ / "checksum.kest", list);
        return XLIBCCksumCheckDir(dir_.path().c_str());
    }
    TempDir dir_;
    Entry a_, b_, c_;
};

TEST_F(CksumListTest, ListsAndTheirVerdicts) {
    std::string all = a_.line + "\n" + b_.line + "\n" + c_.line + "\n";
    const struct {
        const char *name;
        std::string list;
        int result;
    } cases[] = {
        {"all entries, no trailer", all, 0},
        {"all entries and a trailer", all + Trailer({a_, b_, c_}), 0},
        {"leading blanks and tabs", " \t" + a_.line + "\n", 0},
        {"lines after the trailer are not read", a_.line + "\n" + Trailer({a_}) + "garbage\n", 0},
        {"a wrong first total", all + Trailer({a_, b_, c_}, 1), ERR_MISMATCH},
        {"only a trailer", "# Kestcksum 0 0 0\n", ERR_MISMATCH},
        {"a blank line", a_.line + "\n\n" + b_.line + "\n", ERR_MISMATCH},
        {"a comment that is no trailer", a_.line + "\n# a note\n", ERR_MISMATCH},
        {"four fields", "1 2 zImage 3\n", ERR_MISMATCH},
        {"a field over 15 characters", "1234567890123456 3006 zImage 3010 300\n", ERR_MISMATCH},
        {"an empty list", "", ERR_MISMATCH},
        {"a wrong size", "1 3 a " + std::to_string(c_.probe + 1) + " " + std::to_string(c_.sum) + "\n", ERR_MISMATCH},
        {"a wrong checksum", "1" + c_.line + "\n", ERR_MISMATCH},
        {"a line of 511 characters", Padded(a_.line, 511) + "\n", 0},
        {"a last line of 511 characters", Padded(a_.line, 511), 0},
        {"a line of 512 characters", Padded(a_.line, 512) + "\n", ERR_MISMATCH},
        // Regression: the tail of an over-long line was checked as a line of
        // its own, so one 532-byte line with two entries verified.
        {"two entries on one long line", Padded(a_.line, 511, true) + c_.line + "\n", ERR_MISMATCH},
        // A name with a blank reads as six fields: never checked under a
        // shortened name.
        {"a sixth field", a_.line + " extra\n", ERR_MISMATCH},
    };
    for (const auto &c : cases) EXPECT_EQ(Check(c.list), c.result) << c.name;
}

// Regression: a FIFO in place of the list blocked the check for good.
TEST_F(CksumListTest, AListThatIsAFifoIsRefused) {
    ASSERT_EQ(mkfifo((dir_ / "checksum.kest").c_str(), 0600), 0);
    auto check = std::async(std::launch::async, [&] { return XLIBCCksumCheckDir(dir_.path().c_str()); });
    if (check.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        int fd = open((dir_ / "checksum.kest").c_str(), O_RDWR);  // let it go
        close(fd);
        FAIL() << "the check waits on the FIFO";
    }
    EXPECT_EQ(check.get(), ERR_OPEN);
}

TEST_F(CksumListTest, ContentChangesAreFound) {
    std::string list = a_.line + "\n";
    ASSERT_EQ(Check(list), 0);
    // A changed byte at the probe position.
    std::string content = ReadFile(dir_ / "zImage");
    long long offset = a_.probe - a_.size;
    content[static_cast<size_t>(offset)] ^= 1;
    WriteFile(dir_ / "zImage", content);
    EXPECT_EQ(Check(list), ERR_MISMATCH);
    // Truncated below its recorded probe value.
    WriteFile(dir_ / "zImage", "short");
    EXPECT_EQ(Check(list), ERR_FILE_TOO_SHORT);
}

TEST_F(CksumListTest, PathsMustStayInside) {
    fs::create_directory(dir_ / "boot");
    fs::create_directory(dir_ / "boot2");
    WriteFile(dir_ / "boot2/outside", "secret");
    Entry e = MakeEntry((dir_ / "boot2"), "outside");
    std::string entry_tail = e.line.substr(e.line.find(" outside ") + 9);
    std::string crc_size = e.line.substr(0, e.line.find(" outside"));
    // Through a parent-directory component into a sibling whose name
    // begins like the directory's.
    WriteFile(dir_ / "boot/checksum.kest", crc_size + " ../boot2/outside " + entry_tail + "\n");
    EXPECT_EQ(XLIBCCksumCheckDir((dir_ / "boot").c_str()), ERR_MISMATCH);
    // A link pointing out is refused too; one pointing in is checked as a link.
    symlink("../boot2/outside", (dir_ / "boot/escape").c_str());
    WriteFile(dir_ / "boot/checksum.kest", MakeEntry(dir_ / "boot", "escape").line + "\n");
    EXPECT_EQ(XLIBCCksumCheckDir((dir_ / "boot").c_str()), ERR_MISMATCH);
    symlink("zImage", (dir_ / "kernel").c_str());
    Entry link = MakeEntry(dir_.path(), "kernel");
    EXPECT_EQ(link.line.rfind("0 6 kernel ", 0), 0u) << link.line;
    EXPECT_EQ(Check(link.line + "\n"), 0);
    // Missing pieces.
    EXPECT_EQ(XLIBCCksumCheckDir(""), ERR_EMPTY_DIRECTORY_NAME);
    EXPECT_EQ(XLIBCCksumCheckDir(nullptr), ERR_EMPTY_DIRECTORY_NAME);
    EXPECT_EQ(XLIBCCksumCheckDir((dir_ / "nowhere").c_str()), ERR_OPEN);
    EXPECT_EQ(Check("1 1 missing 1 1\n"), ERR_MISMATCH);
}

// Root writes /tmp/cksum.tmp at a fixed name in a world-writable folder.
TEST_F(CksumListTest, RegressionScratchFileIsNeverFollowedOrBorrowed) {
    std::string list = a_.line + "\n" + b_.line + "\n";
    unlink("/tmp/cksum.tmp");
    unlink("/tmp/planted-target");
    symlink("/tmp/planted-target", "/tmp/cksum.tmp");
    EXPECT_EQ(Check(list), 0);
    EXPECT_FALSE(fs::exists("/tmp/planted-target"));
    struct stat st;
    ASSERT_EQ(lstat("/tmp/cksum.tmp", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Someone else's file of that name is not written into.
    unlink("/tmp/cksum.tmp");
    WriteFile("/tmp/cksum.tmp", "theirs");
    chown("/tmp/cksum.tmp", 1234, 1234);
    int fd = open("/tmp/cksum.tmp", O_RDONLY);  // they keep it open
    EXPECT_EQ(Check(list), 0);
    char buf[8] = {};
    EXPECT_EQ(pread(fd, buf, sizeof buf - 1, 0), 6);
    EXPECT_STREQ(buf, "theirs");
    close(fd);
    ASSERT_EQ(lstat("/tmp/cksum.tmp", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // A FIFO there does not hang the verification.
    unlink("/tmp/cksum.tmp");
    mkfifo("/tmp/cksum.tmp", 0666);
    EXPECT_EQ(Check(list), 0);
}

TEST(CksumSample, FixedValuesAndSmallFiles) {
    TempDir dir;
    const struct {
        std::string path;
        long long probe, sum, size;
    } fixed[] = {
        {"/dev/kestboot2", 117, 2552, 0},
        {"/dev/null", 130, 1814, 0},
    };
    for (const auto &f : fixed) {
        long long probe = -1, sum = 0, size = 7;
        ASSERT_EQ(XLIBCCksumSample(f.path.c_str(), &probe, &sum, &size), 0) << f.path;
        EXPECT_EQ(probe, f.probe);
        EXPECT_EQ(sum, f.sum);
        EXPECT_EQ(size, f.size);
    }
    mkfifo((dir / "fifo").c_str(), 0600);
    long long probe = -1, sum = 0, size = 0;
    ASSERT_EQ(XLIBCCksumSample((dir / "fifo").c_str(), &probe, &sum, &size), 0);
    EXPECT_EQ(sum, 1824);
    WriteFile(dir / "empty", "");
    ASSERT_EQ(XLIBCCksumSample((dir / "empty").c_str(), &probe, &sum, &size), 0);
    EXPECT_EQ(sum, 2767);
    EXPECT_EQ(size, 0);
    // Files under four bytes are summed whole from the start.
    WriteFile(dir / "three", "abc");
    probe = -1;
    ASSERT_EQ(XLIBCCksumSample((dir / "three").c_str(), &probe, &sum, &size), 0);
    EXPECT_EQ(sum, 'a' + 'b' + 'c');
    EXPECT_EQ(probe, 3);
    // A requested probe: offset = probe - size, moved back near the end.
    WriteFile(dir / "ten", "0123456789");
    probe = 10 + 9;
    ASSERT_EQ(XLIBCCksumSample((dir / "ten").c_str(), &probe, &sum, &size), 0);
    EXPECT_EQ(probe, 10 + 5);
    EXPECT_EQ(sum, '5' + '6' + '7' + '8');
    probe = 5;  // below the size
    EXPECT_EQ(XLIBCCksumSample((dir / "ten").c_str(), &probe, &sum, &size), ERR_FILE_TOO_SHORT);
    EXPECT_EQ(XLIBCCksumSample((dir / "missing").c_str(), &probe, &sum, &size), ERR_STAT);
}

TEST(CksumSample, TheFixtureBootPartitionVerifies) {
    ASSERT_EQ(KESTBoot2Mount(), 0);
    EXPECT_EQ(XLIBCCksumCheckDir("/tmp/bootmnt"), 0);
    EXPECT_EQ(KESTBoot2Unmount(), 0);
}

// ---- model capabilities ---------------------------------------------------

}  // namespace
