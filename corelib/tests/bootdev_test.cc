// The boot-device lock and the boot mounts, with real processes and the
// testbed's loop-backed boot partitions.
#include "kest/bootdev.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testbed_support.h"

using kest::testbed::ReadFile;
using kest::testbed::WriteFile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr key_t kKey = 0x91491045;

// The flag's value: "1" is written over "0\n", as into the kernel's file.
std::string Flag() { return ReadFile("/proc/sys/kernel/kest_install_flag").substr(0, 1); }

// Can another process take the boot lock within `within`?
bool OtherProcessLocks(std::chrono::milliseconds within) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(static_cast<unsigned>(within.count() / 1000 + 1));
        _exit(KESTBootLock() == 1 && KESTBootUnlock() == 1 ? 0 : 1);
    }
    auto deadline = Clock::now() + within;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        usleep(2000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(BootLock, KernelFlagFollowsTheLock) {
    ASSERT_EQ(KESTBootLock(), 1);
    EXPECT_EQ(Flag(), "1");
    EXPECT_FALSE(OtherProcessLocks(300ms));
    EXPECT_EQ(KESTBootUnlock(), 1);
    EXPECT_EQ(Flag(), "0");
    EXPECT_TRUE(OtherProcessLocks(2s));
}

TEST(BootLock, AKilledHolderReleasesIt) {
    std::string ready = "/tmp/boot_holder_ready";
    pid_t holder = fork();
    if (holder == 0) {
        if (KESTBootLock() != 1) _exit(1);
        WriteFile(ready, "1");
        pause();
        _exit(0);
    }
    while (!std::filesystem::exists(ready)) usleep(1000);
    EXPECT_FALSE(OtherProcessLocks(200ms));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(OtherProcessLocks(2s));
    unlink(ready.c_str());
}

// A set made but never initialised (its creator died at that moment) is
// taken over after a wait, instead of blocking every caller for ever.
TEST(BootLock, RegressionUninitialisedSetIsTakenOver) {
    int old = semget(kKey, 1, 0666);
    if (old >= 0) semctl(old, 0, IPC_RMID);
    ASSERT_GE(semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0666), 0);
    auto t0 = Clock::now();
    ASSERT_EQ(KESTBootLock(), 1);
    EXPECT_GE(Clock::now() - t0, 500ms);
    EXPECT_EQ(KESTBootUnlock(), 1);
    int id = -1;
    ASSERT_EQ(KESTBootSemGet(&id), 1);
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);
}

// Regression: openers that gave up on a stalled (but living) creator each
// raised the set, and the creator raised it again: two holders got in.
TEST(BootLock, StalledCreatorAndTwoOpenersLeaveOneHolder) {
    int old = semget(kKey, 1, 0666);
    if (old >= 0) semctl(old, 0, IPC_RMID);
    int stalled = semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0666);  // we are its creator
    ASSERT_GE(stalled, 0);
    // Two openers at once; each holds what it got until told to let go.
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t openers[2];
    for (pid_t &pid : openers) {
        pid = fork();
        if (pid == 0) {
            if (KESTBootLock() != 1) _exit(1);
            char c = 'h';
            if (write(held[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) _exit(1);
            _exit(KESTBootUnlock() == 1 ? 0 : 1);
        }
    }
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);  // one is in
    // The creator wakes up and does what it was about to do.
    sembuf raise_it{0, 1, 0};
    EXPECT_NE(semop(stalled, &raise_it, 1), 0) << "the stalled creator's set is still in use";
    // The second opener must still be waiting.
    pollfd p{held[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1500), 0) << "two holders at once";
    ASSERT_EQ(write(release[1], "rr", 2), 2);
    for (pid_t pid : openers) {
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int id = -1;
    ASSERT_EQ(KESTBootSemGet(&id), 1);
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);
    for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
}

TEST(BootMount, Boot1InOneProcessBlocksBoot2InAnother) {
    ASSERT_EQ(KESTBoot1Mount(), 0);
    std::string mounted = "/tmp/boot2_mounted";
    pid_t other = fork();
    if (other == 0) {
        if (KESTBoot2Mount() != 0) _exit(1);
        bool has_list = std::filesystem::exists("/tmp/bootmnt/checksum.kest");
        WriteFile(mounted, "1");
        _exit(KESTBoot2Unmount() == 0 && has_list ? 0 : 2);
    }
    // The other process is seen waiting on the lock before the absence is asserted.
    int id = semget(0x91491045, 1, 0);
    bool waiting = false;
    for (int i = 0; i < 5000 && !waiting; ++i) {
        waiting = semctl(id, 0, GETNCNT) >= 1;
        if (!waiting) usleep(1000);
    }
    ASSERT_TRUE(waiting) << "the other process never waited for the lock";
    EXPECT_FALSE(std::filesystem::exists(mounted)) << "boot 2 mounted while boot 1 was held";
    EXPECT_TRUE(std::filesystem::exists("/tmp/bootmnt/EFI/boot/grub.conf"));  // still boot 1
    EXPECT_EQ(KESTBoot1Unmount(), 0);
    int status;
    waitpid(other, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::filesystem::exists(mounted));
    unlink(mounted.c_str());
    EXPECT_EQ(Flag(), "0");
}

TEST(BootMount, BusyDeviceFailsAndReleasesTheLock) {
    int claim = open("/dev/kestboot2", O_RDONLY | O_EXCL);
    ASSERT_GE(claim, 0);
    EXPECT_EQ(KESTBoot2Mount(), -1);
    EXPECT_EQ(Flag(), "0");
    EXPECT_TRUE(OtherProcessLocks(2s));
    close(claim);
    EXPECT_EQ(ReadFile("/proc/mounts").find(" /tmp/bootmnt "), std::string::npos);
}

TEST(BootMount, BothBootDevicesMount) {
    ASSERT_EQ(KESTBoot2Mount(), 0);
    EXPECT_NE(ReadFile("/proc/mounts").find("/dev/kestboot2 /tmp/bootmnt ext2 "), std::string::npos);
    EXPECT_FALSE(ReadFile("/tmp/bootmnt/checksum.kest").empty());
    EXPECT_EQ(KESTBoot2Unmount(), 0);
    // Boot partition 1 is vfat on an appliance (ext2 where the kernel lacks vfat).
    ASSERT_EQ(KESTBootEfiMount(1), 0);
    EXPECT_TRUE(std::filesystem::exists("/boot/efi/EFI/boot/grub.conf"));
    EXPECT_EQ(KESTBootEfiMount(0), 0);
    EXPECT_EQ(ReadFile("/proc/mounts").find(" /boot/efi "), std::string::npos);
    EXPECT_EQ(Flag(), "0");
}

TEST(BootMount, MissingDeviceFailsWithAReason) {
    EXPECT_EQ(KESTBootPartitionMount("/dev/no-such-boot", 1), -1);
    EXPECT_EQ(Flag(), "0");
    EXPECT_TRUE(OtherProcessLocks(2s));
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kest::testbed::LeakCheck);
    return RUN_ALL_TESTS();
}
