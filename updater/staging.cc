/*
 * Stages an update package on the target volume, backs up the current package's files for system
 * migration, and dumps the PostgreSQL database on older builds. Each C-linkage UPDT entry point
 * passes its work through Boundary with a fallback value and the "staging" tag. StageArchives
 * either decompresses hda1.tgz onto the volume or moves it there, writes that archive's checksum,
 * and then moves the other archives and the firmware tool. UPDTCleanUpgradeFiles removes the same
 * staged names. SystemMigrationBackup lists the patch files through UPDTListPatchFiles, mounts the
 * root partition, and builds a new copy with its own checksum list beside the old one before
 * swapping it in.
 */
#include "kest/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/boundary.h"
#include "internal/fd.h"
#include "internal/durable.h"
#include "internal/log.h"
#include "internal/run_guard.h"
#include "internal/shell_word.h"
#include "kest/bootimg.h"
#include "kest/devinfo.h"
#include "kest/kvfile.h"
#include "kest/proc.h"
#include "kest/progress.h"
#include "kest/settings.h"
#include "kest/shell.h"

using kest::updater::Boundary;
using kest::updater::ShellWord;
using kest::updater::UniqueFd;

namespace {

// Checksum lines for the migrated files are gathered here, then copied into the new folder as its
// checksum list.
constexpr const char *kRecoverList = "/tmp/checksum.kest.recover";
constexpr const char *kDumpScript = "/tmp/.@DDPGDUMP.sh";
// The size of SystemMigrationBackup's name table, counted in UPDT_NAME_SLOT-byte slots.
constexpr int kMigrationSlots = 32;
// Headroom in KiB that ShouldExtract adds to the declared extract total; 10240 KiB is 10 MiB.
constexpr long long kReserveKiB = 10240;
constexpr int kExtractShare = 70;  // the extraction's part of phase C, in percent

std::string Volume() { return UPDTGetSettings()->target_volume; }
// An empty update_dir means the current folder.
std::string UpdateDir() { return UPDTGetSettings()->update_dir[0] ? UPDTGetSettings()->update_dir : "."; }
std::string OnVolume(const char *name) { return Volume() + "/" + name; }
bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// cp by argument vector in the current folder (the package's names are relative).
int Copy(const char *option, const std::string &from, const std::string &to) {
    // The "--" stops a package name that starts with a dash from being read as an option.
    return XLIBCExecl("/bin/cp", PROC_NULL_STDIO | PROC_CLOSE_FDS, option, "--", from.c_str(), to.c_str(), nullptr);
}

// A root-written scratch file in /tmp, made by this process alone.
UniqueFd CreateAfresh(const char *path, mode_t mode) {
    // Removing the old file first lets O_EXCL succeed on a leftover. O_EXCL with O_NOFOLLOW
    // refuses anything planted at the name between the unlink and the open, so the result is
    // either a new file or an invalid descriptor.
    unlink(path);
    return UniqueFd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

void RemoveStaged(const std::string &path, bool tree) {
    // A path that is already gone is not an error.
    if (!Exists(path)) return;
    if (tree) {
        if (XLIBCExec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr) != 0) UPDT_ERR("remove %s fail [%m]", path.c_str());
    } else if (unlink(path.c_str()) != 0) {
        UPDT_ERR("unlink %s fail [%m]", path.c_str());
    }
}

// Fills names as a flat array of UPDT_NAME_SLOT-byte slots. Returns 0, or -5 when the folder can't
// be opened, or -7 when there are more wanted entries than slots. On -7, the names written so far
// stay in place and are counted.
int ListPatchFiles(const char *dir, char *names, int capacity, int *count) {
    static const std::set<std::string> kSkipped = {"hda1.tgz",      "indexdb.txz",  "kesthdpack_img.txz",
                                                   "checksum.kest", "Morlaine.sig", "RedBoot.msys"};
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir), closedir);
    if (!d) return -5;
    *count = 0;
    // Any remainder of capacity smaller than one slot is unused.
    const int slots = capacity / UPDT_NAME_SLOT;
    for (dirent *e; (e = readdir(d.get()));) {
        std::string name = e->d_name;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW makes a symlink neither regular nor a folder, so it is skipped. An
        // entry that vanishes during the scan is skipped too.
        if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Regular files are kept unless they are on the skip list, and the one tool folder is
        // kept. "." and ".." and every other folder fall out here.
        bool wanted = (S_ISREG(st.st_mode) && !kSkipped.count(name)) ||
                      (S_ISDIR(st.st_mode) && name == "sas_fw_upgrade_tool");
        if (!wanted) continue;
        if (*count >= slots) {
            UPDT_ERR("not enough space for rgszPathInfo[][]");
            return -7;
        }
        // snprintf cuts an overlong name to the slot size and keeps the terminating NUL.
        snprintf(names + static_cast<size_t>(*count) * UPDT_NAME_SLOT, UPDT_NAME_SLOT, "%s", e->d_name);
        ++*count;
    }
    return 0;
}

// Starts from the bytes free to unprivileged users and subtracts each file's allocated size, since
// st_blocks counts 512-byte units. A file that can't be stat'ed ends the sum early.
bool EstimateSpace(const std::string &dest_root, const std::vector<std::string> &files) {
    struct statfs fs;
    if (statfs(dest_root.c_str(), &fs) != 0) {
        UPDT_ERR("failed to statfs %s", dest_root.c_str());
        UPDT_ERR("not enough space for backup kest image.");
        return false;
    }
    long long left = static_cast<long long>(fs.f_bsize) * static_cast<long long>(fs.f_bavail);
    for (const auto &f : files) {
        struct stat st;
        if (stat(f.c_str(), &st) != 0) {
            UPDT_ERR("can't stat file %s", f.c_str());
            break;
        }
        left -= static_cast<long long>(st.st_blocks) * 512;
    }
    if (left < 0) UPDT_ERR("not enough space.");
    return true;
}

// Steps after the mount; the caller unmounts. The copy is built beside the
// old one and swapped in whole, so a failure or a power cut leaves the old
// copy, never a partial folder.
int CopyForMigration(const std::vector<std::string> &files, const std::string &dest) {
    if (!EstimateSpace(UPDT_ROOT_MOUNT, files)) return -1;
    // The copy is built in "<dest>.new" so the old folder stays whole until the swap.
    const std::string fresh = dest + ".new";
    if (!kest::updater::RemoveTree(fresh))
        UPDT_ERR("fail to clear kest boot folder (%s). WEXITSTATUS()=%d", fresh.c_str(), 1);
    // ShellWord quotes the path, because the command goes through a shell.
    int ret = UPDTExecuteStatus(("/bin/mkdir -p -m 0755 " + ShellWord(fresh)).c_str());
    if (ret != 0) {
        UPDT_ERR("fail to create kest boot folder (%s). WEXITSTATUS()=%d", fresh.c_str(), ret);
        UPDT_ERR("fail to make kest boot folder (%s).", fresh.c_str());
        return -1;
    }
    // Every failure after the mkdir removes the partial .new folder, so a retry starts clean.
    auto fail = [&] {
        UPDT_ERR("fail to back up image to %s", dest.c_str());
        kest::updater::RemoveTree(fresh);
        return -1;
    };
    // The descriptor closes at once. Only a new, empty file is needed here, and the grep below
    // appends to it.
    if (!CreateAfresh(kRecoverList, 0600)) {
        UPDT_ERR("failed to create %s [%m]", kRecoverList);
        return fail();
    }
    for (const auto &f : files) {
        if (Copy("-rf", f, fresh) != 0) {
            UPDT_ERR("fail to backup image files. file(%s), to path(%s)", f.c_str(), fresh.c_str());
            return fail();
        }
        // A case-insensitive, fixed-string match of the name against the package list. grep exits
        // nonzero when no line matches, so a file without a checksum line fails the backup.
        std::string grep = "/bin/grep -i -F -- " + ShellWord(f) + " " + UPDT_CHECKSUM_LIST + " >> " + kRecoverList;
        ret = UPDTExecuteStatus(grep.c_str());
        if (ret != 0) {
            UPDT_ERR("failed to get checksum, file(%s), Error[%d]", f.c_str(), ret);
            return fail();
        }
    }
    if (Copy("-af", kRecoverList, fresh + "/" + UPDT_CHECKSUM_LIST) != 0) {
        UPDT_ERR("failed to update recover patch checksum");
        return fail();
    }
    // On disk before it replaces the old copy; then the swap, made durable.
    UniqueFd fresh_fd(open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // syncfs flushes the whole filesystem that holds the new folder, so its files are on disk
    // before the swap.
    if (!fresh_fd || syncfs(fresh_fd.get()) != 0) {
        UPDT_ERR("failed to sync %s [%m]", fresh.c_str());
        return fail();
    }
    struct stat st;
    // When dest exists, RENAME_EXCHANGE swaps the two names in one step, and afterwards "fresh"
    // names the old copy. Otherwise a plain rename is used.
    bool swapped = lstat(dest.c_str(), &st) == 0
                       ? renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0
                       : rename(fresh.c_str(), dest.c_str()) == 0;
    // The folder that holds dest is synced so the rename itself survives a power cut.
    const std::string parent = dest.substr(0, dest.rfind('/'));
    if (!swapped || !kest::updater::SyncDir(parent)) {
        UPDT_ERR("failed to put %s in place [%m]", dest.c_str());
        return fail();
    }
    // After a first-time rename nothing exists at "fresh", and this removal finds nothing.
    kest::updater::RemoveTree(fresh);  // the old copy, swapped out
    UPDT_INFO("successfully backup image for System Migration in path (%s).", dest.c_str());
    return 0;
}

int SystemMigrationBackup() {
    std::vector<char> table(kMigrationSlots * UPDT_NAME_SLOT);
    int count = 0;
    int result = -1;
    if (UPDTListPatchFiles(".", table.data(), static_cast<int>(table.size()), &count) != 0) {
        UPDT_ERR("fail to get system patch file names");
    } else {
        std::vector<std::string> files;
        // Each slot holds a NUL-terminated name, so the slot's start is enough to build the
        // string.
        for (int i = 0; i < count; ++i) files.emplace_back(table.data() + static_cast<size_t>(i) * UPDT_NAME_SLOT);
        char device[32] = {0};
        XLIBCDiskSysDevicePathGet(device, sizeof device);
        if (UPDTMountRoot(device) != 0)
            UPDT_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        else
            result = CopyForMigration(files, std::string(UPDT_ROOT_MOUNT) + UPDT_MIGRATION_DIR);
    }
    // Runs on every path, including a failed listing and a failed mount.
    UPDTUnmount(UPDT_ROOT_MOUNT);
    return result;
}

// A nonzero decompress forces extraction without checking space. Otherwise the four declared sizes
// in KiB plus the reserve must fit: a total of 200000 needs 210240 KiB free.
bool ShouldExtract(const PatchVersionInfo *patch, int decompress) {
    if (decompress) return true;
    long long total = static_cast<long long>(patch->extract_size + patch->package_extract_size +
                                             patch->indexdb_extract_size + patch->kesthdpackimg_extract_size);
    // A package that declares no sizes gives a total of 0, and that is refused.
    if (total <= 0) {
        UPDT_ERR("Bad parameters %lld", total);
        return false;
    }
    struct statfs fs;
    if (statfs(Volume().c_str(), &fs) != 0) {
        UPDT_ERR("Failed to statfs %s [%m]", Volume().c_str());
        return false;
    }
    // Free blocks for unprivileged users, times the block size, in KiB.
    unsigned long long free_kib = static_cast<unsigned long long>(fs.f_bsize) * fs.f_bavail / 1024;
    unsigned long long required = static_cast<unsigned long long>(total + kReserveKiB);
    if (free_kib >= required) return true;
    UPDT_ERR("Require %llu KB > free space %llu KB", required, free_kib);
    return false;
}

// Phase C while the archive is decompressed: 0 to 70 by the output's size.
// A package that declares no extract size shows 0 until the end.
int ExtractProgress(off_t bytes, uint64_t extract_kib) {
    if (extract_kib == 0) return 0;
    // Example: 512 MiB written is 524288 KiB. Against an extract_kib of 1048576 that gives 50
    // percent, which the next line scales to 35.
    long long percent = static_cast<long long>(bytes / 1024) * 100 / static_cast<long long>(extract_kib);
    // The 0.7 factor keeps the bar within kExtractShare, which is 70.
    return static_cast<int>(static_cast<double>(percent) * 0.7);
}

// Waits up to a second for the child to end, without a busy poll: on a
// kernel without process descriptors, a plain second's sleep.
void WaitUpToASecond(int pidfd) {
    if (pidfd >= 0) {
        pollfd p = {pidfd, POLLIN, 0};
        // poll returns when the pidfd becomes readable at the child's exit, or after 1000 ms. An
        // error falls through to the plain sleep.
        if (poll(&p, 1, 1000) >= 0) return;
    }
    sleep(1);
}

bool Extract(const PatchVersionInfo *patch, const std::string &output) {
    UPDT_INFO("Decompress hda1.tgz to KestUpgrade.tar");
    std::string command =
        "/usr/bin/xz -cd " + ShellWord(UpdateDir() + "/hda1.tgz") + " > " + ShellWord(output);
    // Flushing stdio before the fork keeps buffered output from being written twice, once by the
    // parent and once by the child.
    fflush(nullptr);
    // Read before the fork so the child can tell whether it has already been orphaned.
    const pid_t parent = getpid();
    pid_t child = XLIBCProcForkCloseIO();
    if (child < 0) {
        UPDT_ERR("XLIBCProcFork fail" UPDT_ERR_FMT, UPDT_ERR_ARGS);
        return false;
    }
    if (child == 0) {
        // The decompression dies with the update: a killed update must not
        // leave a writer behind that garbles the next run's archive. So the
        // shell (and the xz it becomes) is this very process.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the child has been reparented and no signal
        // will come, so it leaves at once.
        if (getppid() != parent) _exit(1);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        // _exit, not exit, so a failed exec runs none of the parent's atexit handlers or stdio
        // flushes.
        _exit(1);
    }
    // pidfd_open returns -1 on a kernel without it, and WaitUpToASecond then sleeps instead.
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    int status = 0;
    for (;;) {
        // The update is stopping: the archive goes with it (the caller cleans up).
        if (kest::updater::StopSignal() != 0) kill(child, SIGKILL);
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) {
            // A made-up exit status of 1, so the check after the loop reports failure.
            status = 1 << 8;
            break;
        }
        struct stat st;
        off_t size = 0;
        // Before the shell creates the output, ENOENT counts as size 0 and nothing is logged.
        if (stat(output.c_str(), &st) == 0)
            size = st.st_size;
        else if (errno != ENOENT)
            UPDT_ERR("failed to stat %s, err=%m", output.c_str());
        UPDTWriteProgress('C', ExtractProgress(size, patch->extract_size));
        WaitUpToASecond(pidfd.get());
    }
    // A child ended by a signal, including the stop's SIGKILL, counts as a failure.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    UPDT_ERR("UPDTExecute(%s) fail.", command.c_str());
    return false;
}

int StageArchives(const PatchVersionInfo *patch, int decompress) {
    const std::string dir = UpdateDir();
    // Without hda1.tgz no checksum is written, and the progress jumps straight to 70.
    if (Exists(dir + "/hda1.tgz")) {
        std::string result;
        if (ShouldExtract(patch, decompress)) {
            // Extracted, the archive is staged as ".tar"; moved, it is staged as ".tar.gz".
            result = OnVolume("KestUpgrade.tar");
            if (!Extract(patch, result)) return -1;
        } else {
            UPDT_INFO("Move hda1.tgz to %s", "KestUpgrade.tar.gz");
            result = OnVolume("KestUpgrade.tar.gz");
            std::string command = "/bin/mv -f " + ShellWord(dir + "/hda1.tgz") + " " + ShellWord(result);
            if (UPDTExecute(command.c_str()) != 0) {
                UPDT_ERR("UPDTExecute(%s) fail.", command.c_str());
                return -1;
            }
        }
        // The checksum is written for whichever of the two names was staged.
        if (UPDTWriteArchiveChecksum(result.c_str()) != 0) {
            UPDT_ERR("Failed to write checksum of %s under %s", result.c_str(), Volume().c_str());
            return -1;
        }
    }
    UPDTWriteProgress('C', kExtractShare);
    const struct {
        const char *from, *to;
    } archives[] = {{"packages", "KestUpgradePackages"},
                    {"indexdb.txz", "KestUpgradeIndexdb.txz"},
                    {"kesthdpack_img.txz", "KestUpgradeKesthdpackImg.txz"}};
    for (const auto &a : archives) {
        // A source that isn't in the package is skipped. Only a failed move fails the staging.
        if (!Exists(dir + "/" + a.from)) continue;
        std::string command = "/bin/mv -f " + ShellWord(dir + "/" + a.from) + " " + ShellWord(OnVolume(a.to));
        // The next boot installs what is staged: a missing archive is a
        // failed staging, not a warning.
        if (UPDTExecute(command.c_str()) != 0) {
            UPDT_ERR("mv %s to %s/%s fail.", a.from, Volume().c_str(), a.to);
            return -1;
        }
    }
    const std::string tool = dir + "/sas_fw_upgrade_tool";
    // The tool needs execute permission. The old staged copy is removed first, because mv onto an
    // existing folder would move the tool inside it.
    if (access(tool.c_str(), X_OK) == 0) {
        RemoveStaged(OnVolume("sas_fw_upgrade_tool"), true);
        std::string command = "/bin/mv -f " + ShellWord(tool) + " " + ShellWord(OnVolume("sas_fw_upgrade_tool"));
        // A failure here is only logged, and the staging still returns 0.
        if (UPDTExecute(command.c_str()) != 0) UPDT_ERR("%s fail.", command.c_str());
    }
    return 0;
}

// Eleven lines, each ending with a blank; the exact bytes the dump relies on.
constexpr const char kDumpScriptText[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/kest/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > ${PGDATA}/pg_upgrade_dump.log "
    "2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

// True when `path` still is the regular file behind `fd`.
bool SameFile(const char *path, int fd) {
    struct stat by_path, by_fd;
    // lstat on the path does not follow a symlink. Matching device and inode numbers prove the
    // name still leads to the file written through fd.
    return lstat(path, &by_path) == 0 && fstat(fd, &by_fd) == 0 && S_ISREG(by_path.st_mode) &&
           by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

void DumpDatabase() {
    char build[256] = {0};
    // Without a readable build number, no dump is made and any leftover script is removed.
    if (XLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof build, 0) <= 0) {
        UPDT_ERR("Failed to get build number");
        unlink(kDumpScript);
        UPDT_ERR("Failed to dump pgsql database.");
        return;
    }
    // Builds 5874 and later make no dump.
    if (strtol(build, nullptr, 10) >= 5874) {
        unlink(kDumpScript);
        return;
    }
    UniqueFd fd = CreateAfresh(kDumpScript, 0700);
    // The minus one drops the array's terminating NUL.
    const size_t length = sizeof kDumpScriptText - 1;
    // The script is written in full and fsynced before it is run.
    if (!fd || write(fd.get(), kDumpScriptText, length) != static_cast<ssize_t>(length) || fsync(fd.get()) != 0) {
        UPDT_ERR("failed to create script for upgrading PostgreSQL [%m]");
        unlink(kDumpScript);
        UPDT_ERR("Failed to dump pgsql database.");
        return;
    }
    // Checked right before the run, so a file swapped in at the name is not executed.
    if (!SameFile(kDumpScript, fd.get()) || XLIBCExec("/bin/sh", kDumpScript, nullptr, nullptr, nullptr) != 0) {
        UPDT_ERR("failed to dump database" UPDT_ERR_FMT, UPDT_ERR_ARGS);
        UPDT_ERR("Failed to dump pgsql database.");
    }
    // The script is removed after every attempt.
    unlink(kDumpScript);
}

}  // namespace

extern "C" void UPDTCleanUpgradeFiles(void) {
    // Removes each name that StageArchives can create; the two folders are removed as trees.
    Boundary(0, "staging", [] {
        RemoveStaged(OnVolume("KestUpgrade.tar"), false);
        RemoveStaged(OnVolume("KestUpgrade.tar.gz"), false);
        RemoveStaged(OnVolume("KestUpgradePackages"), true);
        RemoveStaged(OnVolume("KestUpgradeIndexdb.txz"), false);
        RemoveStaged(OnVolume("KestUpgradeKesthdpackImg.txz"), false);
        RemoveStaged(OnVolume("sas_fw_upgrade_tool"), true);
        return 0;
    });
}

extern "C" int UPDTListPatchFiles(const char *dir, char *names, int capacity, int *count) {
    // Null pointers or a capacity of 0 or less return -1 before Boundary is entered.
    if (!dir || !names || capacity <= 0 || !count) return -1;
    return Boundary(-1, "staging", [&] { return ListPatchFiles(dir, names, capacity, count); });
}

extern "C" int UPDTSystemMigrationBackup(void) {
    return Boundary(-1, "staging", [] { return SystemMigrationBackup(); });
}

extern "C" int UPDTStageArchives(const PatchVersionInfo *patch, int decompress) {
    // A null patch returns -1 without entering Boundary.
    if (!patch) return -1;
    return Boundary(-1, "staging", [&] { return StageArchives(patch, decompress); });
}

extern "C" void UPDTDumpDatabase(void) {
    Boundary(0, "staging", [] {
        DumpDatabase();
        return 0;
    });
}
