// The progress, message and update-log files as the update service reads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "kest/progress.h"
#include "testbed_support.h"

namespace fs = std::filesystem;
using kest::testbed::ReadFile;
using kest::testbed::WriteFile;

namespace {

constexpr const char *kProgress = "/tmp/update.progress";

struct ProgressCase {
    const char *name;
    const char *before;  // null: no file
    char phase;
    int value;
    const char *after;
};

class ProgressWrite : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressWrite, LeavesTheExpectedBytes) {
    const auto &c = GetParam();
    fs::remove(kProgress);
    if (c.before) WriteFile(kProgress, c.before);
    UPDTWriteProgress(c.phase, c.value);
    EXPECT_EQ(ReadFile(kProgress), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Progress, ProgressWrite,
    ::testing::Values(ProgressCase{"CappedAt100", nullptr, 'P', 150, "P:100:"},
                      ProgressCase{"ErrorCoversOldText", "C:100:", 'A', -21, "A:-21:"},
                      // Written in place: the stale tail of the longer text stays.
                      ProgressCase{"ShorterLeavesStaleTail", "C:100:", 'R', 0, "R:0:0:"},
                      ProgressCase{"MissingFileCreated", nullptr, 'C', 42, "C:42:"},
                      ProgressCase{"NegativeKept", "P:100:", 'C', -26, "C:-26:"}),
    [](const auto &p) { return std::string(p.param.name); });

// A process holding the lock until told to let go.
class LockHolder {
public:
    explicit LockHolder(const char *path) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release_), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release_[1]);
            int fd = open(path, O_RDWR | O_CREAT, 0644);
            char c = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(release_[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        close(ready[0]);
    }
    ~LockHolder() { Release(); }
    void Release() {
        if (pid_ <= 0) return;
        close(release_[1]);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int release_[2] = {-1, -1};
};

TEST(StateFile, LockHeldElsewhereSkipsTheWriteWithoutWaitingForIt) {
    WriteFile(kProgress, "C:10:");
    LockHolder holder(kProgress);
    // The holder lets go only after these calls return: a writer that
    // waited for the lock would never come back.
    EXPECT_EQ(UPDTWriteStateFile(kProgress, "C:20:", 1), -2);
    EXPECT_EQ(UPDTWriteStateFile(kProgress, "C:30:", 0), -2);
    UPDTWriteProgress('C', 40);
    EXPECT_EQ(ReadFile(kProgress), "C:10:");
    holder.Release();
    EXPECT_EQ(UPDTWriteStateFile(kProgress, "C:50:", 1), 0);
    EXPECT_EQ(ReadFile(kProgress), "C:50:");
}

// Regression: root followed a link planted in the world-writable /tmp, or
// used a file another user made (and could rewrite or keep locked). Such a
// file is replaced by one of this process's own, never written through.
TEST(StateFile, PlantedFileIsReplacedNeverFollowed) {
    fs::create_directories("/tmp/elsewhere");
    WriteFile("/tmp/elsewhere/target", "precious");
    fs::remove(kProgress);
    fs::create_symlink("/tmp/elsewhere/target", kProgress);
    EXPECT_EQ(UPDTWriteStateFile(kProgress, "P:50:", 1), 0);
    EXPECT_EQ(ReadFile("/tmp/elsewhere/target"), "precious");
    EXPECT_FALSE(fs::is_symlink(kProgress));
    EXPECT_EQ(ReadFile(kProgress), "P:50:");

    fs::remove(kProgress);
    fs::remove("/tmp/elsewhere/target");
    fs::create_symlink("/tmp/elsewhere/target", kProgress);
    EXPECT_EQ(UPDTWriteStateFile(kProgress, "P:50:", 1), 0);
    EXPECT_FALSE(fs::exists("/tmp/elsewhere/target")) << "dangling link: nothing may be created behind it";

    fs::remove(kProgress);
    ASSERT_EQ(mkfifo(kProgress, 0666), 0);
    EXPECT_EQ(UPDTWriteStateFile(kProgress, "P:50:", 1), 0);  // no reader is waited for
    EXPECT_TRUE(fs::is_regular_file(kProgress));

    WriteFile(kProgress, "R:0:");
    ASSERT_EQ(chown(kProgress, 65534, 65534), 0);
    EXPECT_EQ(UPDTWriteStateFile(kProgress, "P:50:", 1), 0);
    struct stat st;
    ASSERT_EQ(stat(kProgress, &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "another user's file is not used";
    EXPECT_EQ(ReadFile(kProgress), "P:50:");
    fs::remove(kProgress);
}

TEST(UpdateLog, LinesCarryLocalTimeTabAndMessage) {
    const std::string log = UPDT_UPDATE_LOG;
    fs::remove(log);
    UPDTWriteUpdateLog("Start of the update...");
    UPDTWriteUpdateLog(nullptr);
    UPDTWriteUpdateLog("Failed to accomplish the update! (errno = 21)");
    std::string text = ReadFile(log);
    std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\t([^\n]*)\n");
    std::vector<std::string> messages;
    long covered = 0;  // every byte belongs to a well-formed line
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        EXPECT_EQ(it->position(), covered);
        covered += it->length();
        messages.push_back((*it)[1]);
    }
    EXPECT_EQ(covered, static_cast<long>(text.size()));
    EXPECT_EQ(messages, (std::vector<std::string>{"Start of the update...",
                                                  "Failed to accomplish the update! (errno = 21)"}))
        << text;
}

TEST(MessageFile, WritesQuotedKeyAndReportsAFailure) {
    fs::remove_all(UPDT_MESSAGE_FILE);
    EXPECT_EQ(UPDTWriteMessage("extramsg", "Please upgrade to TARN 4.3 first."), 0);
    EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE), "extramsg=\"Please upgrade to TARN 4.3 first.\"\n");
    EXPECT_EQ(UPDTWriteMessage("extramsg", "again"), 0);
    EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE), "extramsg=\"again\"\n");

    fs::remove(UPDT_MESSAGE_FILE);
    fs::create_directory(UPDT_MESSAGE_FILE);
    EXPECT_EQ(UPDTWriteMessage("extramsg", "x"), -1);
    EXPECT_NE(kest::testbed::WaitForLog("Failed to XLIBCFileSetKeyValue[0x"), "");
    fs::remove(UPDT_MESSAGE_FILE);
    // Regression: a FIFO planted in /tmp made root wait for a writer
    // forever; now it is replaced.
    ASSERT_EQ(mkfifo(UPDT_MESSAGE_FILE, 0666), 0);
    EXPECT_EQ(UPDTWriteMessage("extramsg", "x"), 0);
    EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE), "extramsg=\"x\"\n");
    fs::remove(UPDT_MESSAGE_FILE);
}

}  // namespace
