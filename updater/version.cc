/*
 * Reads system and patch version records from key-value files and decides whether the patch may be
 * installed over the system. GetSysInfo reads etc.defaults/kestinfo.conf and etc.defaults/VERSION
 * under a root, and GetPatchInfo reads a patch folder's VERSION, including four extract sizes.
 * Both zero their record first, fill it through Numbers, and on failure return -1 with a code in
 * *error. UPDTCheckVersion then compares the two records and writes an update log line when it
 * accepts. Each C entry point rejects null arguments before doing anything else.
 */
#include "kest/version.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/boundary.h"
#include "internal/log.h"
#include "kest/kvfile.h"
#include "kest/progress.h"

namespace {

// Adds a slash only when missing: "/mnt" and "/mnt/" both give "/mnt/VERSION", and "" gives
// "/VERSION".
std::string Join(const char *dir, const char *name) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    return path + name;
}

// The value of `key` in a buffer of `size` bytes: true when present and
// non-empty. A value that does not fit is unreadable, never cut.
bool ReadValue(const std::string &file, const char *key, char *buffer, int size) {
    // Clearing first leaves an empty string whenever the read fails.
    buffer[0] = '\0';
    return XLIBCFileGetKeyValue(file.c_str(), key, buffer, size, 0) > 1;
}

// Base 10, stopping at the first non-digit, so "12b" gives 12 and "" gives 0.
int ToInt(const char *text) { return static_cast<int>(strtol(text, nullptr, 10)); }

// A value the record cannot do without: missing, empty or too long for its
// field, it is logged with `message` (and " in <file>" when `where` is set).
struct Required {
    const char *key;
    char *buffer;
    int size;
    const char *message;
};

// Reads in list order and stops at the first failure, which logs one message; later buffers stay
// untouched.
bool ReadRequired(const std::string &file, std::initializer_list<Required> fields, bool where) {
    for (const Required &f : fields) {
        if (ReadValue(file, f.key, f.buffer, f.size)) continue;
        if (where)
            UPDT_ERR("%s in %s", f.message, file.c_str());
        else
            UPDT_ERR("%s", f.message);
        return false;
    }
    return true;
}

// The texts of the version numbers as read, for the records and the messages.
struct VersionTexts {
    // Sizes include the terminator: major and minor hold up to 4 characters, phase up to 16 and
    // build up to 8.
    char major[5] = {0}, minor[5] = {0}, phase[17] = {0}, build[9] = {0};
};

// Fills the numbers of a record; true when they make a valid version.
template <typename Record>
bool Numbers(const VersionTexts &t, Record *info) {
    info->major = ToInt(t.major);
    info->minor = ToInt(t.minor);
    // For example, 6 and 2 give 602, while a minor of 123 gives 623.
    info->combined = info->major * 100 + info->minor % 100;
    info->build_phase = ToInt(t.phase);
    info->build_number = ToInt(t.build);
    // Major 0 with minor 99 gives 99 and is refused, as is build 0.
    return info->build_number != 0 && info->combined > 99;
}

int Fail(int *error, int code) {
    *error = code;
    return -1;
}

int GetSysInfo(const char *root, SystemVersionInfo *info, int *error) {
    // Zeroing first means a failure leaves no stale fields.
    memset(info, 0, sizeof *info);
    const std::string version = Join(root, "etc.defaults/VERSION");
    const std::string kestinfo = Join(root, "etc.defaults/kestinfo.conf");

    if (!ReadValue(kestinfo, "unique", info->unique, sizeof info->unique)) {
        UPDT_ERR("fail to read company in %s", kestinfo.c_str());
        return Fail(error, UPDT_ERR_SYS_UNIQUE);
    }
    // os_name is optional and falls back to "TARN".
    if (!ReadValue(kestinfo, "os_name", info->os_name, sizeof info->os_name))
        snprintf(info->os_name, sizeof info->os_name, "%s", "TARN");

    VersionTexts t;
    if (!ReadRequired(version,
                      {{"majorversion", t.major, sizeof t.major, "fail to read major version"},
                       {"minorversion", t.minor, sizeof t.minor, "fail to read minor version"},
                       {"buildphase", t.phase, sizeof t.phase, "fail to read buildphase"}},
                      true))
        return Fail(error, UPDT_ERR_SYS_VERSION);
    // Product version is optional; when it is blank, UPDTCheckVersion logs the numeric form
    // instead.
    if (XLIBCFileGetKeyValue(version.c_str(), "productversion", info->product_version,
                             sizeof info->product_version, 0) < 0) {
        info->product_version[0] = '\0';
        UPDT_ERR("fail to read porduct version in %s", version.c_str());
    }
    // An empty build number is read, and refused as version 0 below.
    if (XLIBCFileGetKeyValue(version.c_str(), "buildnumber", t.build, sizeof t.build, 0) <= 0) {
        UPDT_ERR("fail to read buildnumber in %s", version.c_str());
        return Fail(error, UPDT_ERR_SYS_VERSION);
    }
    if (!Numbers(t, info)) {
        UPDT_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root, t.build, t.major, t.minor);
        return Fail(error, UPDT_ERR_SYS_VERSION);
    }
    return 0;
}

// A size in KiB: decimal digits only, at most 2^53 (an exbibyte and more),
// so the sums the capacity checks make cannot wrap. "-1" or a number past
// that is a broken version record, not a huge size.
bool ParseKiB(const char *text, uint64_t *value) {
    // 2^53 is 9007199254740992. It is checked after each digit, so v*10+9 stays far below 2^64.
    constexpr uint64_t kMax = 1ULL << 53;
    if (!*text) return false;
    uint64_t v = 0;
    for (const char *p = text; *p; ++p) {
        // Signs and spaces fail, so "-1" is refused at '-'. *value is written only on success.
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > kMax) return false;
    }
    *value = v;
    return true;
}

int GetPatchInfo(const char *dir, PatchVersionInfo *info, int *error) {
    memset(info, 0, sizeof *info);
    const std::string version = Join(dir, "VERSION");
    struct stat st;
    // On the usual stat values, the mask covers the file-type bits and the owner-read bit, so only
    // a non-empty regular file readable by its owner passes.
    if (stat(version.c_str(), &st) != 0 || st.st_size == 0 || (st.st_mode & 0xF100) != 0x8100) {
        UPDT_ERR("the file [%s]", version.c_str());
        return Fail(error, UPDT_ERR_PATCH_VERSION);
    }
    // A missing unique fails with UPDT_ERR_PATCH_UNIQUE and logs nothing.
    if (!ReadValue(version, "unique", info->unique, sizeof info->unique)) return Fail(error, UPDT_ERR_PATCH_UNIQUE);

    VersionTexts t;
    if (!ReadRequired(version,
                      {{"majorversion", t.major, sizeof t.major, "Fail to read new major version"},
                       {"minorversion", t.minor, sizeof t.minor, "Fail to read new minor version"},
                       {"buildphase", t.phase, sizeof t.phase, "Fail to read new build phase"}},
                      false))
        return Fail(error, UPDT_ERR_PATCH_VERSION);
    if (XLIBCFileGetKeyValue(version.c_str(), "productversion", info->product_version,
                             sizeof info->product_version, 0) < 0) {
        info->product_version[0] = '\0';
        UPDT_ERR("Fail to read new product version");
    }
    // Unlike GetSysInfo, an empty build number fails here, before Numbers.
    if (!ReadRequired(version, {{"buildnumber", t.build, sizeof t.build, "Fail to read new build number"}}, false))
        return Fail(error, UPDT_ERR_PATCH_VERSION);
    const struct {
        const char *key;
        uint64_t *field;
        const char *message;
    } sizes[] = {
        {"extractsize", &info->extract_size, "Fail to get patch size"},
        {"packageextractsize", &info->package_extract_size, "Fail to get package size"},
        {"indexdbextractsize", &info->indexdb_extract_size, "Fail to get indexdb size"},
        {"kesthdpackimgextractsize", &info->kesthdpackimg_extract_size, "Fail to get kesthdpack size"},
    };
    // Each size is required. A value longer than 127 characters is unreadable and fails as
    // missing.
    for (const auto &s : sizes) {
        char text[128];
        if (!ReadValue(version, s.key, text, sizeof text)) {
            UPDT_ERR("%s", s.message);
            return Fail(error, UPDT_ERR_PATCH_VERSION);
        }
        if (!ParseKiB(text, s.field)) {
            UPDT_ERR("%s: [%s] is not a size", s.message, text);
            return Fail(error, UPDT_ERR_PATCH_VERSION);
        }
    }
    // Runs only after all four sizes parse.
    if (!Numbers(t, info)) {
        UPDT_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", dir, t.build, t.major, t.minor);
        return Fail(error, UPDT_ERR_PATCH_VERSION);
    }
    return 0;
}

// The first match wins. For example, 6.2 with build 5000 passes the first three tests and gets the
// 5.2-5565 hint. It is called only for builds up to 7320.
const char *UpgradeHint(const SystemVersionInfo *sys) {
    if (sys->combined <= 200) return "Please upgrade to TARN 2.1 first.";
    if (sys->combined <= 402) return "Please upgrade to TARN 4.3 first.";
    if (sys->combined <= 499) return "Please upgrade to TARN 5.0 first.";
    if (sys->build_number <= 5564) return "Please upgrade to TARN 5.2-5565 first.";
    return "Please upgrade to TARN 6.0-7321 first.";
}

}  // namespace

extern "C" int UPDTGetSysInfo(const char *root, SystemVersionInfo *info, int *error) {
    // Null arguments return -1 without setting *error.
    if (!root || !info || !error) {
        UPDT_ERR("bad parameters");
        return -1;
    }
    return kest::updater::Boundary(-1, "version", [&] { return GetSysInfo(root, info, error); });
}

extern "C" int UPDTGetPatchInfo(const char *dir, PatchVersionInfo *info, int *error) {
    if (!dir || !info || !error) {
        UPDT_ERR("bad parameters");
        return -1;
    }
    return kest::updater::Boundary(-1, "version", [&] { return GetPatchInfo(dir, info, error); });
}

extern "C" int UPDTCheckVersion(const SystemVersionInfo *sys, const PatchVersionInfo *patch, int network_install,
                                int same_build_allowed, int *error) {
    if (!sys || !patch || !error) {
        UPDT_ERR("bad parameters");
        return -1;
    }
    // Both majors must be at least 2.
    if (sys->major <= 1 || patch->major <= 1) {
        UPDT_ERR("orgMajorVersion=%d, patch version: %d", sys->major, patch->major);
        return Fail(error, UPDT_ERR_MAJOR_TOO_OLD);
    }
    // A local install needs a system build of at least 7321; the hint is written under "extramsg".
    if (!network_install && sys->build_number <= 7320) {
        UPDT_ERR("orgTARNVersion=%d", sys->combined);
        UPDTWriteMessage("extramsg", UpgradeHint(sys));
        return Fail(error, UPDT_ERR_SYSTEM_TOO_OLD);
    }
    // Equal builds pass only for a network install or when allowed. With both at 7321, either flag
    // accepts, and a patch 7300 over system 7321 never passes. The check is logged at INFO when
    // accepted and at ERR otherwise.
    bool equal_allowed = network_install || same_build_allowed;
    bool accepted = patch->build_number > sys->build_number ||
                    (equal_allowed && patch->build_number == sys->build_number);
    UPDT_LOG(accepted ? LOG_INFO : LOG_ERR, "orgBuildNumber = %d, newBuildNumber=%d", sys->build_number,
             patch->build_number);
    if (!accepted) return Fail(error, UPDT_ERR_BUILD_NOT_NEWER);

    char line[256];
    // Uses the system's product version when it has one; snprintf cuts the line at 255 characters.
    if (sys->product_version[0])
        snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d", sys->product_version,
                 sys->build_number, patch->product_version, patch->build_number);
    else
        snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d", sys->major, sys->minor,
                 sys->build_phase, sys->build_number, patch->product_version, patch->build_number);
    // Written only once the version is accepted.
    UPDTWriteUpdateLog(line);
    return 0;
}
