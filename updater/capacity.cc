/*
 * Decides whether an update may go ahead, judging space, versions and the system's state, and
 * offers three C entry points. RCPartitionConfigs parses one line of sfdisk output to get a
 * partition's start, type and sector count. SystemPartitionSufficient measures the system
 * partition with that result, or with the RAID device's size. CheckPackageSize zeroes the patch
 * record and runs CheckVersusInstalled, which checks patch info, system space, versions and the
 * unique string, volume space on older builds, and for network installs the version already on
 * disk. CheckPackageSizeFullVolume runs PreCheck, which writes its verdict as keys in the reason
 * file.
 */
#include "kest/capacity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/boundary.h"
#include "internal/fd.h"
#include "internal/log.h"
#include "kest/ccc.h"
#include "kest/devinfo.h"
#include "kest/file.h"
#include "kest/ha.h"
#include "kest/kvfile.h"
#include "kest/proc.h"
#include "kest/progress.h"
#include "kest/servicecfg.h"
#include "kest/settings.h"
#include "kest/shell.h"
#include "kest/szlist.h"
#include "kest/volume.h"

using kest::updater::Boundary;
using kest::updater::UniqueFd;

namespace {

// Partitions are looked up by number on this disk; on RAID systems the size of kRaidDevice is
// measured instead.
constexpr const char *kSystemDisk = "/dev/sda";
constexpr const char *kRaidDevice = "/dev/md0";
// Used by Resizeable: a data partition starting past this sector, plus a system partition of
// exactly one of kResizeableSizes sectors, makes SystemPartitionSufficient count kResizedKiB KiB
// instead.
constexpr long long kResizeStartAfter = 1333331;
constexpr long long kResizeableSizes[] = {530082, 273042};
constexpr long long kResizedKiB = 361431;
// Added to the patch's extract size before it is compared with the system partition.
constexpr long long kSystemReserveKiB = 10240;
// IscsiLunsShort only looks at mounted volumes whose available value is at most this.
constexpr uint64_t kIscsiLowSpace = 104857600;

// ---- the system partition ------------------------------------------------

int SystemPartition() { return XLIBCIsAliTARN() ? 5 : 1; }
// Like SystemPartition above, the number depends on XLIBCIsAliTARN(): 7 when it is true, 3
// otherwise.
int DataPartition() { return XLIBCIsAliTARN() ? 7 : 3; }

// True only when the data partition starts past kResizeStartAfter and system_sectors equals one of
// kResizeableSizes. For example, start 1400000 with 530082 sectors gives true, while start 1000000
// gives false and logs an error. A failed lookup also gives false.
bool Resizeable(long long system_sectors) {
    long long start = 0;
    int type = 0;
    if (RCPartitionConfigs(DataPartition(), kSystemDisk, &start, &type) < 0) {
        UPDT_ERR("RCPartitionConfigs(/dev/sda%d) failed", DataPartition());
        return false;
    }
    if (start > kResizeStartAfter) {
        for (long long size : kResizeableSizes)
            if (system_sectors == size) return true;
        return false;
    }
    UPDT_ERR("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
    return false;
}

// The size in KiB comes from BLKGETSIZE64 in bytes divided by 1024 on RAID, or from the sector
// count halved otherwise. For example, 1000000 sectors gives 500000 KiB. Any failure to read the
// size returns false.
bool SystemPartitionSufficient(long long need) {
    unsigned long kib;
    if (XLIBCSupportRAID()) {
        UniqueFd fd(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            UPDT_ERR("Failed to open [%s]", kRaidDevice);
            return false;
        }
        uint64_t bytes = 0;
        if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
            UPDT_ERR("Failed to ioctl get size [BLKGETSIZE64]");
            return false;
        }
        kib = static_cast<unsigned long>(bytes / 1024);
    } else {
        long long start = 0;
        int type = 0;
        long long sectors = RCPartitionConfigs(SystemPartition(), kSystemDisk, &start, &type);
        if (sectors < 0) {
            UPDT_ERR("RCPartitionConfigs(/dev/sda%d) failed", SystemPartition());
            return false;
        }
        // A resizeable partition is counted at kResizedKiB, whatever its current sector count.
        kib = static_cast<unsigned long>(Resizeable(sectors) ? kResizedKiB : sectors / 2);
    }
    // An equal size passes; only a size strictly below need fails.
    if (static_cast<long long>(kib) < need) {
        UPDT_ERR("System Partition is not sufficient. (%lu < %lld)", kib, need);
        return false;
    }
    return true;
}

// ---- the volumes ---------------------------------------------------------

enum class Room { kEnough, kNoInternal, kNotEnough, kError };

// Room for `need` KiB on an internal volume; external volumes are counted
// but never hold the package archives.
Room ScanVolumes(uint64_t need, const char *who) {
    SzList *paths = XLIBCSzListAlloc(1024);
    if (!paths) {
        UPDT_ERR("Failed to enumerate file system path, errno=%d \n", errno);
        return Room::kError;
    }
    // Only paths under /volume are enumerated, and the list is freed on both the failure path and
    // the normal path.
    KEST_FS_PATH_FILTER filter = {"/volume", 0};
    if (KESTFSPathEnum(&filter, &paths) < 0) {
        UPDT_ERR("Failed to enumerate file system path, errno=%d \n", errno);
        XLIBCSzListFree(paths);
        return Room::kError;
    }
    const int count = paths->count;
    int internal = 0, external = 0;
    bool found = false;
    // The loop stops at the first internal volume with room, so the logged counts cover only the
    // volumes seen up to that point.
    for (int i = 0; i < count && !found; ++i) {
        const char *path = XLIBCSzListGet(paths, i);
        KEST_VOLUME_PATH parsed;
        if (!path || KESTVolumePathParse(path, &parsed) != 1) continue;
        // External classes are only counted. Only VOL_CLASS_VOLUME or VOL_CLASS_X volumes are
        // measured.
        if (parsed.cls & (VOL_CLASS_USB | VOL_CLASS_SATA)) {
            ++external;
        } else if (parsed.cls & (VOL_CLASS_VOLUME | VOL_CLASS_X)) {
            ++internal;
            // The available size is divided by 1024 and must be strictly greater than need. With
            // need 2048, exactly 2048 after division is not enough.
            if (KESTFSGetFSAvailSize(path) / 1024 > need) found = true;
        }
    }
    XLIBCSzListFree(paths);
    if (found) {
        if (count != external) UPDT_INFO("[%s] Find [%d] internal volume, external volume count= [%d]", who, internal, external);
        UPDT_INFO("%s, err=%d", who, 0);
        return Room::kEnough;
    }
    // kNoInternal is not treated as a failure by either caller; they act only on kError or
    // kNotEnough.
    if (internal == 0) {
        UPDT_INFO("%s, err=%d", who, 0);
        return Room::kNoInternal;
    }
    UPDT_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", who, internal, external);
    return Room::kNotEnough;
}

// Steps run in order. Patch info fills patch before its sizes are used. The root partition is
// mounted last, only for network installs, and the caller unmounts it. Returns 0 or the first
// error code met.
int CheckVersusInstalled(int network_install, PatchVersionInfo *patch) {
    // An empty update_dir setting means the current directory.
    const char *dir = UPDTGetSettings()->update_dir[0] ? UPDTGetSettings()->update_dir : ".";
    int error = 0;
    if (UPDTGetPatchInfo(dir, patch, &error) != 0) return error;
    // For example, extract_size 300000 needs more than 310239 KiB on the system partition, i.e. at
    // least 310240.
    if (!SystemPartitionSufficient(static_cast<long long>(patch->extract_size) + kSystemReserveKiB)) {
        UPDTWriteMessage("extramsg",
                         "System volume is insufficient to extract upgrade patch, please backup all files and restore to "
                         "factory default.");
        return UPDT_ERR_NO_SPACE;
    }
    SystemVersionInfo sys;
    if (UPDTGetSysInfo("/", &sys, &error) != 0) return error;
    if (UPDTCheckVersion(&sys, patch, network_install, 0, &error) != 0) return error;
    // The running system and the patch must carry the same unique string, compared over at most
    // 128 characters.
    if (strncmp(sys.unique, patch->unique, 128) != 0) {
        UPDT_ERR("Org Unique = [%s], New Unique=[%s]", sys.unique, patch->unique);
        return UPDT_ERR_UNIQUE_DIFFERS;
    }
    // Only running builds up to 7277 check volume space. They need twice the package extract size
    // on one internal volume.
    if (sys.build_number <= 7277) {
        uint64_t need = patch->package_extract_size * 2;
        Room room = ScanVolumes(need, "CheckPackageSize");
        if (room == Room::kError) return UPDT_ERR_NO_SPACE;
        if (room == Room::kNotEnough) {
            // The MB figure is need / 1024 in integers plus one. For example, need 409600 shows
            // "401.00 MB".
            char message[160];
            snprintf(message, sizeof message,
                     "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
                     static_cast<double>(need / 1024 + 1));
            UPDTWriteMessage("extramsg", message);
            UPDT_ERR("%s, err=%d", "CheckPackageSize", -1);
            return UPDT_ERR_NO_SPACE;
        }
    }
    // Local installs stop here. Network installs go on to check the version already on the root
    // partition.
    if (!network_install) return 0;
    char device[32] = {0};
    XLIBCDiskSysDevicePathGet(device, sizeof device);
    if (UPDTMountRoot(device) != 0) {
        UPDT_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        return UPDT_ERR_MOUNT_ROOT;
    }
    SystemVersionInfo on_disk;
    if (UPDTGetSysInfo(UPDT_ROOT_MOUNT, &on_disk, &error) != 0) return 0;  // a blank disk
    // This call passes 1 for both flags, whereas the check against the running system passes
    // network_install and 0.
    if (UPDTCheckVersion(&on_disk, patch, 1, 1, &error) != 0) return error;
    return 0;
}

// ---- the pre-update check ------------------------------------------------

constexpr const char *kSkipDrCheck = "/tmp/.skip_dr_upgrade_check";

// id names the directory under /var/packages whose enabled file is tested; display is the text put
// in the list item.
struct Package {
    const char *id;
    const char *display;
};
// This product's catalogue: packages that must be removed before the new
// version, and packages the new version never supports.
const Package kIncompatiblePackages[] = {{"Ferryline", "Ferryline"}, {"Quayside", "Quayside"}};
const Package kNeverSupportedPackages[] = {{"PhotoLantern", "Photo Lantern"}, {"MailHarbor", "Mail Harbor"},
                                           {"NoteCairn", "Note Cairn"},       {"Driftwood", "Driftwood"},
                                           {"Ashlar", "Ashlar"}};

// A message text of the strings file with its one "%s" filled in. The
// text comes from a file: only "%s" and "%%" are read as conversions.
std::string FillIn(const std::string &text, const std::string &value) {
    std::string out;
    bool filled = false;
    // Example: text "%s needs 50%%" with value "X" gives "X needs 50%". A second "%s" and any
    // other "%" sequence are copied unchanged.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (!filled && text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
            out += value;
            filled = true;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Run must be called first, because it sets program_dir_ and strings_, which Text and the other
// members rely on. Hard checks stop the update and store can_continue as no. Soft checks gather
// HTML fragments and store can_continue as yes.
class PreCheck {
public:
    int Run();

private:
    // Reads the key twice: first with a null buffer to learn the length, then into a buffer of
    // that size. A missing key gives an empty string, which callers still concatenate.
    std::string Text(const char *key) const {
        int length = XLIBCFileGetKeyValue(strings_.c_str(), key, nullptr, 0, 0);
        if (length <= 0) {
            UPDT_ERR("Failed to find key " UPDT_ERR_FMT, UPDT_ERR_ARGS);
            return "";
        }
        std::vector<char> buffer(static_cast<size_t>(length));
        if (XLIBCFileGetKeyValue(strings_.c_str(), key, buffer.data(), length, 0) <= 0) {
            UPDT_ERR("Failed to find key " UPDT_ERR_FMT, UPDT_ERR_ARGS);
            return "";
        }
        return buffer.data();
    }
    // Writes one key to UPDT_REASON_FILE; a failed write is only logged.
    static void Store(const char *key, const std::string &value) {
        if (XLIBCFileSetKeyValue(UPDT_REASON_FILE, key, value.c_str(), nullptr) < 0)
            UPDT_ERR("Failed to set key value " UPDT_ERR_FMT, UPDT_ERR_ARGS);
    }
    // Stores can_continue as no along with the reason, and returns UPDT_ERR_PRECHECK for the
    // caller to pass on.
    static int Block(const std::string &reason) {
        Store("can_continue", "no");
        Store("reason", reason);
        return UPDT_ERR_PRECHECK;
    }
    int HardChecks();
    bool IscsiLunsShort(std::string *volume);
    std::string PackagesFragment();
    std::string OfficeFragment();

    // Directory of the program path, where the texts live and where patch info is read from.
    std::string program_dir_;
    // Path to the strings file for the configured language.
    std::string strings_;
};

int PreCheck::Run() {
    // When HAIsRunning() is 1 and HAIsActive() is 0, nothing is checked and the result is 0.
    if (HAIsRunning() == 1 && HAIsActive() == 0) return 0;
    // The old reason file is removed so that only this run's keys remain.
    unlink(UPDT_REASON_FILE);
    std::string program = UPDTGetSettings()->program_path;
    size_t slash = program.rfind('/');
    // Examples: "/usr/bin/upd" gives "/usr/bin", "/upd" gives "/", and "upd" gives ".".
    program_dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : program.substr(0, slash);
    strings_ = program_dir_ + "/texts/" + UPDTGetSettings()->language + "/strings";
    if (XLIBCFileExist(strings_.c_str()) != 1) {
        UPDT_ERR("Failed to get strings! %s" UPDT_ERR_FMT, strings_.c_str(), UPDT_ERR_ARGS);
        return UPDT_ERR_PRECHECK;
    }
    // A failed hard check returns before any soft check runs, leaving the keys Block stored.
    if (int ret = HardChecks(); ret != 0) return ret;

    // Soft checks: each adds a fragment for the user.
    std::string packages = PackagesFragment();
    PatchVersionInfo patch;
    int error = 0;
    if (UPDTGetPatchInfo(program_dir_.c_str(), &patch, &error) != 0) {
        UPDT_ERR("Failed to get patch info, errorNum = %d", error);
        UPDT_ERR("soft check failed");
        return UPDT_ERR_PRECHECK;
    }
    std::string full_volume;
    Room room = ScanVolumes(patch.package_extract_size * 2, "CheckPackageSizeFullVolume");
    if (room == Room::kNotEnough || room == Room::kError) full_volume = Text("full_volume_desc") + "<br>";
    std::string office = OfficeFragment();
    std::string vmm;
    if (CCCIsRunning()) {
        int soft = CCCHostUpgradePreSoftCheck();
        if (soft == 1)
            vmm = Text("vmm_will_enter_incompatible_after_update_desc") + "<br>";
        else if (soft > 1)
            UPDT_ERR("VMM precheck softcheck error: [%d].", soft);
    }
    std::string reason = packages + full_volume + office + vmm;
    // The combined reason is capped at 8191 characters.
    if (reason.size() > 8191) reason.resize(8191);
    Store("leading_note", Text("must_read_description_short"));
    Store("can_continue", "yes");
    Store("reason", reason);
    // The keys are stored even when reason is empty. The function then returns 0; otherwise
    // UPDT_ERR_PRECHECK signals notes to show while can_continue stays yes.
    if (reason.empty()) return 0;
    UPDT_INFO("Inform user or block update flow");
    return UPDT_ERR_PRECHECK;
}

// Checks run in this order and the first failure blocks: the CCC hard check, a minimum version,
// iSCSI LUN volumes near full, ldap and package conflicts while HAIsRunning() is 1, then
// XLIBCSystemDRRunning.
int PreCheck::HardChecks() {
    if (CCCIsRunning()) {
        int hard = CCCHostUpgradePreHardCheck();
        // Only results 1 and 2 block. Other nonzero results are logged and the checks go on.
        if (hard == 1 || hard == 2) {
            UPDT_ERR("vmm related check fail %d.", hard);
            return Block(Text("vmm_incompatible_upgrade_suggest"));
        }
        if (hard != 0) UPDT_ERR("Unknown error %d when precheck", hard);
    }

    SystemVersionInfo sys;
    int error = 0;
    if (UPDTGetSysInfo("/", &sys, &error) != 0) {
        UPDT_ERR("Failed to get system info, errorNum = %d", error);
        UPDT_ERR("Failed to parse version to update");
        return UPDT_ERR_PRECHECK;
    }
    // The required version shown depends on sys.combined, then on build_number. For example,
    // combined 401 gives "4.3", and combined 600 with build 6000 gives "6.0-7321".
    if (sys.build_number <= 7320) {
        UPDT_ERR("orgTARNVersion=%d", sys.combined);
        const char *required = sys.combined <= 200       ? "2.1"
                               : sys.combined <= 402     ? "4.3"
                               : sys.combined <= 499     ? "5.0"
                               : sys.build_number <= 5564 ? "5.2-5565"
                                                          : "6.0-7321";
        std::string text = Text("not_enough_version");
        std::string reason = text.empty() ? "" : FillIn(text, std::string(sys.os_name) + " " + required);
        if (!reason.empty()) {
            UPDT_ERR("Version not enough");
            return Block(reason);
        }
        Block("");  // nothing to tell the user, but the verdict stands
    }

    std::string volume;
    if (IscsiLunsShort(&volume)) {
        UPDT_ERR("Failed to pass free volume space hard check for iSCSI LUN updater.");
        return Block(Text("full_volume_desc") + "<br>[" + volume + "]");
    }

    if (HAIsRunning() == 1) {
        if (sys.build_number <= 15016 && XLIBCServiceIsEnabled("ldap-server") == 1) {
            UPDT_ERR("Failed to check ldap server enable state.");
            return Block(Text("ldap_with_qvl_desc") + "<br>");
        }
        // XLIBCExec returning 0 for the version query is taken to mean the package is installed,
        // which blocks the update.
        if (XLIBCExec("/usr/kest/bin/kestpkg", "version", "Quillspan", nullptr, nullptr) == 0) {
            UPDT_ERR("Failed to check if any conflict pkg exists.");
            return Block(FillIn(Text("not_supported_pkg_for_qvl"), "Quillspan"));
        }
    }

    // The check is skipped when kSkipDrCheck exists.
    if (XLIBCSystemDRRunning() && XLIBCFileExist(kSkipDrCheck) != 1) {
        UPDT_ERR("Failed to upgrade due to some reason in QZDR.");
        return Block(Text("block_new_tarn_dr_desc") + "<br>");
    }
    return 0;
}

// A volume almost full while it holds iSCSI LUNs: the update must not go on.
bool PreCheck::IscsiLunsShort(std::string *volume) {
    // Stops at the first mounted volume, at or below kIscsiLowSpace, whose LUN config file has at
    // least one section; volume receives its mount point. A failed list allocation also counts as
    // short, so the update is blocked.
    KESTVOLINFOLIST *volumes = KESTMountVolAllEnum(0, 0, 0);
    bool short_of_space = false;
    for (KESTVOLINFOLIST *v = volumes; v && !short_of_space; v = v->next) {
        if (!v->mounted || v->available > kIscsiLowSpace) continue;
        for (const char *conf : {"/@iSCSITrg/iscsi_lun.conf", "/@iSCSI/LUN/iscsi_lun.conf"}) {
            std::string path = std::string(v->mount_point) + conf;
            if (XLIBCFileExist(path.c_str()) != 1) continue;
            SzList *sections = XLIBCSzListAlloc(512);
            if (!sections) {
                UPDT_ERR("Failed to allocate memory for list. " UPDT_ERR_FMT, UPDT_ERR_ARGS);
                *volume = v->mount_point;
                short_of_space = true;
                break;
            }
            if (XLIBCFileEnumSection(path.c_str(), &sections) > 0) {
                UPDT_ERR("Out of free space for iSCSI LUN updater. root path: %s", v->mount_point);
                *volume = v->mount_point;
                short_of_space = true;
            }
            XLIBCSzListFree(sections);
            if (short_of_space) break;
        }
    }
    KESTMountVolInfoFree(volumes);
    return short_of_space;
}

std::string PreCheck::PackagesFragment() {
    // Lists each package whose enabled file exists, as li elements joined with no separator. A
    // failed allocation gives an empty string, so nothing is reported.
    auto items = [](const Package *list, size_t n) {
        SzList *found = XLIBCSzListAlloc(512);
        if (!found) return std::string();
        for (size_t i = 0; i < n; ++i) {
            std::string enabled = std::string("/var/packages/") + list[i].id + "/enabled";
            if (access(enabled.c_str(), F_OK) != 0) continue;
            char item[256];
            snprintf(item, sizeof item, "<li style=\"list-style-position: inside;\">%s</li>", list[i].display);
            if (XLIBCSzListPush(&found, item) < 0) UPDT_ERR("Failed to append %s to list", list[i].display);
        }
        // The joined list holds at most 2048 bytes.
        char joined[2048] = {0};
        if (found->count > 0) XLIBCSzListDump2Str(found, "", joined, sizeof joined);
        XLIBCSzListFree(found);
        return std::string(joined);
    };
    std::string incompatible = items(kIncompatiblePackages, std::size(kIncompatiblePackages));
    std::string never = items(kNeverSupportedPackages, std::size(kNeverSupportedPackages));
    std::string fragment;
    // Each description is added only when its list is non-empty, and the list follows it.
    if (!incompatible.empty()) fragment += Text("incompatible_desc") + incompatible + "<br>";
    if (!never.empty()) fragment += Text("never_support_desc") + never + "<br>";
    return fragment;
}

// Gives a note only when the major version in the package INFO is 1 or 2. Which text key is used
// depends on whether a second package's INFO file exists.
std::string PreCheck::OfficeFragment() {
    const char *info = "/var/packages/Rizizividir/INFO";
    if (XLIBCFileExist(info) != 1) return "";
    char version[32] = {0};
    if (XLIBCFileGetKeyValue(info, "version", version, sizeof version, 0) <= 0) {
        UPDT_ERR("Failed to get Office version " UPDT_ERR_FMT, UPDT_ERR_ARGS);
        return "";
    }
    // The part before the first dot is the major version: "2.4.1" gives "2". A version with no dot
    // is kept whole.
    std::string first = std::string(version).substr(0, std::string(version).find('.'));
    if (first.empty()) {
        UPDT_ERR("Failed to get Office version from %s", info);
        return "";
    }
    long major = strtol(first.c_str(), nullptr, 10);
    if (major != 1 && major != 2) return "";
    return Text(XLIBCFileExist("/var/packages/Mistharbor/INFO") == 1 ? "update_to_office3_and_replace_cloud"
                                                                     : "update_to_office3") +
           "<br>";
}

}  // namespace

// Runs sfdisk -l -uS -N<number> on the disk and parses the first output line as device, start,
// end, sectors and a hex type. Returns the sector count, or -1 on bad arguments, a failed run or
// an unparsable line. start and type are written only on success.
extern "C" long long RCPartitionConfigs(int number, const char *disk, long long *start, int *type) {
    if (number <= 0 || !disk || !start || !type) return -1;
    return Boundary(-1LL, "capacity", [&]() -> long long {
        std::string name = disk;
        // Accepts both "/dev/sda" and "sda".
        if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
        if (name.empty()) return -1;
        std::string part = "-N" + std::to_string(number), device = "/dev/" + name;
        FILE *pipe = XLIBCPopen("/sbin/sfdisk", "r", "-l", "-uS", part.c_str(), device.c_str(), nullptr);
        if (!pipe) return -1;
        char line[512] = {0};
        bool read = XLIBCProcFgets(line, sizeof line, pipe) != nullptr;
        while (XLIBCProcFgets(line + 256, 256, pipe)) {
        }
        XLIBCPclose(pipe);
        if (!read) return -1;
        char device_field[128];
        long long first = 0, last = 0, sectors = 0;
        unsigned int kind = 0;
        if (sscanf(line, "%127s %lld %lld %lld %x", device_field, &first, &last, &sectors, &kind) != 5) return -1;
        *start = first;
        *type = static_cast<int>(kind);
        return sectors;
    });
}

// A null patch gives -1. Otherwise patch is zeroed and checked, and for network installs the root
// mount is undone whatever the result.
extern "C" int CheckPackageSize(int network_install, PatchVersionInfo *patch) {
    if (!patch) return -1;
    return Boundary(static_cast<int>(UPDT_ERR_NO_SPACE), "capacity", [&]() -> int {
        memset(patch, 0, sizeof *patch);
        int result = CheckVersusInstalled(network_install, patch);
        if (network_install) UPDTUnmount(UPDT_ROOT_MOUNT);
        return result;
    });
}

// Each call builds a fresh PreCheck, so no state carries over between runs.
extern "C" int CheckPackageSizeFullVolume(void) {
    return Boundary(static_cast<int>(UPDT_ERR_PRECHECK), "capacity", []() -> int { return PreCheck().Run(); });
}
