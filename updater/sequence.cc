/*
 * Runs a full system update as one ordered sequence. FullUpdate remembers the starting directory,
 * enters the package folder, admits the package and checks the package files. It then flashes the
 * boot images, unless a noflashupdate marker exists, and finally copies or stages the rest. Each
 * step returns false and fills a Failure with an exit code and a rollback flag; RunSteps stops at
 * the first failure, restores the boot images when asked, and writes a negative progress value.
 * UPDTRunFullUpdate holds the run lock and catches stop signals for the whole run, and the steps
 * poll for a stop between actions.
 */
#include "kest/sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/boundary.h"
#include "internal/log.h"
#include "internal/run_guard.h"
#include "internal/shell_word.h"
#include "kest/bootdev.h"
#include "kest/bootimg.h"
#include "kest/capacity.h"
#include "kest/ccc.h"
#include "kest/devinfo.h"
#include "kest/file.h"
#include "kest/firmware.h"
#include "kest/ha.h"
#include "kest/kvfile.h"
#include "kest/proc.h"
#include "kest/progress.h"
#include "kest/servicecfg.h"
#include "kest/settings.h"
#include "kest/shell.h"
#include "kest/staging.h"
#include "kest/szlist.h"
#include "kest/version.h"

using kest::updater::BootHold;
using kest::updater::CatchStopSignals;
using kest::updater::RunLock;
using kest::updater::ShellWord;
using kest::updater::StopSignal;

namespace {

// This is the limit on tries for both the install-and-verify loop and the factory partition copy.
constexpr int kInstallAttempts = 5;
// These are the seconds between unmounting after an install and mounting again to verify.
constexpr int kVerifyPauseSeconds = 5;
constexpr const char *kCongratulations =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

bool Exists(const char *name) { return access(name, F_OK) == 0; }

class FullUpdate {
public:
    // A null program becomes empty, which has no slash, so EnterUpdateDir falls back to
    // target_volume plus "/upd@te".
    FullUpdate(const UPDTRunOptions &options, const char *program) : opt_(options), program_(program ? program : "") {}
    // Covers exits that skip SuccessExit or FailureExit; both of those close remembered_ and set
    // it to -1 themselves.
    ~FullUpdate() {
        if (remembered_ >= 0) close(remembered_);
    }
    int Run();

private:
    int RunSteps();
    // A failure: the code, and whether the boot images go back first.
    struct Failure {
        int code;
        bool rollback;
    };

    // Group mode skips the package size check, image backup, migration backup and staging, and
    // gives up on the first failed verify.
    bool group() const { return UPDTGetSettings()->group_update != 0; }
    void Progress(int value) { UPDTWriteProgress(phase_, value); }
    bool Remember(Failure *f);
    bool EnterUpdateDir(Failure *f);
    bool PackageFilesAreFiles(Failure *f);
    bool Admit(Failure *f);
    bool SmallUpdateUnique();
    bool Flash(Failure *f);
    bool InstallAndVerify(Failure *f);
    void RestoreAfterFailedInstall();
    bool SpecialFactoryUpdate();
    bool Copy(Failure *f);
    bool Stopped(Failure *f);
    void Rollback();
    void RemoveBackup();
    int SuccessExit();
    int FailureExit(int code);

    UPDTRunOptions opt_;
    std::string program_;
    std::string update_dir_;  // absolute, once entered
    int remembered_ = -1;
    char phase_ = 'A';
    // Set once the install has started writing the boot partition: from
    // then on a failure puts the backup of record back.
    bool flash_touched_ = false;
    BootHold boot_;
    // Filled by UPDTBootImageTableInit in Flash and shared by the init, backup, install, restore
    // and rollback calls.
    BootImageEntry table_[UPDT_BOOT_IMAGE_ROWS] = {};
    PatchVersionInfo patch_ = {};
};

// Between steps: a stop signal ends the run here, putting back what the
// flash wrote.
bool FullUpdate::Stopped(Failure *f) {
    // The code is UPDT_STOPPED_BASE plus the signal number, so SIGTERM (15) gives the base plus
    // 15. The rollback flag is always set, and Rollback decides from flash_touched_ whether
    // anything goes back.
    int sig = StopSignal();
    if (sig == 0) return false;
    UPDT_ERR("stopped by signal %d", sig);
    *f = {UPDT_STOPPED_BASE + sig, true};
    return true;
}

bool FullUpdate::Remember(Failure *f) {
    // Called twice: from RunSteps and again from Flash. By the Flash call the current directory is
    // already the update folder, so that folder becomes where the exits return.
    if (remembered_ >= 0) close(remembered_);
    remembered_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (remembered_ < 0) {
        UPDT_ERR("fail to open current directory. errno=%d, %s", errno, strerror(errno));
        *f = {1, false};
        return false;
    }
    return true;
}

// The second entry goes to the absolute folder the first one found: a
// relative program path ("pkg/updater") means nothing from inside it.
bool FullUpdate::EnterUpdateDir(Failure *f) {
    // The first call derives the folder from the program path: "pkg/updater" gives "pkg",
    // "/updater" gives "/", and a bare "updater" gives target_volume + "/upd@te". Later calls
    // reuse the absolute path.
    std::string dir = update_dir_;
    if (dir.empty()) {
        dir = program_.substr(0, 255);
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos)
            dir = std::string(UPDTGetSettings()->target_volume) + "/upd@te";
        else
            dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
    if (chdir(dir.c_str()) != 0) {
        UPDT_ERR("fail to chdir, errno = %d, %s", errno, strerror(errno));
        *f = {3, false};
        return false;
    }
    char cwd[256];
    // A path of 256 bytes or more makes getcwd fail, ending the run with code 3.
    if (!getcwd(cwd, sizeof cwd)) {
        UPDT_ERR("Failed to getcwd [%m]");
        *f = {3, false};
        return false;
    }
    update_dir_ = cwd;
    UPDTSetUpdateDir(cwd);
    return true;
}

// Files the copy step reads whether or not the flash runs: a FIFO or a
// device would hang grep or xz for good.
bool FullUpdate::PackageFilesAreFiles(Failure *f) {
    for (const char *name : {UPDT_CHECKSUM_LIST, "hda1.tgz"}) {
        struct stat st;
        // Missing files are allowed. A dangling symlink passes lstat but fails stat, giving code
        // 19, while a link to a regular file passes.
        if (lstat(name, &st) != 0 && errno == ENOENT) continue;
        if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) {
            UPDT_ERR("%s(%d): failed to stat file %s", "KESTBootInitPatch", __LINE__, name);
            *f = {19, false};
            return false;
        }
    }
    return true;
}

bool FullUpdate::SmallUpdateUnique() {
    SystemVersionInfo sys;
    int error = 0;
    // A failure to read the system info returns false without a log line of its own; Admit then
    // logs and fails with 12.
    if (UPDTGetSysInfo("/", &sys, &error) != 0) return false;
    struct stat st;
    if (stat("VERSION", &st) != 0 || st.st_size == 0 || (st.st_mode & 0xF100) != 0x8100) {
        UPDT_ERR("the file [%s] is not exist", "VERSION");
        return false;
    }
    char unique[129] = {0};
    // A result of 1 or less counts as failure. The buffer holds 128 characters plus a NUL,
    // matching the 128-character comparison.
    if (XLIBCFileGetKeyValue("VERSION", "unique", unique, sizeof unique, 0) <= 1) {
        UPDT_ERR("Fail to Read Patch Unique");
        return false;
    }
    if (strncmp(sys.unique, unique, 128) != 0) {
        UPDT_ERR("Org Unique = [%s], New Unique=[%s]", sys.unique, unique);
        return false;
    }
    return true;
}

bool FullUpdate::Admit(Failure *f) {
    // Full non-group runs check the package size. Small updates instead match the package's unique
    // value against the running system's. Group full runs do neither.
    if (!opt_.small_update && !group()) {
        int r = CheckPackageSize(UPDTIsNetworkInstall(), &patch_);
        if (r != 0) {
            UPDT_ERR("fail to analyze, error = %d, %s", r, strerror(errno));
            *f = {r, false};
            return false;
        }
    } else if (opt_.small_update && !SmallUpdateUnique()) {
        UPDT_ERR("fail to analyze smallupdate Unique");
        *f = {12, false};
        return false;
    }
    if (CCCIsRunning() && !HAIsRunning()) {
        int r = CCCHostUpgradePrepare();
        // CCC results map as follows: 0 or 1 means success, 2 gives 56, 3 gives 58, and anything
        // else gives 57 (for example, -1 gives 57).
        int mapped = r == 0 || r == 1 ? 0 : r == 2 ? 56 : r == 3 ? 58 : 57;
        if (mapped != 0) {
            UPDT_ERR("fail to analyze ccc, error = %d", mapped);
            *f = {mapped, false};
            return false;
        }
    }
    if (Exists("updater_manutil")) {
        const char *name = "updater_manutil";
        UPDT_INFO("%s exist, execute %s", name, name);
        // update_dir was set by EnterUpdateDir. The tool's failure is only logged.
        std::string tool = std::string(UPDTGetSettings()->update_dir) + "/" + name;
        if (XLIBCExec(tool.c_str(), UPDTGetSettings()->update_dir, UPDTGetSettings()->target_volume, nullptr, nullptr) !=
            0)
            UPDT_ERR("Fail to execute %s", name);
    }
    // The stop check comes last, after admission's work has finished.
    return !Stopped(f);
}

// The install put part of the package on the partition and the restore put
// the backup back: once the partition verifies again, the backup is no
// longer the only complete set (it stays, as stale).
void FullUpdate::RestoreAfterFailedInstall() {
    // Group runs made no backup, so there is nothing to restore.
    if (group()) return;
    if (UPDTRestoreImages(table_, UPDT_BOOT_IMAGE_ROWS) != 0) return;
    if (KESTBootVerifyPatch(UPDT_BOOT_MOUNT) == 0) UPDTRetireBackup(0);
}

bool FullUpdate::InstallAndVerify(Failure *f) {
    for (int attempt = 0; attempt < kInstallAttempts; ++attempt) {
        // From here the boot partition holds new images: a failure restores them.
        flash_touched_ = true;
        if (UPDTInstallImages(table_, UPDT_BOOT_IMAGE_ROWS, opt_.small_update) != 0) {
            UPDT_ERR("failed to install images");
            RestoreAfterFailedInstall();
            boot_.Unmount();
            // The restore already ran, so this failure carries no rollback.
            flash_touched_ = false;  // restored already
            *f = {16, false};
            return false;
        }
        Progress(60);
        // Small updates return right after the install, with no unmount or verify.
        if (opt_.small_update) return true;
        if (!boot_.Unmount()) UPDT_ERR("fail to lock boot partition");
        // The run lock keeps other updates out while the boot lock is free.
        if (Stopped(f)) return false;
        sleep(kVerifyPauseSeconds);
        // Stop checks bracket the pause, so a stop never waits out more than the one sleep.
        if (Stopped(f)) return false;
        if (!boot_.Mount()) {
            UPDT_ERR("fail to unlock boot partition");
            *f = {21, true};
            return false;
        }
        // In non-group runs, a failed verify loops back to reinstall. After five failures the
        // result is code 21 with rollback.
        if (KESTBootVerifyPatch(UPDT_BOOT_MOUNT) == 0) return true;
        UPDT_ERR("failed to verify images, retry %d", attempt);
        // In group mode, one failed verify ends the run with code 21 and no rollback.
        if (group()) {
            boot_.Unmount();
            *f = {21, false};
            return false;
        }
    }
    boot_.Unmount();
    *f = {21, true};
    return false;
}

bool FullUpdate::SpecialFactoryUpdate() {
    // Each attempt mounts the factory partition, copies three files with cp -af and always tries
    // to unmount. An unmount failure is logged only when the copies succeeded.
    for (int attempt = 0; attempt < kInstallAttempts; ++attempt) {
        bool ok = true;
        if (KESTBoot1Mount() != 0) {
            UPDT_ERR("Failed to mount factory partition");
            ok = false;
        }
        const struct {
            const char *file, *dest;
        } copies[] = {{"rd.gz", "/tmp/bootmnt/rd.gz"}, {"zImage", "/tmp/bootmnt/zImage"},
                      {"grub.conf", "/tmp/bootmnt/EFI/boot/"}};
        for (const auto &c : copies) {
            if (!ok) break;
            if (XLIBCExecl("/bin/cp", PROC_NULL_STDIO | PROC_CLOSE_FDS, "-af", c.file, c.dest, nullptr) != 0) {
                UPDT_ERR("Failed to update %s on kestboot1", c.file);
                ok = false;
            }
        }
        if (KESTBoot1Unmount() != 0 && ok) UPDT_ERR("Failed to unlock factory partition");
        if (ok) return true;
        UPDT_INFO("failed to specially update factory partition, retry %d", attempt);
    }
    UPDT_ERR("fail to specially upgrade factory partition");
    return false;
}

bool FullUpdate::Flash(Failure *f) {
    UPDT_INFO("==== Start flash update ====");
    UPDT_INFO("This is X86 platform");
    // UPDTRemoveBootFile gives 0 for an absent file and a non-negative code when rm fails, so only
    // a mount failure (-1) stops the flash here.
    for (const char *archive : {"i211Tools.tgz", "i211-tools.txz", "realtek-r8168-pg-tools.txz"}) {
        if (UPDTRemoveBootFile(archive) < 0) {
            *f = {21, false};
            return false;
        }
    }
    UPDTBootImageTableInit(table_, UPDT_BOOT_IMAGE_ROWS);
    UPDT_INFO("The KestBoot partitions exist.");
    if (!Remember(f) || !EnterUpdateDir(f)) return false;
    Progress(10);
    // Phase 'A' ends at 10, and phase 'P' starts at 0.
    phase_ = 'P';
    Progress(0);

    if (!Exists("uboot_do_upd.sh")) {
        UPDT_INFO("%s(%d): Skip bootloader update, no %s exists", "KESTRedBootUpdCheckAndApply", __LINE__,
                  "uboot_do_upd.sh");
    } else if (UPDTExecuteStatus(group() ? "/bin/sh uboot_do_upd.sh -g" : "/bin/sh uboot_do_upd.sh") < 0) {
        UPDT_ERR("%s(%d):Execute %s Error", "KESTRedBootUpdCheckAndApply", __LINE__, "uboot_do_upd.sh");
        UPDT_ERR("fail to check if the uboot update is needed");
        *f = {19, false};
        return false;
    }
    if (Stopped(f)) return false;
    if (!boot_.Mount()) {
        UPDT_ERR("fail to unlock boot partition");
        *f = {21, false};
        return false;
    }
    Progress(10);
    if (KESTBootInitPatch(table_, UPDT_BOOT_IMAGE_ROWS) != 0) {
        UPDT_ERR("fail to initialize patch info");
        boot_.Unmount();
        *f = {19, false};
        return false;
    }
    Progress(30);
    // In group mode no backup is made.
    if (!group() && UPDTBackupImages(table_, UPDT_BOOT_IMAGE_ROWS) != 0) {
        UPDT_ERR("failed to backup images");
        boot_.Unmount();
        *f = {15, false};
        return false;
    }
    Progress(40);
    // The extra Unmount is harmless, since BootHold ignores an unmount when nothing is held.
    if (Stopped(f) || !InstallAndVerify(f)) {
        boot_.Unmount();
        return false;
    }
    Progress(70);
    if (!boot_.Unmount()) UPDT_ERR("fail to lock boot partition");
    Progress(80);
    if (Stopped(f)) return false;
    int factory_flag = 0;
    if (UPDTUpgradeFactory(&factory_flag) != 0) {
        UPDT_ERR("fail to upgrade factory partition");
        *f = {21, true};
        return false;
    }
    if (group() && Exists(".update_kestboot1") && !SpecialFactoryUpdate()) {
        *f = {21, true};
        return false;
    }
    if (Stopped(f)) return false;
    // Only -1 from the BIOS upgrade counts as failure.
    if (UPDTUpgradeBios() == -1) {
        UPDT_ERR("fail to upgrade BIOS");
        *f = {21, true};
        return false;
    }
    Progress(100);
    UPDT_INFO("==== Finish flash update ====");
    flash_touched_ = true;
    return true;
}

bool FullUpdate::Copy(Failure *f) {
    phase_ = 'C';
    Progress(0);
    if (Stopped(f)) return false;
    // The migration backup runs for non-group, non-minidock runs that are full or ask for
    // migration. Its failure matters only when dual-head is supported.
    if (!group() && (opt_.include_migration || !opt_.small_update) && !XLIBCIsMinidock()) {
        if (UPDTSystemMigrationBackup() != 0 && XLIBCSupportDualHead()) {
            UPDT_ERR("Failed to backup image");
            *f = {61, true};
            return false;
        }
    }
    if (Stopped(f)) return false;
    // Staging runs only for full non-group runs. On failure the upgrade files are cleaned, with
    // code 26 and rollback.
    if (!group() && !opt_.small_update && UPDTStageArchives(&patch_, opt_.decompress) != 0) {
        UPDT_ERR("Fail to move/extract hda1 and packages!!");
        UPDTCleanUpgradeFiles();
        *f = {26, true};
        return false;
    }
    // A small update carrying an executable sas_fw_upgrade_tool replaces the copy in the target
    // volume. Failures here are only logged, and ShellWord quotes both paths for the shell.
    if (opt_.small_update && access("sas_fw_upgrade_tool", X_OK) == 0) {
        std::string staged = std::string(UPDTGetSettings()->target_volume) + "/sas_fw_upgrade_tool";
        if (access(staged.c_str(), F_OK) == 0 && XLIBCExec("/bin/rm", "-rf", staged.c_str(), nullptr, nullptr) != 0)
            UPDT_ERR("remove %s fail [%m]", staged.c_str());
        std::string command = "/bin/cp -rf " + ShellWord(std::string(UPDTGetSettings()->update_dir) +
                                                         "/sas_fw_upgrade_tool") +
                              " " + ShellWord(staged);
        if (UPDTExecute(command.c_str()) != 0) UPDT_ERR("%s fail.", command.c_str());
    }
    // Staging may have run by now, so a stop here also cleans the upgrade files.
    if (Stopped(f)) {
        UPDTCleanUpgradeFiles();
        return false;
    }
    Progress(100);
    UPDT_INFO("==== Finish updater post-action ====");
    UPDTPostAction();
    UPDTDumpDatabase();
    return true;
}

// A backup of record that this run did not write over the partition with
// is still the only complete set: it stays.
void FullUpdate::RemoveBackup() {
    // When this run flashed nothing and UPDTBackupOfRecord reports 1, the partition may still hold
    // an earlier unfinished update, so the backup stays.
    if (!flash_touched_ && UPDTBackupOfRecord() == 1) {
        UPDT_INFO("%s/%s kept: the boot partition is still an unfinished update's", UPDTGetSettings()->target_volume,
                  UPDT_BACKUP_DIR);
        return;
    }
    UPDTRetireBackup(1);
}

void FullUpdate::Rollback() {
    // When nothing was flashed, or in group mode, there are no images to restore; only the backup
    // rule applies.
    if (!flash_touched_ || group()) {
        RemoveBackup();
        return;
    }
    // A mount failure leaves both the backup and the upgrade files in place.
    if (!boot_.Mount()) {
        UPDT_ERR("fail to rollback flash (mount)");
        return;
    }
    if (UPDTRestoreImages(table_, UPDT_BOOT_IMAGE_ROWS) != 0) UPDT_ERR("fail to rollback flash (restore)");
    // The backup goes only once the partition holds a complete set again.
    bool complete = KESTBootVerifyPatch(UPDT_BOOT_MOUNT) == 0;
    if (!boot_.Unmount()) UPDT_ERR("fail to rollback flash (unmount)");
    UPDTCleanUpgradeFiles();
    if (!complete) {
        UPDT_ERR("fail to rollback flash (verify): %s/%s kept", UPDTGetSettings()->target_volume, UPDT_BACKUP_DIR);
        return;
    }
    UPDTRetireBackup(1);
}

int FullUpdate::SuccessExit() {
    RemoveBackup();
    // If returning to the remembered directory fails, success becomes failure code 2. remembered_
    // is cleared first, so FailureExit skips its own fchdir.
    if (fchdir(remembered_) != 0) {
        close(remembered_);
        remembered_ = -1;
        return FailureExit(2);
    }
    close(remembered_);
    remembered_ = -1;
    Progress(0);
    return 0;
}

int FullUpdate::FailureExit(int code) {
    if (remembered_ >= 0) {
        // If returning to the remembered directory fails, the result becomes code 2, whatever code
        // was passed in.
        if (fchdir(remembered_) != 0) code = 2;
        close(remembered_);
        remembered_ = -1;
    }
    UPDTResetStopReason();
    char message[64];
    snprintf(message, sizeof message, "Failed to accomplish the update! (errno = %d)", code);
    UPDT_ERR("%s", message);
    UPDTWriteUpdateLog(message);
    // The negative code goes out under the current phase; for example, code 21 during flashing
    // writes "P:-21:".
    Progress(-code);
    return code;
}

int FullUpdate::Run() {
    try {
        return RunSteps();
    } catch (...) {
        // Out of memory somewhere: still a failure the service can see,
        // with the flash put back (the boot partition and locks go with
        // their owners).
        UPDT_ERR("out of memory");
        // The run can be anywhere here, so rollback depends only on whether flashing had started.
        if (flash_touched_) Rollback();
        return FailureExit(255);
    }
}

int FullUpdate::RunSteps() {
    Failure f{0, false};
    // The && chain stops at the first step that returns false, and that step has filled f.
    bool ok = Remember(&f) && EnterUpdateDir(&f) && Admit(&f) && PackageFilesAreFiles(&f);
    if (ok) {
        // The marker is looked up in the current directory, which is the update folder.
        if (Exists("noflashupdate"))
            UPDT_INFO("==== Skip flash update ====");
        else
            ok = Flash(&f);
    }
    ok = ok && Copy(&f);
    if (!ok) {
        // A step that failed because the service was stopping (its child
        // killed with it) ends as the stop does.
        if (StopSignal() != 0 && f.code < UPDT_STOPPED_BASE) Stopped(&f);
        if (f.rollback) Rollback();
        return FailureExit(f.code);
    }
    // The success phase is 'S' when final_s is set and 'R' otherwise, starting at 0; SuccessExit
    // writes 0 again after removing the backup.
    phase_ = opt_.final_s ? 'S' : 'R';
    Progress(0);
    UPDT_INFO("%s", kCongratulations);
    UPDTWriteUpdateLog(kCongratulations);
    return SuccessExit();
}

// Acts only when the build number in /etc.defaults/VERSION equals one fixed value. For every
// package service whose custom info lists "tarn-upgrade", it removes that entry and writes the
// list back.
void ResetStopReason() {
    char build[16] = {0};
    if (XLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof build, 0) <= 0) {
        UPDT_ERR("Failed to get build number " UPDT_ERR_FMT, UPDT_ERR_ARGS);
        return;
    }
    if (strcmp(build, "7135") != 0) {
        UPDT_INFO("No need to reset reason for v.%s", build);
        return;
    }
    UPDT_INFO("Start reset reason for v.%s", build);
    SzList *services = XLIBCSzListAlloc(1024);
    SzList *custom = XLIBCSzListAlloc(1024);
    if (!services || !custom) {
        UPDT_ERR("Failed to alloc list " UPDT_ERR_FMT, UPDT_ERR_ARGS);
    } else if (XLIBCServiceEnum(&services) < 0) {
        UPDT_ERR("Failed to enum service " UPDT_ERR_FMT, UPDT_ERR_ARGS);
    } else {
        for (int i = 0; i < services->count; ++i) {
            const char *service = XLIBCSzListGet(services, i);
            if (!service || XLIBCServiceIsPackage(service) != 1) continue;
            // The custom list is emptied before each service, so entries never carry over between
            // services.
            XLIBCSzListRemoveAll(custom);
            if (XLIBCServiceCfgInfoGet(service, SVC_INFO_CUSTOM, &custom) < 0) {
                UPDT_ERR("Failed to get info of %s " UPDT_ERR_FMT, service, UPDT_ERR_ARGS);
                continue;
            }
            int at = XLIBCSzListFind(custom, "tarn-upgrade");
            if (at < 0) continue;
            XLIBCSzListRemove(custom, at);
            if (XLIBCServiceCfgInfoSet(service, SVC_INFO_CUSTOM, custom) < 0)
                UPDT_ERR("Failed to reset %s " UPDT_ERR_FMT, service, UPDT_ERR_ARGS);
        }
    }
    XLIBCSzListFree(services);
    XLIBCSzListFree(custom);
}

}  // namespace

// Returns 0 when the file is absent or removed, and -1 for a null name or a mount failure. An rm
// failure comes back as a positive number, because a negative shell status is negated (so -1
// becomes 1).
extern "C" int UPDTRemoveBootFile(const char *name) {
    if (!name) return -1;
    BootHold boot;
    if (!boot.Mount()) {
        UPDT_ERR("Failed to mount boot partition");
        return -1;
    }
    return kest::updater::Boundary(0, "sequence", [&] {
        std::string path = std::string(UPDT_BOOT_MOUNT) + "/" + name;
        if (access(path.c_str(), F_OK) != 0) return 0;
        int ret = UPDTExecuteStatus(("/bin/rm -f " + ShellWord(path)).c_str());
        if (ret != 0) UPDT_ERR("Failed to remove file:%s, Err[%d]", path.c_str(), ret);
        return ret < 0 ? -ret : ret;
    });
}

extern "C" int UPDTRunFullUpdate(const UPDTRunOptions *options, const char *program) {
    // A null options pointer runs with every option zeroed.
    UPDTRunOptions none = {0, 0, 0, 0};
    return kest::updater::Boundary(255, "sequence", [&] {
        // Held to the end of the run; a second update leaves everything
        // of this one alone, the progress file included.
        RunLock run_lock;
        // A second run returns busy before touching anything of the running one, including its
        // progress file.
        if (!run_lock.Take()) return UPDT_ERR_BUSY;
        CatchStopSignals();
        // Stop signals are caught only once the lock is held, so a refused run keeps its inherited
        // handlers.
        return FullUpdate(options ? *options : none, program).Run();
    });
}

extern "C" void UPDTResetStopReason(void) {
    kest::updater::Boundary(0, "sequence", [] {
        ResetStopReason();
        return 0;
    });
}

extern "C" int UPDTPostAction(void) {
    // Flushes filesystem buffers; the result is always 0.
    sync();
    return 0;
}
