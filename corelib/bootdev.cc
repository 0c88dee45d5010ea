#include "kest/bootdev.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/raise.h"
#include "kest/proc.h"

namespace {

constexpr key_t kBootSemKey = 0x91491045;
constexpr const char *kInstallFlag = "/proc/sys/kernel/kest_install_flag";
constexpr const char *kModule = "boot/boot_lock";

bool SemAdd(int semid, short delta) {
    sembuf op{0, delta, SEM_UNDO};
    for (;;) {
        if (semop(semid, &op, 1) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// A set is ready once someone has operated on it: its creator raises it to
// 1 with semop, which stamps the operation time. An opener that comes in
// between creation and that first semop waits for it, so it never takes a
// lock whose value was not yet set. True when ready; false when the set is
// gone or was taken over (the caller opens afresh).
bool WaitInitialised(int semid) {
    for (int i = 0; i < 200; ++i) {
        semid_ds ds{};
        union {
            int val;
            semid_ds *buf;
        } arg;
        arg.buf = &ds;
        if (semctl(semid, 0, IPC_STAT, arg) != 0) return false;
        if (ds.sem_otime != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Its creator has stalled or died before setting the value. Raising it
    // here could add a second 1 (the creator's, or another opener's):
    // instead the set is removed, by id, so a new one is made with its value
    // set once. A creator that wakes up finds its set gone and starts over;
    // another opener removing the same id finds it gone already.
    syslog(LOG_ERR, "%s(%d): boot semaphore never initialised, replaced", kModule, __LINE__);
    semctl(semid, 0, IPC_RMID);
    return false;
}

// The holds this process has taken and not released. A forked child
// starts with none: the semaphore's undo record is not inherited.
struct Holds {
    pid_t owner = 0;
    int count = 0;
};
Holds g_holds;  // callers take and release the lock from one thread

int &HeldHere() {
    if (g_holds.owner != getpid()) g_holds = Holds{getpid(), 0};
    return g_holds.count;
}

bool WriteFlag(const char *value, const char *what) {
    int fd = open(kInstallFlag, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", kModule, __LINE__, kInstallFlag);
        return false;
    }
    bool ok = XLIBCProcWrite(fd, value, 1) == 1;
    if (!ok) syslog(LOG_ERR, "%s(%d): failed to %s refcnt on %s", kModule, __LINE__, what, kInstallFlag);
    close(fd);
    return ok;
}

int PartitionMount(const char *device, const char *mount_point, int mount) {
    if (!mount) {
        // Another holder's mount is not ours to take away.
        if (HeldHere() == 0) {
            syslog(LOG_ERR, "%s(%d): %s is not mounted by this process", kModule, __LINE__, mount_point);
            return -1;
        }
        // The lock goes either way (a later holder drops a stale mount), but
        // a partition that did not come off cleanly is reported.
        int result = 0;
        if (umount(mount_point) != 0) {
            syslog(LOG_ERR, "%s(%d): failed to unmount %s (errno:%d)", kModule, __LINE__, mount_point, errno);
            result = -1;
        }
        KESTBootUnlock();
        return result;
    }
    if (!KESTBootLock()) return -1;
    if (KESTBootDeviceMount(device, mount_point) != 0) {
        KESTBootUnlock();
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int KESTBootSemGet(int *semid) {
    if (!semid) return 0;
    // A set removed under us (taken over) is looked up again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        int id = semget(kBootSemKey, 1, IPC_CREAT | IPC_EXCL | 0666);
        if (id >= 0) {
            sembuf op{0, 1, 0};  // the value 1, and the stamp openers wait for
            if (semop(id, &op, 1) != 0) {
                if (errno == EIDRM || errno == EINVAL) continue;
                return 0;
            }
            *semid = id;
            return 1;
        }
        if (errno != EEXIST) return 0;
        id = semget(kBootSemKey, 1, 0666);
        if (id < 0) {
            if (errno == ENOENT) continue;
            return 0;
        }
        if (!WaitInitialised(id)) continue;
        *semid = id;
        return 1;
    }
    return 0;
}

int KESTBootLock(void) {
    int semid = -1;
    if (!KESTBootSemGet(&semid)) {
        syslog(LOG_ERR, "KESTBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (!SemAdd(semid, -1)) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, errno);
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (!WriteFlag("1", "inc")) {
        SemAdd(semid, 1);
        return 0;
    }
    ++HeldHere();
    return 1;
}

int KESTBootUnlock(void) {
    // Raising the semaphore without a hold would let two holders in.
    if (HeldHere() == 0) {
        syslog(LOG_ERR, "%s(%d): boot-device lock released without a hold", kModule, __LINE__);
        return 0;
    }
    --HeldHere();
    int result = WriteFlag("0", "dec") ? 1 : 0;
    int semid = -1;
    if (!KESTBootSemGet(&semid)) {
        syslog(LOG_ERR, "KESTBootSemGet fail\n");
        syslog(LOG_ERR, "Signal fail");
    } else if (!SemAdd(semid, 1)) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, errno);
        syslog(LOG_ERR, "Signal fail");
    }
    return result;
}

// A mount left at the point by a holder that died (killed mid-update):
// whoever holds the lock now owns the point, so it goes.
static void DropStaleMount(const char *mount_point) {
    FILE *mounts = fopen("/proc/mounts", "re");
    if (!mounts) return;
    char device[256], point[256];
    bool stale = false;
    while (fscanf(mounts, "%255s %255s %*[^\n]", device, point) == 2)
        if (strcmp(point, mount_point) == 0) stale = true;
    fclose(mounts);
    if (stale) {
        syslog(LOG_ERR, "%s(%d): %s was left mounted, unmounting it", kModule, __LINE__, mount_point);
        umount2(mount_point, 0);
    }
}

// The mount point may sit in world-writable /tmp: whatever another user
// planted there (a link to /etc, a folder of their own) is removed, never
// followed or mounted over. A folder this process's user owns is kept; in
// sticky /tmp nobody else can then replace it before the mount.
static bool PrepareMountPoint(const char *mount_point) {
    char parent[256];
    if (snprintf(parent, sizeof parent, "%s", mount_point) >= static_cast<int>(sizeof parent)) return false;
    char *slash = strrchr(parent, '/');
    if (slash) *slash = '\0';
    if (parent[0] && XLIBCExec("/bin/mkdir", "-p", parent, nullptr, nullptr) != 0) return false;
    struct stat st;
    if (lstat(mount_point, &st) == 0) {
        if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return true;
        syslog(LOG_ERR, "%s(%d): %s was not made by this user: removed", kModule, __LINE__, mount_point);
        if ((S_ISDIR(st.st_mode) ? rmdir(mount_point) : unlink(mount_point)) != 0) {
            syslog(LOG_ERR, "%s(%d): cannot remove %s (errno:%d): not mounted", kModule, __LINE__, mount_point, errno);
            return false;
        }
    }
    if (mkdir(mount_point, 0755) != 0 && errno != EEXIST) return false;
    return lstat(mount_point, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

int KESTBootDeviceMount(const char *device, const char *mount_point) {
    if (!device || !mount_point) return -1;
    if (!PrepareMountPoint(mount_point)) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", kModule, __LINE__);
        return -1;
    }
    if (HeldHere() > 0) DropStaleMount(mount_point);
    if (mount(device, mount_point, "ext2", MS_SILENT, nullptr) == 0) return 0;
    if (errno == EBUSY) return -1;
    if (mount(device, mount_point, "vfat", MS_SILENT, nullptr) == 0) return 0;
    if (errno != EBUSY)
        syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", kModule, __LINE__, device,
               mount_point, errno);
    return -1;
}

int KESTBootPartitionMount(const char *device, int mount) {
    return PartitionMount(device ? device : "/dev/kestboot2", "/tmp/bootmnt", mount);
}

int KESTBootEfiMount(int mount) { return PartitionMount("/dev/kestboot1", "/boot/efi", mount); }
int KESTBoot1Mount(void) { return KESTBootPartitionMount("/dev/kestboot1", 1); }
int KESTBoot1Unmount(void) { return KESTBootPartitionMount("/dev/kestboot1", 0); }
int KESTBoot2Mount(void) { return KESTBootPartitionMount("/dev/kestboot2", 1); }
int KESTBoot2Unmount(void) { return KESTBootPartitionMount("/dev/kestboot2", 0); }

}
