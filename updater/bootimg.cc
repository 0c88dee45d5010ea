#include "kest/bootimg.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "internal/boundary.h"
#include "internal/durable.h"
#include "internal/fd.h"
#include "internal/log.h"
#include "internal/shell_word.h"
#include "kest/cksum.h"
#include "kest/file.h"
#include "kest/proc.h"
#include "kest/settings.h"
#include "kest/shell.h"
#include "kest/version.h"

using kest::updater::Boundary;
using kest::updater::CopySynced;
using kest::updater::RemoveTree;
using kest::updater::ReplaceWith;
using kest::updater::SyncDir;
using kest::updater::ShellWord;
using kest::updater::UniqueFd;

namespace {

constexpr const char *kScratchList = "/tmp/checksum.kest.tmp";

const BootImageEntry kTable[UPDT_BOOT_IMAGE_ROWS] = {
    {"zImage", "zImage", 0, 1},
    {"rd.gz", "rd.gz", 0, 1},
    {"vendor", "vender", 0, 0},
    {"grub_cksum.kest", "grub_cksum.kest", 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0},
    {"updater", "updater", 0, 0},
    {"VERSION", "VERSION", 0, 0},
    {"checksum.kest", "checksum.kest", 0, 0},
};

std::string BackupDir() { return std::string(UPDTGetSettings()->target_volume) + "/" + UPDT_BACKUP_DIR; }

std::string OnBoot(const char *name) { return std::string(UPDT_BOOT_MOUNT) + "/" + name; }

bool IsRemoval(const BootImageEntry &row) {
    const std::string name = row.package_name;
    return name == "updater" || name == "VERSION" || (name == "hda1.tgz" && !UPDTGetSettings()->emmc_boot);
}

// The scratch list lives in world-writable /tmp: made afresh by this
// process, so the appends through the shell cannot land in a planted file.
bool CreateScratchList() {
    unlink(kScratchList);
    UniqueFd fd(open(kScratchList, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        UPDT_ERR("Failed to create %s [%m]", kScratchList);
        return false;
    }
    return true;
}

// The package file `name` as a path that stays inside the package (the
// current folder) once every link is followed; empty when it leads out.
std::string InPackage(const char *name) {
    std::unique_ptr<char, decltype(&free)> dir(realpath(".", nullptr), free);
    std::unique_ptr<char, decltype(&free)> file(realpath(name, nullptr), free);
    if (!dir || !file) return "";
    std::string inside = std::string(dir.get()) + "/";
    return strncmp(file.get(), inside.c_str(), inside.size()) == 0 ? file.get() : "";
}

int InitPatch(BootImageEntry *table, int count) {
    for (int i = 0; i < count; ++i) {
        BootImageEntry &row = table[i];
        struct stat st;
        struct stat link;
        if (lstat(row.package_name, &link) == 0) {
            // A FIFO or device would hang the copy and the list's grep; a
            // link out of the package would put any file of the system on
            // the boot partition.
            if (stat(row.package_name, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
                UPDT_ERR("%s(%d): failed to stat file %s", "KESTBootInitPatch", __LINE__, row.package_name);
                return -1;
            }
            if (InPackage(row.package_name).empty()) {
                UPDT_ERR("%s(%d): %s leads out of the package", "KESTBootInitPatch", __LINE__, row.package_name);
                return -1;
            }
            row.present = 1;
            continue;
        }
        row.present = 0;
        if (row.required) {
            UPDT_ERR("Lake of %s for upgrade", row.package_name);
            return -1;
        }
        std::string on_boot = OnBoot(row.package_name);
        if (stat(on_boot.c_str(), &st) != 0 && errno != ENOENT) {
            UPDT_ERR("Failed to stat file %s", on_boot.c_str());
            return -1;
        }
    }
    return 0;
}

// The backup of record: what each row held on the boot partition when the
// backup was made. Its presence marks the folder as the last complete set
// of an update that has not finished; every run that finishes removes it.
constexpr const char *kRecord = ".record";

enum class Saved { kSaved, kAbsent, kUnsaved };

const char *SavedWord(Saved s) { return s == Saved::kSaved ? "saved" : s == Saved::kAbsent ? "absent" : "unsaved"; }

std::string RecordPath() { return BackupDir() + "/" + kRecord; }

// Owned by this process's user and not a link: the volume is shared, and a
// folder or file a user planted there is never trusted as a backup.
bool Ours(const std::string &path, bool dir) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && (dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
           st.st_uid == geteuid();
}

bool HasRecord(const std::string &dir) { return Ours(dir, true) && Ours(dir + "/" + kRecord, false); }

// Rows by boot name; empty when the folder has no record.
std::map<std::string, Saved> ReadRecord() {
    std::map<std::string, Saved> rows;
    if (!HasRecord(BackupDir())) return rows;
    std::ifstream in(RecordPath());
    std::string name, word;
    while (in >> name >> word)
        rows[name] = word == "saved" ? Saved::kSaved : word == "absent" ? Saved::kAbsent : Saved::kUnsaved;
    return rows;
}

bool WriteRecord(const std::string &dir, const std::string &text) {
    UniqueFd fd(open((dir + "/" + kRecord).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd.get()) == 0;
}

bool SameBytes(const std::string &a, const std::string &b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

bool OnBootExists(const char *name) {
    struct stat st;
    return lstat(OnBoot(name).c_str(), &st) == 0;
}

// Every row the boot partition holds goes into a fresh folder beside the
// backup, each file synced; the folder then replaces the backup by rename.
// A backup of record (an unfinished update's) is kept instead: the boot
// partition may hold a half-written set by now.
int BackupImages(const BootImageEntry *table, int count) {
    const std::string backup = BackupDir();
    struct stat st;
    if (lstat(backup.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            UPDT_ERR("fail to create %s.", backup.c_str());
            return -1;
        }
        if (HasRecord(backup)) {
            UPDT_INFO("%s holds the images of an update that did not finish: kept as the backup", backup.c_str());
            return 0;
        }
    }
    const std::string fresh = backup + ".new";
    const char *volume = UPDTGetSettings()->target_volume;
    if (access(volume, F_OK) != 0) XLIBCExecl("/bin/mkdir", PROC_NULL_STDIO | PROC_CLOSE_FDS, "-p", "--", volume, nullptr);
    if (!RemoveTree(fresh) || mkdir(fresh.c_str(), 0700) != 0) {
        UPDT_ERR("fail to create %s.", backup.c_str());
        return -1;
    }
    std::string record;
    for (int i = 0; i < count; ++i) {
        const BootImageEntry &row = table[i];
        const std::string from = OnBoot(row.boot_name), to = fresh + "/" + row.boot_name;
        Saved saved = Saved::kSaved;
        if (lstat(from.c_str(), &st) != 0 && errno == ENOENT && !(row.present && row.required)) {
            saved = Saved::kAbsent;
        } else if (!CopySynced(from, to)) {
            // The install replaces or removes every row the package has: a
            // rollback could not put such a row back, so nothing is written.
            if (row.present) {
                UPDT_ERR("fail to backup images. %s [%m]", ("cp -f " + from + " " + fresh).c_str());
                RemoveTree(fresh);
                return -1;
            }
            UPDT_ERR("fail to back up %s, left out: this package does not change it [%m]", from.c_str());
            saved = Saved::kUnsaved;
        }
        record += std::string(row.boot_name) + " " + SavedWord(saved) + "\n";
    }
    bool ok = WriteRecord(fresh, record) && SyncDir(fresh);
    if (ok && lstat(backup.c_str(), &st) == 0) ok = RemoveTree(backup);  // stale: a finished update's
    ok = ok && rename(fresh.c_str(), backup.c_str()) == 0 && SyncDir(UPDTGetSettings()->target_volume);
    if (!ok) {
        UPDT_ERR("fail to create %s. [%m]", backup.c_str());
        RemoveTree(fresh);
        return -1;
    }
    return 0;
}

int InstallImages(const BootImageEntry *table, int count, int small_update) {
    SystemVersionInfo sys;
    PatchVersionInfo patch;
    int error = 0;
    if (UPDTGetSysInfo("/", &sys, &error) != 0) {
        UPDT_ERR("Failed to get sys (/) info");
        return error;
    }
    const char *dir = UPDTGetSettings()->update_dir[0] ? UPDTGetSettings()->update_dir : ".";
    if (UPDTGetPatchInfo(dir, &patch, &error) != 0) {
        UPDT_ERR("Failed to get patch (%s) info", dir);
        return error;
    }
    UPDTExecuteStatus((std::string("/bin/rm -f ") + kScratchList).c_str());
    if (!small_update && !CreateScratchList()) return -1;

    for (int i = 0; i < count; ++i) {
        const BootImageEntry &row = table[i];
        if (!row.present || strcmp(row.boot_name, UPDT_CHECKSUM_LIST) == 0) continue;
        bool done;
        if (IsRemoval(row)) {
            UPDT_INFO("file [%s/%s] is being removed", UPDT_BOOT_MOUNT, row.package_name);
            done = unlink(OnBoot(row.package_name).c_str()) == 0 || errno == ENOENT;
        } else {
            if (!small_update) {
                // The line names the package's file ("vender" for the
                // "vendor" row); the name is never taken for an option.
                std::string grep = "/bin/grep -i -F -- " + ShellWord(row.package_name) + " " + UPDT_CHECKSUM_LIST +
                                   " >> " + kScratchList;
                if (UPDTExecuteStatus(grep.c_str()) != 0) {
                    UPDT_ERR("Fail to get checksum. [%s]", grep.c_str());
                    return -1;
                }
                UPDT_INFO("checksum generated by [%s]", grep.c_str());
            }
            UPDT_INFO("file [%s] is being copied to [%s]", row.package_name, UPDT_BOOT_MOUNT);
            const std::string source = InPackage(row.package_name);
            done = !source.empty() && ReplaceWith(source, OnBoot(row.package_name));
        }
        if (!done) {
            UPDT_ERR("fail to install patch.");
            return -1;
        }
        UPDT_INFO("file [%s/%s] process done.", UPDT_BOOT_MOUNT, row.package_name);
    }
    if (!small_update) {
        std::string command = std::string("/bin/cp -f ") + kScratchList + " " + OnBoot(UPDT_CHECKSUM_LIST);
        if (!ReplaceWith(kScratchList, OnBoot(UPDT_CHECKSUM_LIST))) {
            UPDT_ERR("Cmd [%s] fail, ret = %d [%m]", command.c_str(), -1);
            return -1;
        }
        UPDT_INFO("checksum file updated by [%s]", command.c_str());
    }
    int ret = SyncDir(UPDT_BOOT_MOUNT) ? UPDTExecuteStatus("/bin/sync") : -1;
    if (ret != 0) {
        UPDT_ERR("Cmd [%s] fail, ret = %d", "/bin/sync", ret);
        return -1;
    }
    return 0;
}

// One row back as the backup of record says; 0 restored, else failed. A
// row absent from both sides counts as restored.
int RestoreRow(const BootImageEntry &row, Saved saved, const std::string &backup_dir) {
    const std::string backup = backup_dir + "/" + row.boot_name;
    const std::string on_boot = OnBoot(row.boot_name);
    if (saved == Saved::kUnsaved) {
        UPDT_ERR("no backup of [%s] was made: left as it is", row.boot_name);
        return row.present ? -1 : 0;
    }
    if (saved == Saved::kSaved) {
        int result = Ours(backup, false) && ReplaceWith(backup, on_boot) ? 0 : -1;
        UPDT_INFO("Copying file [%s] as [%s], result[%d]", backup.c_str(), on_boot.c_str(), result);
        return result;
    }
    int result = unlink(on_boot.c_str()) == 0 || errno == ENOENT ? 0 : -1;
    UPDT_INFO("Removing file [%s], result[%d]", on_boot.c_str(), result);
    return result;
}

int RestoreImages(const BootImageEntry *table, int count) {
    int failed = 0;
    const std::string backup_dir = BackupDir();
    const std::map<std::string, Saved> record = ReadRecord();
    for (int i = 0; i < count; ++i) {
        const BootImageEntry &row = table[i];
        const std::string backup = backup_dir + "/" + row.boot_name;
        Saved saved;
        if (!record.empty()) {
            auto it = record.find(row.boot_name);
            saved = it == record.end() ? Saved::kAbsent : it->second;
        } else {
            saved = XLIBCFileExist(backup.c_str()) == 1 ? Saved::kSaved : Saved::kAbsent;  // a folder without record
        }
        // A row this package does not carry may still differ from the
        // record when the record is an earlier, unfinished update's.
        bool differs = saved == Saved::kSaved    ? !SameBytes(backup, OnBoot(row.boot_name))
                       : saved == Saved::kAbsent ? OnBootExists(row.boot_name)
                                                 : false;
        if (!row.present && !differs) {
            UPDT_INFO("Skip restoring [%s]", row.boot_name);
            continue;
        }
        UPDT_INFO("Restoring [%s]", row.boot_name);
        if (RestoreRow(row, saved, backup_dir) != 0) {
            UPDT_ERR("Restore [%s] fail, remove it from kestboot", row.boot_name);
            failed = 1;
        }
    }
    if (!SyncDir(UPDT_BOOT_MOUNT) || UPDTExecuteStatus("/bin/sync") != 0) {
        UPDT_ERR("Cmd [%s] fail, ret = %d", "/bin/sync", -1);
        failed = 1;
    }
    return failed ? -1 : 0;
}

// The record goes first, synced: from then on a leftover folder is stale.
int RetireBackup(int remove_folder) {
    const std::string backup = BackupDir();
    if (unlink(RecordPath().c_str()) != 0 && errno != ENOENT) {
        UPDT_ERR("fail to remove %s [%m]", RecordPath().c_str());
        return -1;
    }
    SyncDir(backup);
    if (!remove_folder) return 0;
    if (!RemoveTree(backup)) {
        UPDT_ERR("fail to remove %s [%d]", backup.c_str(), -1);
        return -1;
    }
    SyncDir(UPDTGetSettings()->target_volume);
    return 0;
}

// Changes back to the directory it was made in, whatever happens between.
class DirectoryReturn {
public:
    DirectoryReturn() : path_(getcwd(nullptr, 0), free) {
        if (!path_) UPDT_ERR("Failed to getcwd [%m]");
    }
    explicit operator bool() const { return path_ != nullptr; }
    bool Return() {
        if (!path_ || returned_) return returned_;
        if (chdir(path_.get()) != 0) {
            UPDT_ERR("Failed to chdir back to %s [%m]", path_.get());
            return false;
        }
        returned_ = true;
        return true;
    }
    ~DirectoryReturn() { Return(); }

private:
    std::unique_ptr<char, decltype(&free)> path_;
    bool returned_ = false;
};

// The last line the checksum tool prints for `name`, without its newline.
bool ChecksumToolLine(const char *name, std::string *line) {
    FILE *pipe = XLIBCPopen("/usr/bin/cksum", "r", "-o", "3", name, nullptr);
    if (!pipe) {
        UPDT_ERR("cksum popen failed!");
        return false;
    }
    char buffer[1024];
    while (XLIBCProcFgets(buffer, sizeof buffer, pipe)) {
        *line = buffer;
        while (!line->empty() && line->back() == '\n') line->pop_back();
    }
    int status = XLIBCPclose(pipe);
    if (status != 0 || line->empty()) {
        UPDT_ERR("Failed to calculate checksum of %s", name);
        return false;
    }
    return true;
}

int WriteArchiveChecksum(const char *path) {
    DirectoryReturn back;
    if (!back) return -1;
    std::string dir_copy = path, base_copy = path;
    std::string dir = dirname(dir_copy.data());
    std::string base = basename(base_copy.data());
    if (chdir(dir.c_str()) != 0) {
        UPDT_ERR("Failed to chdir [%m]");
        return -1;
    }
    if (XLIBCFileExist(base.c_str()) != 1) {
        UPDT_ERR("%s not exists!", path);
        return -1;
    }
    std::string tool_line;
    if (!ChecksumToolLine(base.c_str(), &tool_line)) return -1;
    long long probe = -1, sum = 0, size = 0;
    if (XLIBCCksumSample(base.c_str(), &probe, &sum, &size) != 0) {
        UPDT_ERR("Failed to calculate checksum of %s", path);
        return -1;
    }
    UniqueFd fd(open(UPDT_CHECKSUM_LIST, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        UPDT_ERR("Failed to open file %s", (dir + "/" + UPDT_CHECKSUM_LIST).c_str());
        return -1;
    }
    char line[256];
    int length = snprintf(line, sizeof line, "%s %lld %lld\n", tool_line.c_str(), probe, sum);
    if (length < 0 || length >= static_cast<int>(sizeof line)) {
        UPDT_ERR("Failed to calculate checksum of %s", path);
        return -1;
    }
    // The next boot checks the archive against this line: a short or
    // unsynced one is a failed staging, not a warning.
    if (write(fd.get(), line, static_cast<size_t>(length)) != length || fsync(fd.get()) != 0) {
        UPDT_ERR("writing unequal bytes to file");
        unlink(UPDT_CHECKSUM_LIST);
        return -1;
    }
    if (!back.Return()) return -1;
    UPDT_INFO("checksum of %s is written", path);
    return 0;
}

}  // namespace

extern "C" int UPDTBootImageTableInit(BootImageEntry *table, int count) {
    if (!table || count < UPDT_BOOT_IMAGE_ROWS) return -1;
    memcpy(table, kTable, sizeof kTable);
    return UPDT_BOOT_IMAGE_ROWS;
}

extern "C" int KESTBootInitPatch(BootImageEntry *table, int count) {
    if (!table || count < 0) return -1;
    return Boundary(-1, "bootimg", [&] { return InitPatch(table, count); });
}

extern "C" int UPDTBackupImages(const BootImageEntry *table, int count) {
    if (!table || count < 0) return -1;
    return Boundary(-1, "bootimg", [&] { return BackupImages(table, count); });
}

extern "C" int UPDTInstallImages(const BootImageEntry *table, int count, int small_update) {
    if (!table || count < 0) return -1;
    return Boundary(-1, "bootimg", [&] { return InstallImages(table, count, small_update); });
}

extern "C" int UPDTRestoreImages(const BootImageEntry *table, int count) {
    if (!table || count < 0) return -1;
    return Boundary(-1, "bootimg", [&] { return RestoreImages(table, count); });
}

extern "C" int UPDTBackupOfRecord(void) {
    return Boundary(0, "bootimg", [] { return HasRecord(BackupDir()) ? 1 : 0; });
}

extern "C" int UPDTRetireBackup(int remove_folder) {
    return Boundary(-1, "bootimg", [&] { return RetireBackup(remove_folder); });
}

extern "C" int KESTBootVerifyPatch(const char *dir) {
    if (!dir || XLIBCCksumCheckDir(dir) != 0) {
        UPDT_ERR("%s(%d): fail to copy checksum file.", "KESTBootVerifyPatch", __LINE__);
        return -1;
    }
    return 0;
}

extern "C" int UPDTWriteArchiveChecksum(const char *path) {
    if (!path) return -1;
    return Boundary(-1, "bootimg", [&] { return WriteArchiveChecksum(path); });
}
