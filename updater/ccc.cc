/*
 * Answers the updater's questions about the CCC cluster and prepares it for a host upgrade.
 * Compatibility compares the local build and smallfix numbers from the VERSION file with fixed
 * thresholds, which a record file in /tmp can override. A force file skips the comparison and
 * treats the version as incompatible. Prepare and both pre-checks begin alike: an incompatible
 * upgrade already marked, or a compatible version, settles the answer, and only an incompatible
 * one asks the cluster tool for size and VM state. Reads of the CCC config and mark run inside
 * CriticalSection.
 */
#include "kest/ccc.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/log.h"
#include "kest/file.h"
#include "kest/kvfile.h"
#include "kest/proc.h"

namespace {

constexpr const char *kInfoConf = "/usr/kest/etc/ccc/cccinfo.conf";
constexpr const char *kIncompatibleMark = "/usr/kest/etc/ccc/incompatible.upgrading";
constexpr const char *kForceIncompatible = "/tmp/.ccc.force.incompatible.upgrade";
constexpr const char *kRecordOverride = "/tmp/ccc.compatibility.record.overwrite.qc";
constexpr const char *kVersionFile = "/etc.defaults/VERSION";
// The build at which compatibility starts. At exactly this build, the smallfix number must reach
// kCritnum.
constexpr int kVernum = 23527;
constexpr int kCritnum = 0;

// Results of CCCCheckCompatible; the pre-checks and Prepare treat anything other than 0 and 2 as
// unreadable.
enum { kCompatible = 0, kUnreadable = 1, kIncompatible = 2 };

// Logs at the given priority with LOG_AUTH added.
#define CCC_AUTH_LOG(priority, fmt, ...) UPDT_LOG(LOG_AUTH | (priority), fmt __VA_OPT__(, ) __VA_ARGS__)

// Reads that must run as root: ids are switched to 0 for the read and back
// afterwards. As root (always, on an appliance) it changes nothing.
class CriticalSection {
public:
    // Switches only the effective ids, group first and then user. If the group switch fails, the
    // user id is left unchanged and entered_ becomes false.
    CriticalSection() {
        getresgid(&rgid_, &egid_, &sgid_);
        getresuid(&ruid_, &euid_, &suid_);
        if (egid_ != 0 && !SetGid(0)) entered_ = false;
        if (entered_ && euid_ != 0 && !SetUid(0)) entered_ = false;
        if (!entered_) CCC_AUTH_LOG(LOG_ERR, "ERROR: ENTERCriticalSection");
    }
    // Restores the effective user id and then the group id, skipping any that were already 0. This
    // runs even when entering failed.
    ~CriticalSection() {
        bool ok = true;
        if (euid_ != 0) ok = SetUid(euid_) && ok;
        if (egid_ != 0) ok = SetGid(egid_) && ok;
        if (!ok) CCC_AUTH_LOG(LOG_ERR, "ERROR: LEAVECriticalSection");
    }
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

private:
    bool SetGid(gid_t effective) {
        if (setresgid(static_cast<gid_t>(-1), effective, static_cast<gid_t>(-1)) != 0) {
            CCC_AUTH_LOG(LOG_ERR, "ERROR: set%s(%d, %d, %d) [%s]", "resgid", -1, static_cast<int>(effective), -1,
                         strerror(errno));
            return false;
        }
        CCC_AUTH_LOG(LOG_WARNING, "WARNING: set%s(%d, %d, %d)", "resgid", -1, static_cast<int>(effective), -1);
        return true;
    }
    bool SetUid(uid_t effective) {
        if (setresuid(static_cast<uid_t>(-1), effective, static_cast<uid_t>(-1)) != 0) {
            CCC_AUTH_LOG(LOG_ERR, "ERROR: set%s(%d, %d, %d) [%s]", "resuid", -1, static_cast<int>(effective), -1,
                         strerror(errno));
            return false;
        }
        CCC_AUTH_LOG(LOG_WARNING, "WARNING: set%s(%d, %d, %d)", "resuid", -1, static_cast<int>(effective), -1);
        return true;
    }

    // Ids saved at construction; only the effective ones are put back.
    gid_t rgid_ = 0, egid_ = 0, sgid_ = 0;
    uid_t ruid_ = 0, euid_ = 0, suid_ = 0;
    bool entered_ = true;
};

bool Exists(const char *path) { return XLIBCFileExist(path) == 1; }

// arg may be null for tools run without arguments; callers compare the result against the tool's
// answer codes.
int RunTool(const char *path, const char *arg) { return XLIBCExec(path, arg, nullptr, nullptr, nullptr); }

}  // namespace

// Returns 1 only when runccc is yes in the info file.
extern "C" int CCCIsRunning(void) {
    CriticalSection section;
    return XLIBCFileCheckKeyValue(kInfoConf, "runccc", "yes", 0) == 1 ? 1 : 0;
}

extern "C" int CCCIsIncompatibleUpgrading(void) {
    CriticalSection section;
    return Exists(kIncompatibleMark) ? 1 : 0;
}

// With the default thresholds, build 23526 is incompatible, 23528 is compatible, and 23527 is
// compatible for any smallfix of 0 or more. A missing smallfix reads as 0. A missing build number
// gives kUnreadable.
extern "C" int CCCCheckCompatible(void) {
    char build[64] = {0}, smallfix[16] = {0};
    if (XLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof build, 0) <= 0) {
        UPDT_ERR("Get buildnumber fail" UPDT_ERR_FMT, UPDT_ERR_ARGS);
        return kUnreadable;
    }
    if (XLIBCFileGetKeyValue(kVersionFile, "smallfixnumber", smallfix, sizeof smallfix, 0) <= 0) {
        UPDT_ERR("Get smallfixnumber fail" UPDT_ERR_FMT, UPDT_ERR_ARGS);
        smallfix[0] = '\0';
    }
    long local_build = strtol(build, nullptr, 10);
    long local_smallfix = strtol(smallfix, nullptr, 10);

    long vernum = kVernum, critnum = kCritnum;
    // The override applies only when both keys are read. Otherwise the built-in thresholds stay.
    if (Exists(kRecordOverride)) {
        char v[64] = {0}, c[64] = {0};
        if (XLIBCFileGetKeyValue(kRecordOverride, "vernum_compatible", v, sizeof v, 0) > 1 &&
            XLIBCFileGetKeyValue(kRecordOverride, "critnum_compatible", c, sizeof c, 0) > 1) {
            vernum = strtol(v, nullptr, 10);
            critnum = strtol(c, nullptr, 10);
            UPDT_INFO("use compatibility.record.overwrite.qc %d:%d", static_cast<int>(vernum), static_cast<int>(critnum));
        }
    }
    if (local_build < vernum) return kIncompatible;
    if (local_build > vernum) return kCompatible;
    return local_smallfix < critnum ? kIncompatible : kCompatible;
}

// Returns -1 when the guest tool is missing, otherwise the tool's result; a negative result is
// also logged.
extern "C" int CCCShutdownGuests(void) {
    UPDT_INFO("Start to shutdown guests before upgrading");
    if (!Exists(CCC_GUEST_TOOL)) {
        UPDT_ERR("Failed to exec %s, file not exist", CCC_GUEST_TOOL);
        return -1;
    }
    int ret = RunTool(CCC_GUEST_TOOL, "-S");
    if (ret < 0) UPDT_ERR("Failed to shutdown guests before upgrading");
    return ret;
}

// Returns 1 when an incompatible upgrade is already marked, and -1 when compatibility or cluster
// size cannot be read. Returns 4 when no prepare tool exists or it fails, or else the prepare
// tool's own result. Compatible and single-host cases shut guests down and return 0.
extern "C" int CCCHostUpgradePrepare(void) {
    UPDT_INFO("CCC host upgrade preparing...");
    if (CCCIsIncompatibleUpgrading()) {
        UPDT_INFO("Cluster is already under incompatible upgrading...");
        return 1;
    }
    if (!Exists(kForceIncompatible)) {
        int compatible = CCCCheckCompatible();
        if (compatible == kCompatible) {
            UPDT_INFO("New version TARN is compatible with current cluster");
            CCCShutdownGuests();
            return 0;
        }
        if (compatible != kIncompatible) {
            UPDT_ERR("Failed to check compatible version");
            return -1;
        }
    }
    UPDT_INFO("New version TARN is INCOMPATIBLE");
    // Without CCC_TOOL the cluster size is not asked, and preparation runs directly.
    if (Exists(CCC_TOOL)) {
        int size = RunTool(CCC_TOOL, "--cluster-size");
        if (size == 1) {
            UPDT_INFO("New version TARN is incompatible but is in single host mode");
            CCCShutdownGuests();
            return 0;
        }
        // The log reads 255 as an older package without this option; preparation still goes on.
        if (size == 255) {
            UPDT_INFO("Old package version, skip check cluster size");
        } else if (size == 0) {
            UPDT_ERR("Failed to check cluster size");
            return -1;
        } else {
            UPDT_INFO("Cluster has %d member, need to do upgrade prepare", size);
        }
    }
    int ret;
    // The prepare tools are tried in this order, and only the first one that exists runs.
    if (Exists(CCC_PREPARE_SYSTEM)) {
        ret = RunTool(CCC_PREPARE_SYSTEM, nullptr);
    } else if (Exists(CCC_PREPARE_PACKAGE)) {
        ret = RunTool(CCC_PREPARE_PACKAGE, nullptr);
    } else if (Exists(CCC_TOOL)) {
        ret = RunTool(CCC_TOOL, "--tarn-upgrade-prepare");
    } else {
        UPDT_ERR("Failed to find upgrade prepare binary");
        UPDT_ERR("CCC upgrade prepare failed");
        return 4;
    }
    if (ret < 0) {
        UPDT_ERR("CCC upgrade prepare failed");
        return 4;
    }
    if (ret == 0) {
        UPDT_INFO("CCC upgrade prepare success");
        return 0;
    }
    UPDT_INFO("CCC upgrade prepare result[%d]", ret);
    return ret;
}

namespace {

// The pre-checks' common start: an upgrade already under way, or a version
// the cluster accepts, settles the check (*result) before the cluster is asked.
bool SettledBeforeTheCluster(const char *check, int *result) {
    if (CCCIsIncompatibleUpgrading()) {
        UPDT_INFO("Cluster is already under incompatible upgrading during pre-%s", check);
        *result = 0;
        return true;
    }
    if (Exists(kForceIncompatible)) return false;
    // Returns false only for an incompatible or forced-incompatible version; an unreadable result
    // settles the check with -1.
    int compatible = CCCCheckCompatible();
    if (compatible == kIncompatible) return false;
    if (compatible != kCompatible) UPDT_ERR("Failed to check compatible version [%d]", compatible);
    *result = compatible == kCompatible ? 0 : -1;
    return true;
}

}  // namespace

// Returns 0 to pass, 1 for an unhealthy cluster, 2 when VMs still run, and -1 on errors.
// PreCheck::HardChecks blocks only on 1 and 2.
extern "C" int CCCHostUpgradePreHardCheck(void) {
    UPDT_INFO("CCC host upgrade pre-hardchecking...");
    if (int decided; SettledBeforeTheCluster("hardcheck", &decided)) return decided;
    UPDT_INFO("New version TARN is INCOMPATIBLE");
    if (!Exists(CCC_TOOL)) return -1;
    int size = RunTool(CCC_TOOL, "--cluster-size");
    if (size == 1) return 0;
    if (size == 255) {
        UPDT_INFO("Old package version, skip check cluster size");
        return 0;
    }
    if (size == 0) {
        UPDT_ERR("Failed to check cluster size");
        return -1;
    }
    UPDT_INFO("Cluster has %d member, need to check all vm stop", size);
    int stopped = RunTool(CCC_TOOL, "--is-all-vm-stop-in-cluster");
    switch (stopped) {
    case 0:
        return 0;
    case 1:
        UPDT_ERR("Cluster is not health during precheck");
        return 1;
    case 2:
        UPDT_ERR("Some vm are still running during precheck");
        return 2;
    case 255:
        UPDT_INFO("Old package version, skip check all vm stop");
        return 0;
    default:
        UPDT_ERR("Unknown error %d during precheck vm stop", stopped);
        return -1;
    }
}

// Returns 1 when a cluster with more than one member, or a failed size query, calls for a note.
// Returns -1 when the tool is missing or reports 255. PreCheck::Run adds the note only for 1.
extern "C" int CCCHostUpgradePreSoftCheck(void) {
    UPDT_INFO("CCC host upgrade pre-softchecking...");
    if (int decided; SettledBeforeTheCluster("softcheck", &decided)) return decided;
    if (!Exists(CCC_TOOL)) return -1;
    int size = RunTool(CCC_TOOL, "--cluster-size");
    if (size == 1) return 0;
    if (size == 255) {
        UPDT_ERR("Old package version, skip softcheck cluster size");
        return -1;
    }
    if (size == 0) {
        UPDT_ERR("Failed to softcheck cluster size");
        return 1;
    }
    UPDT_INFO("Cluster has %d member, need to softcheck", size);
    return 1;
}

// A missing tool or a negative result gives -1; any other tool result is reported as 0.
extern "C" int CCCRollbackUpgradePrepare(void) {
    if (!Exists(CCC_TOOL)) {
        UPDT_ERR("Failed to exec %s, file not exist", CCC_TOOL);
        return -1;
    }
    int ret = RunTool(CCC_TOOL, "--tarn-upgrade-prepare-rollback");
    if (ret < 0) {
        UPDT_ERR("CCC upgrade prepare rollback failed");
        return -1;
    }
    UPDT_INFO("CCC upgrade prepare rollback result[%d]", 0);
    return 0;
}
