/*
 * Reads the appliance's volume table and the kernel's mount list to describe volumes and file
 * systems, and maps /volume paths to volume numbers and roots. KESTVolumeTableEnum turns each
 * well-formed table row into a KESTVOLTAB record, and a caller's filter can keep, drop, stop or
 * abort. KESTMountVolInfoEnum and KESTMountVolAllEnum pass those records to BuildVolumeList, which
 * asks KESTFSInfoGet, backed by /proc/mounts and statfs, for each mount point's size, type and
 * access. The volume attribute comes from an extended attribute on the root found by
 * KESTVolumeMountPathGet, with a mount check as fallback. Every record and list handed out is
 * calloc'd and goes back through its matching free function.
 */
#include "kest/volume.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/boundary.h"
#include "internal/raise.h"
#include "kest/devinfo.h"
#include "kest/file.h"
#include "kest/kvfile.h"
#include "kest/strutil.h"

namespace {

// Each row has six whitespace-separated fields: device, mount point, status, task, location and
// container.
constexpr const char *kVolumeTable = "/run/keststorage/volumetab";

// The record's fixed fields are shorter than the table's.
template <size_t N>
void CopyTruncated(char (&dst)[N], const char *src) {
    // Copies at most N-1 bytes and always terminates; with N of 4, "abcdef" becomes "abc".
    size_t n = strnlen(src, N - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool AllDigits(const char *begin, const char *end) {
    // An empty range is no number, so /volume and /volume/x are rejected.
    if (begin == end) return false;
    for (const char *p = begin; p < end; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// /proc/mounts writes blanks and backslashes in paths as octal escapes.
std::string Unescape(const char *s) {
    // Each backslash followed by three octal digits becomes one byte. "\040" is 0*64+4*8+0 = 32, a
    // blank, so "/mnt/a\040b" reads "/mnt/a b". Anything else is copied as is.
    std::string out;
    for (; *s; ++s) {
        if (s[0] == '\\' && s[1] >= '0' && s[1] <= '7' && s[2] >= '0' && s[2] <= '7' && s[3] >= '0' && s[3] <= '7') {
            out += static_cast<char>((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0'));
            s += 3;
        } else {
            out += *s;
        }
    }
    return out;
}

// One /proc/mounts line, with escapes decoded in device and mount point; type and options are kept
// as written.
struct MountEntry {
    std::string device, mount_point, type, options;
};

// Fills out with every /proc/mounts entry except aufs, and returns false only when the file cannot
// be opened. "e" opens it close-on-exec, the field widths stop sscanf at each buffer, and a line
// with fewer than four fields is skipped.
bool ReadMounts(std::vector<MountEntry> *out) {
    FILE *f = fopen("/proc/mounts", "re");
    if (!f) return false;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        char dev[1024], mnt[1024], type[256], opts[2048];
        if (sscanf(line, "%1023s %1023s %255s %2047s", dev, mnt, type, opts) != 4) continue;
        if (strcmp(type, "aufs") == 0) continue;
        out->push_back({Unescape(dev), Unescape(mnt), type, opts});
    }
    fclose(f);
    return true;
}

// The type name is looked up first, so a known name wins over the statfs magic. An unknown name
// and magic give -1, which KESTFSInfoGet treats as a file system it does not report.
int TypeCode(const std::string &name, long magic) {
    struct Named {
        const char *name;
        int code;
    };
    static const Named kNames[] = {{"ext4", 2},           {"fuseblk.ntfs", 5},     {"fuse.ntfs", 5},
                                   {"fuse.glusterfs", 10}, {"fuse.gvfsd-fuse", 12}, {"fuse.kesthbkpvfs", 20},
                                   {"fuse.kestdedup-fused", 22}};
    for (const Named &n : kNames)
        if (name == n.name) return n.code;
    struct Magic {
        unsigned long magic;
        int code;
    };
    static const Magic kMagics[] = {{0x4d44, 0},      {0xef53, 1},      {0x1021994, 1},  {0x9123683e, 3},
                                    {0x5346544e, 5},  {0xfe534d42, 6},  {0xff534d42, 6}, {0x482b, 7},
                                    {0x9660, 8},      {0x15013346, 9},  {0x24051905, 11}, {0x61756673, 13},
                                    {0x6969, 14},     {0x2011bab0, 18}};
    // Only the low 32 bits of f_type are compared, so a value with its top bit set matches whether
    // or not long sign-extended it.
    for (const Magic &m : kMagics)
        if ((static_cast<unsigned long>(magic) & 0xffffffffUL) == m.magic) return m.code;
    return -1;
}

// 0 marks an unknown location, which makes KESTVolumeTableEnum reject the row.
int LocationCode(const char *s) {
    if (!strcmp(s, "loc-internal")) return VOLTAB_LOC_INTERNAL;
    if (!strcmp(s, "loc-eunit")) return VOLTAB_LOC_EUNIT;
    if (!strcmp(s, "loc-usb")) return VOLTAB_LOC_USB;
    if (!strcmp(s, "loc-esata")) return VOLTAB_LOC_ESATA;
    return 0;
}

// Any other container text, unknown ones included, is OTHER.
int ContainerCode(const char *s) {
    if (!strcmp(s, "cnr-cross")) return VOLTAB_CNR_CROSS;
    if (!strcmp(s, "cnr-internal")) return VOLTAB_CNR_INTERNAL;
    if (!strcmp(s, "cnr-eunit")) return VOLTAB_CNR_EUNIT;
    return VOLTAB_CNR_OTHER;
}

// Filter for KESTVolumeTableEnum. context points to an int mask, and a record is kept when its
// location shares a bit with that mask.
int KeepLocations(const KESTVOLTAB *record, void *context) {
    int mask = *static_cast<int *>(context);
    return (record->location & mask) ? VOLTAB_KEEP : VOLTAB_DROP;
}

// Entries for the table records, appended to *list; false when a mount
// point cannot be parsed.
bool BuildVolumeList(const KESTVOLTAB *table, int first_only, int flags, KESTVOLINFOLIST **list) {
    static const char *const kModule = "volume_internal_lib";
    KESTVOLINFOLIST *built = nullptr;
    for (const KESTVOLTAB *r = table; r; r = r->next) {
        // Only internal and expansion-unit rows are checked for gluster use and the volume
        // attribute; external rows go straight to parsing. A failed attribute read drops the row
        // instead of failing the list.
        if (r->location & (VOLTAB_LOC_INTERNAL | VOLTAB_LOC_EUNIT)) {
            if (KESTVolumeIsUsedByGlusterfs(r->mount_point) == 1 && !(flags & VOLINFO_WITH_GLUSTER)) continue;
            int32_t attribute = 0;
            if (KESTVolumeAttributeGet(r->mount_point, &attribute) != 0) {
                KEST_LOG(LOG_ERR, kModule, "Failed to get volume attribute over [%s]", r->mount_point);
                continue;
            }
            // Bit 0x2 of the attribute hides the volume unless VOLINFO_WITH_HIDDEN is set.
            if ((attribute & 0x2) && !(flags & VOLINFO_WITH_HIDDEN)) continue;
        }
        KEST_VOLUME_PATH vp{};
        // An unparsable mount point fails the whole build: entries built so far are freed, and
        // *list is left as it was.
        if (KESTVolumePathParse(r->mount_point, &vp) != 1) {
            KEST_LOG(LOG_ERR, kModule, "Failed to parse volume path: %s", r->mount_point);
            KESTMountVolInfoFree(built);
            return false;
        }
        auto *v = static_cast<KESTVOLINFOLIST *>(calloc(1, sizeof(KESTVOLINFOLIST)));
        if (!v) {
            KESTMountVolInfoFree(built);
            return false;
        }
        v->number = vp.number;
        v->cls = vp.cls;
        v->container = r->container;
        // Stays -1 until a mounted file system is found, so an unmounted volume reports no type.
        v->fs_type = -1;
        CopyTruncated(v->device, r->device);
        CopyTruncated(v->mount_point, r->mount_point);
        FS_INFO *fs = nullptr;
        int found = KESTFSInfoGet(r->mount_point, &fs);
        if (found < 0) KEST_LOG(LOG_ERR, kModule, "Failed to get file system information: %s", r->mount_point);
        bool read_only = false;
        // Found with a record means mounted; access 2 is read-only.
        if (found == 1 && fs) {
            v->mounted = 1;
            v->fs_type = fs->type;
            v->available = fs->available;
            v->total = fs->total;
            read_only = fs->access == 2;
        }
        KESTFSInfoFree(fs);
        // A crashed row or a read-only mount makes the volume unusable, mounted or not.
        v->usable = (r->status == VOLTAB_STATUS_CRASHED || read_only) ? 0 : 1;
        // Prepending reverses the order. Since the table list is already in reverse row order,
        // built ends up in table row order.
        v->next = built;
        built = v;
        // first_only counts only entries actually built, not rows skipped above.
        if (first_only) break;
    }
    // Appends after anything already in *list, which lets KESTMountVolAllEnum place external
    // volumes behind internal ones.
    KESTVOLINFOLIST **tail = list;
    while (*tail) tail = &(*tail)->next;
    *tail = built;
    return true;
}

// Stable sort by number that relinks the next pointers, so equal numbers keep their order. Returns
// the new head, or null for an empty list.
KESTVOLINFOLIST *SortByNumber(KESTVOLINFOLIST *list) {
    std::vector<KESTVOLINFOLIST *> items;
    for (KESTVOLINFOLIST *v = list; v; v = v->next) items.push_back(v);
    std::stable_sort(items.begin(), items.end(), [](auto *a, auto *b) { return a->number < b->number; });
    for (size_t i = 0; i < items.size(); ++i) items[i]->next = i + 1 < items.size() ? items[i + 1] : nullptr;
    return items.empty() ? nullptr : items[0];
}

}  // namespace

extern "C" {

// Returns 1 with number and class, 0 when no prefix fits, and -1 for null arguments. The longer
// prefixes are tried before plain /volume, so /volumeUSB2 is not read as class VOLUME. The first
// prefix that matches decides: a failed digit or range check breaks out instead of trying later
// prefixes.
int KESTVolumePathParse(const char *path, KEST_VOLUME_PATH *out) {
    return kest::core::CBoundary("KESTVolumePathParse", -1, [&]() -> int {
        if (!path || !out) {
            KEST_RAISE(ERR_BAD_PARAMETERS, "volume_path_parse");
            return -1;
        }
        struct Prefix {
            const char *text;
            int cls;
        };
        static const Prefix kPrefixes[] = {{"/volumeX", VOL_CLASS_X},
                                           {"/volumeUSB", VOL_CLASS_USB},
                                           {"/volumeSATA", VOL_CLASS_SATA},
                                           {"/volumeGluster", VOL_CLASS_GLUSTER},
                                           {"/volume", VOL_CLASS_VOLUME}};
        for (const Prefix &p : kPrefixes) {
            size_t n = strlen(p.text);
            if (strncmp(path, p.text, n) != 0) continue;
            const char *rest = path + n;
            // Only plain and X paths must have digits up to the next slash. For USB, SATA and
            // Gluster, strtoll stops at the first non-digit, and no digits at all give number 0,
            // as in /volumeSATA/satashare.
            if (p.cls == VOL_CLASS_VOLUME || p.cls == VOL_CLASS_X) {
                const char *end = strchr(rest, '/');
                if (!end) end = rest + strlen(rest);
                if (!AllDigits(rest, end)) break;
            }
            // A number that does not fit is no volume number (it used to wrap).
            errno = 0;
            char *after = nullptr;
            long long number = strtoll(rest, &after, 10);
            // ERANGE covers values beyond long long, and the comparison covers those above
            // INT32_MAX, so /volume4294967297 gives 0 and cannot come out as volume 1.
            if (errno == ERANGE || number > INT32_MAX) break;
            out->number = after == rest ? 0 : static_cast<int32_t>(number);
            out->cls = p.cls;
            return 1;
        }
        KEST_LOG(LOG_DEBUG, "volume_path_parse", "NOT supported volume path: %s", path);
        return 0;
    });
}

// Finds the volume root a path lives under, and its class. Returns 0 on success, and -1 when no
// pattern fits or an argument is null. Patterns go from most to least specific: the snapshot form
// must precede /volume%d, which would otherwise accept /volume3.snap_5 as /volume3.
int KESTVolumeMountPathGet(const char *path, KEST_VOLUME_ROOT *out) {
    return kest::core::CBoundary("KESTVolumeMountPathGet", -1, [&]() -> int {
        if (!path || !out) {
            KEST_RAISE(ERR_BAD_PARAMETERS, "volume_path_parse");
            return -1;
        }
        int a = 0, b = 0, c = 0;
        char share[128] = {};
    #pragma GCC diagnostic push
    #pragma GCC diagnostic ignored "-Wformat-nonliteral"
        auto set = [&](int cls, const char *fmt, auto... args) {
            snprintf(out->root, sizeof out->root, fmt, args...);
            out->cls = cls;
            return 0;
        };
        if (sscanf(path, "/volume%d.snap_%d/", &a, &b) == 2) return set(VOL_CLASS_VOLUME, "/volume%d.snap_%d", a, b);
        if (sscanf(path, "/volume%d/", &a) == 1) return set(VOL_CLASS_VOLUME, "/volume%d", a);
        if (sscanf(path, "/volumeGluster%d/", &a) == 1) return set(VOL_CLASS_GLUSTER, "/volumeGluster%d", a);
        if (sscanf(path, "/volumeX%d/", &a) == 1) return set(VOL_CLASS_X, "/volumeX%d", a);
        // For /volumeUSB1/usbshare3/x this stops at the missing dash with 2 conversions. The next
        // pattern then accepts any folder whose name starts with usbshare.
        if (sscanf(path, "/volumeUSB%d/usbshare%d-%d", &a, &b, &c) == 3)
            return set(VOL_CLASS_USB, "/volumeUSB%d/usbshare%d-%d", a, b, c);
        if (sscanf(path, "/volumeUSB%d/%127[^/]", &a, share) == 2 && strncmp(share, "usbshare", 8) == 0)
            return set(VOL_CLASS_USB, "/volumeUSB%d/%s", a, share);
        if (sscanf(path, "/volumeSATA%d/satashare%d-%d", &a, &b, &c) == 3)
            return set(VOL_CLASS_SATA, "/volumeSATA%d/satashare%d-%d", a, b, c);
        // SATA shares without a dash must be named exactly satashare.
        if (sscanf(path, "/volumeSATA%d/%127[^/]", &a, share) == 2 && strcmp(share, "satashare") == 0)
            return set(VOL_CLASS_SATA, "/volumeSATA%d/satashare", a);
        // The 21 characters are the whole /volumeSATA/satashare prefix, used for SATA paths
        // without a number.
        if (strncmp(path, "/volumeSATA/satashare", 21) == 0) {
            if (sscanf(path, "/volumeSATA/satashare%d-%d", &a, &b) == 2)
                return set(VOL_CLASS_SATA, "/volumeSATA/satashare%d-%d", a, b);
            return set(VOL_CLASS_SATA, "%s", "/volumeSATA/satashare");
        }
    #pragma GCC diagnostic pop
        return -1;
    });
}

// Builds a newest-first list of table records into *head, which is set to null first. Returns 0
// when the table is missing or not a regular file, and also when rows were skipped. Returns -1
// only for a null head, an unreadable table or a filter ABORT.
int KESTVolumeTableEnum(KESTVOLTAB **head, const KESTVOLTAB_FILTER *filter) {
    return kest::core::CBoundary("KESTVolumeTableEnum", -1, [&]() -> int {
        static const char *const kModule = "volume_table_enum";
        if (!head) {
            KEST_LOG(LOG_ERR, kModule, "Bad parameters");
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        *head = nullptr;
        struct stat st;
        if (stat(kVolumeTable, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
        SzList *lines = XLIBCSzListAlloc(0);
        if (!lines || XLIBCFileReadLines(kVolumeTable, &lines) != 0) {
            KEST_LOG(LOG_DEBUG, kModule, "Fail to open [%s]", kVolumeTable);
            XLIBCSzListFree(lines);
            return -1;
        }
        SzList *fields = XLIBCSzListAlloc(0);
        int result = 0;
        for (int i = 0; i < lines->count && fields; ++i) {
            const char *line = lines->items[i];
            XLIBCSzListRemoveAll(fields);
            // Exactly six tokens are required; a shorter or longer row is skipped without raising.
            if (XLIBCStrTok(line, " \t\n", &fields) != 6) {
                KEST_LOG(LOG_DEBUG, kModule, "Wrong volume table row format [%s]", line);
                continue;
            }
            const char *dev = fields->items[0], *mnt = fields->items[1], *loc = fields->items[4];
            int location = LocationCode(loc);
            // Rows with an unknown location, or with a device or mount point of 128 characters or
            // more, raise ERR_VOLUME_TABLE and are skipped, so the call still succeeds with the
            // remaining rows.
            if (!location || strlen(dev) >= 128 || strlen(mnt) >= 128) {
                if (!location) KEST_LOG(LOG_DEBUG, kModule, "Invalid location [%s] in volumetab column", loc);
                KEST_LOG(LOG_DEBUG, kModule, "Fail to parse volume table column from [%s]", line);
                KEST_RAISE(ERR_VOLUME_TABLE, kModule);
                continue;
            }
            auto *r = static_cast<KESTVOLTAB *>(calloc(1, sizeof(KESTVOLTAB)));
            if (!r) {
                KEST_LOG(LOG_ERR, kModule, "calloc failed. %m");
                continue;
            }
            snprintf(r->device, sizeof r->device, "%s", dev);
            snprintf(r->mount_point, sizeof r->mount_point, "%s", mnt);
            // Any status other than crashed counts as normal, and any task other than building
            // counts as none.
            r->status = strcmp(fields->items[2], "crashed") == 0 ? VOLTAB_STATUS_CRASHED : VOLTAB_STATUS_NORMAL;
            r->task = strcmp(fields->items[3], "building") == 0 ? VOLTAB_TASK_BUILDING : VOLTAB_TASK_NONE;
            r->location = location;
            r->container = ContainerCode(fields->items[5]);
            // Without a filter every record is kept.
            int verdict = filter && filter->fn ? filter->fn(r, filter->context) : VOLTAB_KEEP;
            // ABORT frees this record and everything kept so far, leaving *head null.
            if (verdict == VOLTAB_ABORT) {
                free(r);
                KESTVolumeTableFree(*head);
                *head = nullptr;
                result = -1;
                break;
            }
            if (verdict == VOLTAB_DROP) {
                free(r);
                continue;
            }
            r->next = *head;
            *head = r;
            // KEEP_STOP keeps the record just prepended, then stops reading rows.
            if (verdict == VOLTAB_KEEP_STOP) break;
        }
        XLIBCSzListFree(fields);
        XLIBCSzListFree(lines);
        return result;
    });
}

// Frees every record of a list from KESTVolumeTableEnum; null is an empty list.
void KESTVolumeTableFree(KESTVOLTAB *head) {
    while (head) {
        KESTVOLTAB *next = head->next;
        free(head);
        head = next;
    }
}

// Lists internal and expansion-unit volumes sorted by number, or returns null. Null also means an
// empty result, which shows as XLIBCErrGet being 0, since success clears any error raised by
// skipped table rows or attribute lookups.
KESTVOLINFOLIST *KESTMountVolInfoEnum(int first_only, int flags) {
    return kest::core::CBoundary("KESTMountVolInfoEnum", static_cast<KESTVOLINFOLIST *>(nullptr), [&]() -> KESTVOLINFOLIST * {
        static const char *const kModule = "volume_mount_vol_info_enum";
        int mask = VOLTAB_LOC_INTERNAL | VOLTAB_LOC_EUNIT;
        KESTVOLTAB_FILTER filter{KeepLocations, &mask};
        KESTVOLTAB *table = nullptr;
        if (KESTVolumeTableEnum(&table, &filter) != 0) {
            KEST_LOG(LOG_ERR, kModule, "Fail to enum volume table");
            KEST_RAISE(ERR_VOLUME_TABLE, kModule);
            return nullptr;
        }
        KESTVOLINFOLIST *list = nullptr;
        if (!BuildVolumeList(table, first_only, flags, &list)) {
            KEST_LOG(LOG_ERR, kModule, "Fail to get vol info list by vol tab list");
            KEST_RAISE(ERR_VOLUME_INFO, kModule);
            KESTVolumeTableFree(table);
            return nullptr;
        }
        KESTVolumeTableFree(table);
        XLIBCErrSetEx(0, kModule, __LINE__);
        return SortByNumber(list);
    });
}

// Internal volumes come first, sorted, followed by external rows in table row order. A zero mask
// means internal only. An external-side failure is logged and the internal list still returned.
// first_only applies to each side separately, so up to two entries come back.
KESTVOLINFOLIST *KESTMountVolAllEnum(int first_only, int location_mask, int flags) {
    return kest::core::CBoundary("KESTMountVolAllEnum", static_cast<KESTVOLINFOLIST *>(nullptr), [&]() -> KESTVOLINFOLIST * {
        static const char *const kModule = "volume_mount_vol_info_enum";
        if (location_mask == 0) location_mask = VOLTAB_LOC_INTERNAL;
        KESTVOLINFOLIST *list = nullptr;
        if (location_mask & (VOLTAB_LOC_INTERNAL | VOLTAB_LOC_EUNIT)) list = KESTMountVolInfoEnum(first_only, flags);
        int external = location_mask & (VOLTAB_LOC_USB | VOLTAB_LOC_ESATA);
        if (!external) return list;
        KESTVOLTAB_FILTER filter{KeepLocations, &external};
        KESTVOLTAB *table = nullptr;
        if (KESTVolumeTableEnum(&table, &filter) != 0) {
            KEST_LOG(LOG_ERR, kModule, "Fail to enum volume table");
            KEST_LOG(LOG_ERR, kModule, "Fail to enum external volume");
            return list;
        }
        // flags is 0 because the gluster and hidden checks apply only to internal and
        // expansion-unit rows.
        if (!BuildVolumeList(table, first_only, 0, &list)) {
            KEST_LOG(LOG_ERR, kModule, "Fail to get vol info list by vol tab list");
            KEST_LOG(LOG_ERR, kModule, "Fail to enum external volume");
        }
        KESTVolumeTableFree(table);
        return list;
    });
}

void KESTMountVolInfoFree(KESTVOLINFOLIST *head) {
    while (head) {
        KESTVOLINFOLIST *next = head->next;
        free(head);
        head = next;
    }
}

// Returns 1 with a calloc'd record for an exact /proc/mounts mount point. Returns 0 when the path
// is not one, when statfs fails or when the type is unknown. Returns -1 for bad arguments, an
// unreadable mount list or no memory. The first matching entry is used.
int KESTFSInfoGet(const char *mount_point, FS_INFO **info) {
    return kest::core::CBoundary("KESTFSInfoGet", -1, [&]() -> int {
        static const char *const kModule = "fs_info_get";
        if (!mount_point || !info) {
            KEST_LOG(LOG_ERR, kModule, "bad parameter");
            return -1;
        }
        *info = nullptr;
        std::vector<MountEntry> mounts;
        if (!ReadMounts(&mounts)) {
            KEST_LOG(LOG_ERR, kModule, "Failed to open /proc/mounts, errno=%m");
            KEST_LOG(LOG_ERR, kModule, "FSInfoGetAll(): rgpFSInfo is NULL");
            return -1;
        }
        for (const MountEntry &m : mounts) {
            if (m.mount_point != mount_point) continue;
            struct statfs st;
            if (statfs(mount_point, &st) != 0) {
                KEST_LOG(LOG_ERR, kModule, "Failed to statfs %s", mount_point);
                return 0;
            }
            int type = TypeCode(m.type, static_cast<long>(st.f_type));
            if (type < 0) return 0;
            auto *fs = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
            if (!fs) {
                KEST_LOG(LOG_ERR, kModule, "Failed to calloc for %s", mount_point);
                KEST_RAISE(ERR_OUT_OF_MEMORY, kModule);
                return -1;
            }
            snprintf(fs->path, sizeof fs->path, "%s", m.mount_point.c_str());
            snprintf(fs->device, sizeof fs->device, "%s", m.device.c_str());
            // Options starting with ro, or any mention of corrupt, mark access 2; everything else
            // is 1.
            fs->access = (m.options.rfind("ro", 0) == 0 || m.options.find("corrupt") != std::string::npos) ? 2 : 1;
            fs->type = type;
            // Widened before multiplying so a large volume cannot overflow: 4096-byte blocks times
            // 16384 free blocks give 64 MiB.
            fs->available = static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
            fs->total = static_cast<uint64_t>(st.f_bsize) * st.f_blocks;
            fs->free_inodes = st.f_ffree;
            fs->total_inodes = st.f_files;
            *info = fs;
            return 1;
        }
        return 0;
    });
}

void KESTFSInfoFree(FS_INFO *info) { free(info); }

// Gives free space for any path on a file system, not only mount points. Returns 0 for null or a
// failed statfs, the same as a full file system.
uint64_t KESTFSGetFSAvailSize(const char *path) {
    return kest::core::CBoundary("KESTFSGetFSAvailSize", static_cast<uint64_t>(0), [&]() -> uint64_t {
        if (!path) {
            syslog(LOG_ERR, "%s(%d)bad parameter", "fs_info_get", __LINE__);
            return 0;
        }
        struct statfs st;
        if (statfs(path, &st) != 0) return 0;
        return static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
    });
}

// Appends to an existing list without clearing it; a null filter takes every mount. Flags 0x1 and
// 0x2 admit mounts whose options start with rw and ro respectively. Flags 0 admits both, and
// options starting with neither pass under any flags.
int KESTFSPathEnum(const KEST_FS_PATH_FILTER *filter, SzList **list) {
    return kest::core::CBoundary("KESTFSPathEnum", -1, [&]() -> int {
        if (!list || !*list) {
            KEST_LOG(LOG_DEBUG, "fs_info_get", "bad parameter");
            return -1;
        }
        std::vector<MountEntry> mounts;
        if (!ReadMounts(&mounts)) return -1;
        for (const MountEntry &m : mounts) {
            if (filter && filter->prefix && m.mount_point.rfind(filter->prefix, 0) != 0) continue;
            if (filter && filter->flags) {
                if (m.options.rfind("ro", 0) == 0 && !(filter->flags & 0x2)) continue;
                if (m.options.rfind("rw", 0) == 0 && !(filter->flags & 0x1)) continue;
            }
            if (XLIBCSzListPush(list, m.mount_point.c_str()) < 0) return -1;
        }
        return 0;
    });
}

// Creates each missing folder along path, like mkdir -p. Owner and group of -1 mean the effective
// ids, and only folders this call creates are chowned, only when at least one id was given. Mode
// -1 uses 0777 under the umask; any other mode clears the umask so it applies exactly, and the
// umask is restored before return. On failure *position points into path at the blocking
// component; on success it points at the end.
int KESTFSMkdirP(const char *path, const char **position, int replace, uid_t owner, gid_t group, int mode) {
    return kest::core::CBoundary("KESTFSMkdirP", -1, [&]() -> int {
        static const char *const kModule = "fs_mkdir_p";
        if (!path || !*path) {
            KEST_LOG(LOG_ERR, kModule, "Invaild Argument (%s)=[%d]\n", !path ? "((void *)0) != szPath" : "0 != *szPath", 0);
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        const bool chown_new = !(owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1));
        if (owner == static_cast<uid_t>(-1)) owner = geteuid();
        if (group == static_cast<gid_t>(-1)) group = getegid();
        mode_t old_mask = 0;
        if (mode != -1) old_mask = umask(0);
        const mode_t dir_mode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
        int result = 0;
        std::string p = path;
        // Starting past a leading slash means the root itself is never created.
        size_t at = p[0] == '/' ? 1 : 0;
        while (at <= p.size()) {
            size_t slash = p.find('/', at);
            size_t end = slash == std::string::npos ? p.size() : slash;
            if (end == at) {  // "//" or a trailing "/"
                at = end + 1;
                continue;
            }
            std::string prefix = p.substr(0, end);
            // Trailing slashes do not count as more components, so in "a/b/" b is still the last
            // component.
            const bool last = p.find_first_not_of('/', end) == std::string::npos;
            struct stat st, lst;
            // lstat runs first so a dangling symlink counts as existing. stat then follows links,
            // so a symlink to a folder is accepted as is.
            bool exists = lstat(prefix.c_str(), &lst) == 0;
            if (exists && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                at = end + 1;
                continue;
            }
            // Something that is not a folder stands here. Without replace, the error tells a last
            // component (EEXIST, ERR_NOT_DIRECTORY) from one in the middle (ENOTDIR,
            // ERR_PATH_COMPONENT).
            if (exists) {
                if (!replace) {
                    if (position) *position = path + at;
                    KEST_RAISE(last ? ERR_NOT_DIRECTORY : ERR_PATH_COMPONENT, kModule);
                    errno = last ? EEXIST : ENOTDIR;
                    result = -1;
                    break;
                }
                // With replace, the obstacle is unlinked and the loop goes on to create the
                // folder.
                unlink(prefix.c_str());
            }
            if (mkdir(prefix.c_str(), dir_mode) != 0) {
                // EEXIST with a folder now present means another process made it first; that is
                // accepted and the folder is not chowned.
                if (!(errno == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
                    if (position) *position = path + at;
                    KEST_RAISE(ERR_MKDIR, kModule);
                    result = -1;
                    break;
                }
            } else if (chown_new && chown(prefix.c_str(), owner, group) != 0) {
                // The directory stands; a failed chown is not the caller's to undo.
            }
            at = end + 1;
        }
        if (mode != -1) umask(old_mask);
        if (result == 0 && position) *position = path + strlen(path);
        return result;
    });
}

// Reads the volume attribute as an integer from the user.kest.vol.attr extended attribute on the
// path's volume root. Without the attribute, it reports 1 when KESTFSInfoGet recognises the root
// as a mounted file system, and 0 otherwise. Returns -1 when path is no volume path, the value is
// not a number, or the mount check fails.
int KESTVolumeAttributeGet(const char *path, int32_t *attribute) {
    return kest::core::CBoundary("KESTVolumeAttributeGet", -1, [&]() -> int {
        static const char *const kModule = "volume_attribute_get";
        if (!path || !attribute) {
            KEST_LOG(LOG_ERR, kModule, "Bad Parameter.");
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        KEST_VOLUME_ROOT root{};
        if (KESTVolumeMountPathGet(path, &root) != 0) return -1;
        char value[1025] = {};
        ssize_t n = getxattr(root.root, "user.kest.vol.attr", value, 1024);
        if (n >= 0) {
            // The last byte read is overwritten with a terminator, so a value stored with its
            // terminator, such as "6" in 2 bytes, reads as 6.
            if (n > 0) value[n - 1] = '\0';
            int parsed = 0;
            if (sscanf(value, "%d", &parsed) != 1) {
                KEST_LOG(LOG_ERR, kModule, "Failed to read formatted data from string, errno:[%d], szValue:[%s]", errno, value);
                return -1;
            }
            *attribute = parsed;
            return 0;
        }
        FS_INFO *fs = nullptr;
        int found = KESTFSInfoGet(root.root, &fs);
        KESTFSInfoFree(fs);
        if (found < 0) {
            KEST_LOG(LOG_ERR, kModule, "Fail to get file system information of [%s]", root.root);
            return -1;
        }
        *attribute = found == 1 ? 1 : 0;
        return 0;
    });
}

// Returns 1 when the volume holding path has an @brick entry on a storage node, 0 when it does
// not, and -1 when the node configuration or the folder cannot be read. A device without
// join_tarn_cms set to yes returns 0 before the package file is read.
int KESTVolumeIsUsedByGlusterfs(const char *path) {
    return kest::core::CBoundary("KESTVolumeIsUsedByGlusterfs", 0, [&]() -> int {
        static const char *const kModule = "volume_internal_lib";
        if (!path) {
            KEST_LOG(LOG_ERR, kModule, "Bad Parameter.");
            return -1;
        }
        if (XLIBCFileCheckKeyValue("/etc/kestinfo.conf", "join_tarn_cms", "yes", 0) != 1) return 0;
        const char *conf = "/var/packages/BrickPoolPkg/etc/kestgluster.conf";
        char id[128] = {}, role[16] = {};
        int got_id = XLIBCFileGetKeyValue(conf, "gluster_id", id, sizeof id, 0);
        // The role is read only after the id read succeeded.
        int got_role = got_id < 0 ? -1 : XLIBCFileGetKeyValue(conf, "role", role, sizeof role, 0);
        if (got_id < 0 || got_role < 0) {
            KEST_LOG(LOG_ERR, kModule, "Failed to check storage node of glusterservice.");
            return -1;
        }
        char *end = nullptr;
        long r = strtol(role, &end, 10);
        // A node needs the id read to return more than 1 and a role that is a whole decimal number
        // from 1 to 15 with bit 0x1 set: "3" qualifies, "2" does not.
        bool node = got_id > 1 && got_role > 0 && end != role && *end == '\0' && r >= 1 && r <= 15 && (r & 0x1);
        if (!node) return 0;
        KEST_VOLUME_ROOT root{};
        if (KESTVolumeMountPathGet(path, &root) != 0) return 0;
        // Only plain volumes can hold bricks, and X volumes only when XLIBCSupportDualHead reports
        // true.
        if (!(root.cls == VOL_CLASS_VOLUME || (root.cls == VOL_CLASS_X && XLIBCSupportDualHead()))) return 0;
        SzList *names = XLIBCSzListAlloc(0);
        if (!names) {
            KEST_LOG(LOG_ERR, kModule, "Failed to alloc list.");
            return -1;
        }
        int n = XLIBCFileEnumDir(root.root, "@brick", &names, 0);
        XLIBCSzListFree(names);
        // Any match counts. The entries themselves are not needed, so the list is freed at once.
        return n < 0 ? -1 : n > 0 ? 1 : 0;
    });
}

}
