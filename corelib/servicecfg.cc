/*
 * Reads, checks, merges and writes JSON service configurations kept in three layers, a base file,
 * an override and a runtime file, each found by putting the service name into a fixed path. Reads
 * load layer 0, which must be a regular file passing the kValidation table, then lay layers 1 and
 * 2 over it one top-level key at a time. Writes replace one layer file whole through ReplaceFile.
 * Every exported function passes CBoundary its name, a default result and its body, reports
 * failures through KEST_RAISE or KEST_LOG, and gives the caller its own reference to any
 * json_object returned. Enumeration walks the base directory, moving each invalid .cfg file into
 * an error subdirectory.
 */
#include "kest/servicecfg.h"

#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

#include "internal/boundary.h"
#include "internal/raise.h"
#include "internal/regular_file.h"
#include "internal/replace_file.h"
#include "kest/file.h"
#include "kest/volume.h"

namespace {

// Scanned by XLIBCServiceCfgEnum; it is the directory of the layer 0 format below.
constexpr const char *kLayer0Dir = "/usr/kest/etc/kestservice.d";
// Invalid base files found while enumerating are renamed into here, keeping their file names.
constexpr const char *kErrorDir = "/usr/kest/etc/kestservice.d/error";
// Indexed by layer 0 to 2; each format takes the service name once, and a higher index overrides a
// lower one when merged.
constexpr const char *kLayerFormats[] = {"/usr/kest/etc/kestservice.d/%s.cfg",
                                         "/usr/kest/etc/kestservice.override/%s.cfg",
                                         "/run/kestservice/service/%s.cfg"};

// One schema rule: key must have type when present, inside names the top-level object holding it,
// and required makes the absence of the key or its holder an error.
struct Row {
    const char *key;
    const char *inside;  // null: top level
    json_type type;
    bool required;
};

// Checked in order by XLIBCServiceCfgValidate, which stops at the first failing row;
// XLIBCServiceCfgRootObjectGet applies it to layer 0 only. Keys not listed pass unchecked.
const Row kValidation[] = {
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_kestservice", nullptr, json_type_array, false},
    {"conflict_kestservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// Maps an SVC_INFO_* id to the array it names and the layer XLIBCServiceCfgInfoSet writes;
// XLIBCServiceCfgInfoGet reads the merged view instead.
struct Info {
    int id;
    const char *key;
    const char *inside;
    int layer;
};

const Info kInfos[] = {
    {SVC_INFO_VOLUME, "volume", "required_resource", 1},
    {SVC_INFO_SHARE, "share", "required_resource", 1},
    {SVC_INFO_UPSTART, "upstart", "init_job_map", 1},
    {SVC_INFO_SYSV, "sysv", "init_job_map", 1},
    {SVC_INFO_REQUIRED_SERVICE, "required_kestservice", nullptr, 1},
    {SVC_INFO_CONFLICT_SERVICE, "conflict_kestservice", nullptr, 1},
    {SVC_INFO_FIREWALL, "firewall_section_map", nullptr, 1},
    {SVC_INFO_CUSTOM, "custom", nullptr, 2},
    {SVC_INFO_REQUEST_SERVICE, "request_service", nullptr, 1},
};

// Linear search; null for an id not in kInfos, which both callers treat as a bad parameter.
const Info *FindInfo(int id) {
    for (const Info &i : kInfos)
        if (i.id == id) return &i;
    return nullptr;
}

// Owns one reference.
struct Json {
    json_object *obj = nullptr;
    // Takes over a reference the caller already holds; it does not add one.
    explicit Json(json_object *o = nullptr) : obj(o) {}
    ~Json() {
        if (obj) json_object_put(obj);
    }
    // A copy would put the same reference twice.
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    // Hands the reference to the caller and empties the wrapper so its destructor does nothing;
    // used to return a result that must outlive the scope.
    json_object *release() {
        json_object *o = obj;
        obj = nullptr;
        return o;
    }
};

// The result is borrowed from obj, with no reference taken; null when obj is null or has no such
// key.
json_object *Member(json_object *obj, const char *key) {
    json_object *value = nullptr;
    return obj && json_object_object_get_ex(obj, key, &value) ? value : nullptr;
}

// stat follows symbolic links, so a link to a regular file passes.
bool IsRegular(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The JSON value of a regular file, parsed as json-c parses a file; null
// when it is not a regular file (a FIFO would block the read), cannot be
// read or does not parse.
json_object *ParseJsonFile(const char *path) {
    std::string content;
    // json_tokener_parse_ex takes an int length, hence the INT32_MAX cap.
    if (!kest::core::ReadRegular(path, &content) || content.size() > INT32_MAX) return nullptr;
    json_tokener *tok = json_tokener_new();
    if (!tok) return nullptr;
    json_object *obj = json_tokener_parse_ex(tok, content.data(), static_cast<int>(content.size()));
    json_tokener_free(tok);
    return obj;
}

// One validation row; false (logged) when the file breaks it.
bool CheckRow(json_object *root, const Row &row) {
    static const char *const kModule = "servicecfg_validate";
    json_object *scope = root;
    // For a nested row the holder is looked up first; a missing optional holder passes the row
    // without looking at the key.
    if (row.inside) {
        scope = Member(root, row.inside);
        if (!scope) {
            if (!row.required) return true;
            KEST_LOG(LOG_ERR, kModule, "required object [%s] is not exist", row.inside);
            return false;
        }
        // A holder of the wrong type fails even when the row is optional.
        if (!json_object_is_type(scope, json_type_object)) {
            KEST_LOG(LOG_ERR, kModule, "[%s] is not a json type object", row.inside);
            return false;
        }
    }
    json_object *value = Member(scope, row.key);
    if (!value) {
        if (!row.required) return true;
        KEST_LOG(LOG_ERR, kModule, "required key [%s] not exist", row.key);
        return false;
    }
    if (!json_object_is_type(value, row.type)) {
        KEST_LOG(LOG_ERR, kModule, "[%s] json type is not correct", row.key);
        return false;
    }
    // An array must hold at least one element, so {"init_job_map":{"upstart":[]}} fails here.
    if (row.type == json_type_array && json_object_array_length(value) == 0) {
        KEST_LOG(LOG_ERR, kModule, "[%s] json array is empty", row.key);
        return false;
    }
    return true;
}

// An empty string means the path could not be built; XLIBCServiceCfgPathGet has already raised the
// error.
std::string LayerPath(const char *service, int layer) {
    char path[512];
    if (XLIBCServiceCfgPathGet(layer, service, path, sizeof path) != 0) return "";
    return path;
}

}  // namespace

extern "C" {

// Fills buffer with the layer's path, e.g. layer 1 and "nfs" give
// /usr/kest/etc/kestservice.override/nfs.cfg; returns 0 or -1.
int XLIBCServiceCfgPathGet(int layer, const char *service, char *buffer, int size) {
    return kest::core::CBoundary("XLIBCServiceCfgPathGet", -1, [&]() -> int {
        // A name holding '/' is refused so the formatted path cannot leave the layer directory.
        if (layer < 0 || layer > 2 || !service || !*service || !buffer || size <= 0 || strchr(service, '/')) {
            KEST_RAISE(ERR_BAD_PARAMETERS, "servicecfg_config_path_get");
            return -1;
        }
    #pragma GCC diagnostic push
    #pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The format is one of the three fixed entries, picked after layer was range-checked, so
        // the warning is silenced for this call only.
        int n = snprintf(buffer, static_cast<size_t>(size), kLayerFormats[layer], service);
    #pragma GCC diagnostic pop
        // snprintf returns the untruncated length, so n equal to size means the terminator did not
        // fit; a cut path is refused rather than used.
        if (n < 0 || n >= size) {
            KEST_RAISE(ERR_BAD_PARAMETERS, "servicecfg_config_path_get");
            return -1;
        }
        return 0;
    });
}

int XLIBCServiceCfgValidate(const char *path) {
    return kest::core::CBoundary("XLIBCServiceCfgValidate", -1, [&]() -> int {
        static const char *const kModule = "servicecfg_validate";
        if (!path) {
            KEST_LOG(LOG_ERR, kModule, "Bad Parameters.");
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        // access separates a missing file (ERR_NOT_EXIST) from other failures; parsing alone would
        // report both as bad JSON.
        if (access(path, R_OK) != 0) {
            KEST_RAISE(errno == ENOENT ? ERR_NOT_EXIST : ERR_SYSTEM_CALL, kModule);
            return -1;
        }
        Json root(ParseJsonFile(path));
        if (!root.obj) {
            KEST_LOG(LOG_ERR, kModule, "[%s] is not a json format file.", path);
            KEST_RAISE(ERR_SERVICE_CONFIG, kModule);
            return -1;
        }
        for (const Row &row : kValidation) {
            // A root that is not an object fails on the first row, so the file as a whole must be
            // a JSON object.
            if (!json_object_is_type(root.obj, json_type_object) || !CheckRow(root.obj, row)) {
                KEST_LOG(LOG_ERR, kModule, "[%s] CheckFromat failed", path);
                KEST_RAISE(ERR_SERVICE_CONFIG, kModule);
                return -1;
            }
        }
        return 0;
    });
}

// Returns a new reference the caller must put. Layer 0 must exist and be valid; a missing or
// unparsable layer 1 or 2 file yields an empty object, so an absent override is not an error.
json_object *XLIBCServiceCfgRootObjectGet(const char *service, int layer) {
    return kest::core::CBoundary("XLIBCServiceCfgRootObjectGet", static_cast<json_object *>(nullptr), [&]() -> json_object * {
        static const char *const kModule = "servicecfg_root_object_get";
        if (!service) {
            KEST_LOG(LOG_ERR, kModule, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return nullptr;
        }
        std::string path = LayerPath(service, layer);
        if (path.empty()) {
            KEST_LOG(LOG_ERR, kModule, "Fail to get config for service [%s]", service);
            return nullptr;
        }
        // Only layer 0 must exist; for other layers a missing file falls through to the empty
        // object.
        if (layer == 0 && !IsRegular(path.c_str())) {
            KEST_LOG(LOG_ERR, kModule, "service config for service [%s] is not exist", service);
            return nullptr;
        }
        Json root(ParseJsonFile(path.c_str()));
        // An unreadable or non-JSON layer 0 file also becomes an empty object here, but then fails
        // in XLIBCServiceCfgValidate, which reads the file again.
        if (!root.obj) root.obj = json_object_new_object();
        if (!root.obj) {
            KEST_LOG(LOG_ERR, kModule, "Failed to create json object for service [%s]", service);
            return nullptr;
        }
        if (layer != 0) {
            if (!json_object_is_type(root.obj, json_type_object)) {
                KEST_LOG(LOG_ERR, kModule, "Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                         service, layer, path.c_str());
                // A layer file holding valid JSON that is not an object is deleted, so the next
                // read sees that layer as empty.
                unlink(path.c_str());
                return nullptr;
            }
            return root.release();
        }
        if (!json_object_is_type(root.obj, json_type_object)) {
            KEST_LOG(LOG_ERR, kModule, "Incorrect object format on service [%s]", service);
            return nullptr;
        }
        // Validation parses the file a second time; the object returned is the one parsed above.
        if (XLIBCServiceCfgValidate(path.c_str()) != 0) {
            KEST_LOG(LOG_ERR, kModule, "Failed to validate service file [%s]", path.c_str());
            return nullptr;
        }
        return root.release();
    });
}

// Replaces top-level keys only: if layer 1 sets init_job_map to {"sysv":["x"]}, the base upstart
// array under init_job_map is gone from the result, not merged in. Fails only when layer 0 fails.
json_object *XLIBCServiceCfgMergedGet(const char *service) {
    return kest::core::CBoundary("XLIBCServiceCfgMergedGet", static_cast<json_object *>(nullptr), [&]() -> json_object * {
        Json merged(XLIBCServiceCfgRootObjectGet(service, 0));
        if (!merged.obj) return nullptr;
        for (int layer = 1; layer <= 2; ++layer) {
            Json over(XLIBCServiceCfgRootObjectGet(service, layer));
            // A failing override layer is skipped, so the result holds fewer layers with no error
            // reported.
            if (!over.obj) continue;
            json_object_object_foreach(over.obj, key, value) {
                // Deleting first keeps each key once; json_object_get gives the value its own
                // reference because over puts its reference at the end of each pass.
                json_object_object_del(merged.obj, key);
                json_object_object_add(merged.obj, key, json_object_get(value));
            }
        }
        return merged.release();
    });
}

// Writes object pretty-printed with a trailing newline, creating the parent directories first. The
// path needs a '/' after its first character, so a bare name or a file directly under / is
// refused. The caller keeps its reference to object.
int XLIBCServiceCfgRootObjectSet(const char *path, json_object *object) {
    return kest::core::CBoundary("XLIBCServiceCfgRootObjectSet", -1, [&]() -> int {
        static const char *const kModule = "servicecfg_root_object_set";
        if (!path || !object) {
            KEST_LOG(LOG_ERR, kModule, "Invaild Argument (%s)=[%d]\n", !path ? "((void *)0) != szPath" : "NULL != pObj", 0);
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        std::string p = path;
        size_t slash = p.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            KEST_LOG(LOG_ERR, kModule, "faild to get dir path [%s]", path);
            return -1;
        }
        std::string dir = p.substr(0, slash);
        if (KESTFSMkdirP(dir.c_str(), nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
            KEST_LOG(LOG_ERR, kModule, "KESTFSMkdirP(%s) failed. " KEST_ERR_FMT " (%m)", dir.c_str(), KEST_ERR_ARGS);
            return -1;
        }
        // Replaced whole and synced, so a reader or a power cut never meets a
        // half-written configuration.
        kest::core::ReplaceFile out(p);
        if (!out.Open()) {
            KEST_RAISE(ERR_OPEN, kModule);
            return -1;
        }
        // The returned string belongs to object, so it is written before anything else touches
        // object.
        const char *text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PRETTY);
        if (!text || fputs(text, out.stream()) == EOF || fputc('\n', out.stream()) == EOF ||
            !out.Finish(static_cast<uid_t>(-1), 0, 0644)) {
            KEST_RAISE(ERR_WRITE, kModule);
            return -1;
        }
        if (!out.Commit()) {
            // Commit fails either at the rename or at the directory sync after it; renamed()
            // chooses between the two error codes.
            KEST_RAISE(out.renamed() ? ERR_WRITE : ERR_RENAME, kModule);
            return -1;
        }
        return 0;
    });
}

// Builds the layer path and writes object there; object stays owned by the caller.
int XLIBCServiceCfgLayerSet(const char *service, json_object *object, int layer) {
    return kest::core::CBoundary("XLIBCServiceCfgLayerSet", -1, [&]() -> int {
        if (!service || !object) {
            KEST_RAISE(ERR_BAD_PARAMETERS, "servicecfg_root_object_set");
            return -1;
        }
        std::string path = LayerPath(service, layer);
        if (path.empty()) return -1;
        return XLIBCServiceCfgRootObjectSet(path.c_str(), object);
    });
}

// Appends the full path of each valid base .cfg file to *list, which must already be allocated.
// Invalid files are moved into kErrorDir, so enumerating changes the directory. A failed move is
// only logged; -1 comes from listing or pushing.
int XLIBCServiceCfgEnum(SzList **list) {
    return kest::core::CBoundary("XLIBCServiceCfgEnum", -1, [&]() -> int {
        static const char *const kModule = "servicecfg_enum";
        if (!list || !*list) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        SzList *names = XLIBCSzListAlloc(1024);
        if (!names) return -1;
        if (XLIBCFileEnumDir(kLayer0Dir, nullptr, &names, 0) < 0) {
            XLIBCSzListFree(names);
            return -1;
        }
        int result = 0;
        for (int i = 0; i < names->count; ++i) {
            std::string name = names->items[i];
            // "nfs.cfg" is checked, while "nfs.cfg.bak" is skipped and stays where it is.
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".cfg") != 0) continue;
            std::string path = std::string(kLayer0Dir) + "/" + name;
            if (XLIBCServiceCfgValidate(path.c_str()) == 0) {
                // A push failure stops the scan at once; files after it are neither checked nor
                // moved.
                if (XLIBCSzListPush(list, path.c_str()) < 0) {
                    result = -1;
                    break;
                }
                continue;
            }
            // Created on demand; when this fails, the rename below still runs and logs its own
            // failure.
            if (mkdir(kErrorDir, 0755) != 0 && errno != EEXIST)
                KEST_LOG(LOG_ERR, kModule, "Failed to mkdir [%s] errno=%d/%m", kErrorDir, errno);
            std::string target = std::string(kErrorDir) + "/" + name;
            if (rename(path.c_str(), target.c_str()) != 0)
                KEST_LOG(LOG_ERR, kModule, "Failed to move file [%s] to [%s] errno=%d/%m", path.c_str(), target.c_str(), errno);
        }
        XLIBCSzListFree(names);
        return result;
    });
}

int XLIBCServiceEnum(SzList **list) {
    return kest::core::CBoundary("XLIBCServiceEnum", -1, [&]() -> int {
        if (!list || !*list) {
            KEST_RAISE(ERR_BAD_PARAMETERS, "service_enum");
            return -1;
        }
        SzList *paths = XLIBCSzListAlloc(512);
        if (!paths) return -1;
        int result = XLIBCServiceCfgEnum(&paths);
        // Nothing is pushed once a step has failed, but paths is still freed.
        for (int i = 0; result == 0 && i < paths->count; ++i) {
            std::string path = paths->items[i];
            std::string name = path.substr(path.rfind('/') + 1);
            name.resize(name.size() - 4);
            if (XLIBCSzListPush(list, name.c_str()) < 0) result = -1;
        }
        XLIBCSzListFree(paths);
        return result;
    });
}

// Returns 1 with the value copied, 0 when the merged configuration lacks the key (buffer
// untouched), and -1 on error or a non-string value.
int XLIBCServiceCfgStringValueGet(const char *service, const char *key, char *buffer, int size) {
    return kest::core::CBoundary("XLIBCServiceCfgStringValueGet", -1, [&]() -> int {
        static const char *const kModule = "servicecfg_string_value_get";
        if (!service || !key || !buffer || size < 1) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        Json merged(XLIBCServiceCfgMergedGet(service));
        if (!merged.obj) return -1;
        json_object *value = Member(merged.obj, key);
        if (!value) return 0;
        if (!json_object_is_type(value, json_type_string)) {
            KEST_RAISE(ERR_SERVICE_CONFIG, kModule);
            return -1;
        }
        // A value longer than size-1 bytes is cut to fit, with no error reported.
        snprintf(buffer, static_cast<size_t>(size), "%s", json_object_get_string(value));
        return 1;
    });
}

int XLIBCServiceCfgRunKeyGet(const char *service, int *run_key) {
    return kest::core::CBoundary("XLIBCServiceCfgRunKeyGet", -1, [&]() -> int {
        static const char *const kModule = "servicecfg_service_runkey_get";
        if (!service || !run_key) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        // Room for more than any value in the table: a longer value is compared
        // whole ("pauseXYZ" is not "pause"), never cut to fit.
        char auto_start[64] = {}, pause[64] = {};
        // auto_start must be present, since a missing key (result 0) fails like an error; pause
        // may be missing, leaving its buffer empty.
        if (XLIBCServiceCfgStringValueGet(service, "auto_start", auto_start, sizeof auto_start) != 1) return -1;
        if (XLIBCServiceCfgStringValueGet(service, "pause", pause, sizeof pause) < 0) return -1;
        // Case-insensitive: auto_start "Yes" with pause "YES" gives SVC_RUN_PAUSED, while "yes"
        // with no pause gives SVC_RUN_START.
        if (strcasecmp(auto_start, "yes") == 0) {
            *run_key = strcasecmp(pause, "yes") == 0 ? SVC_RUN_PAUSED : SVC_RUN_START;
        } else if (strcasecmp(auto_start, "no") == 0) {
            *run_key = SVC_RUN_NO_START;
        } else if (strcasecmp(auto_start, "pause") == 0) {
            *run_key = SVC_RUN_PAUSED;
        } else {
            // Any other auto_start value is a configuration error.
            KEST_RAISE(ERR_SERVICE_CONFIG, kModule);
            return -1;
        }
        return 0;
    });
}

// An error counts as not enabled; a paused service counts as enabled.
int XLIBCServiceIsEnabled(const char *service) {
    return kest::core::CBoundary("XLIBCServiceIsEnabled", 0, [&]() -> int {
        int key = 0;
        return XLIBCServiceCfgRunKeyGet(service, &key) == 0 && (key == SVC_RUN_START || key == SVC_RUN_PAUSED) ? 1 : 0;
    });
}

// Needs an exact, case-sensitive "yes"; the 8-byte buffer cuts "yesyesyes" to "yesyesy", which
// does not match.
int XLIBCServiceIsPackage(const char *service) {
    return kest::core::CBoundary("XLIBCServiceIsPackage", 0, [&]() -> int {
        char value[8] = {};
        return XLIBCServiceCfgStringValueGet(service, "is_package", value, sizeof value) == 1 && strcmp(value, "yes") == 0
                   ? 1
                   : 0;
    });
}

// Appends the string items of object[key] to *list, skipping non-strings and strings already
// listed, and returns the list's total count rather than the number added. With "a" listed and
// ["a","b",3] stored, only "b" is pushed and 2 returned. A missing or non-array key returns 0 even
// when the list already holds items.
int XLIBCServiceCfgListGetFromArray(json_object *object, const char *key, SzList **list) {
    return kest::core::CBoundary("XLIBCServiceCfgListGetFromArray", -1, [&]() -> int {
        if (!object || !key || !list || !*list) {
            KEST_RAISE(ERR_BAD_PARAMETERS, "servicecfg_list_get_from_array");
            return -1;
        }
        json_object *array = Member(object, key);
        if (!array || !json_object_is_type(array, json_type_array)) return 0;
        for (size_t i = 0; i < json_object_array_length(array); ++i) {
            json_object *item = json_object_array_get_idx(array, i);
            if (!json_object_is_type(item, json_type_string)) continue;
            const char *s = json_object_get_string(item);
            // The search also covers items pushed earlier in this loop, so duplicates inside one
            // array are added once.
            if (XLIBCSzListFind(*list, s) >= 0) continue;
            if (XLIBCSzListPush(list, s) < 0) return -1;
        }
        return (*list)->count;
    });
}

// Reads from the merged view; returns 0 on success however many items were added.
int XLIBCServiceCfgInfoGet(const char *service, int info, SzList **list) {
    return kest::core::CBoundary("XLIBCServiceCfgInfoGet", -1, [&]() -> int {
        static const char *const kModule = "servicecfg_config_info_get";
        const Info *row = FindInfo(info);
        if (!service || !list || !*list || !row) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        Json merged(XLIBCServiceCfgMergedGet(service));
        if (!merged.obj) return -1;
        if (!json_object_is_type(merged.obj, json_type_object)) {
            KEST_RAISE(ERR_SERVICE_CONFIG, kModule);
            return -1;
        }
        json_object *scope = merged.obj;
        if (row->inside) {
            scope = Member(merged.obj, row->inside);
            // A missing holder object means no entries, and the list is left as it was.
            if (!scope) return 0;
            if (!json_object_is_type(scope, json_type_object)) {
                KEST_RAISE(ERR_SERVICE_CONFIG, kModule);
                return -1;
            }
        }
        return XLIBCServiceCfgListGetFromArray(scope, row->key, list) < 0 ? -1 : 0;
    });
}

// Changes only the layer named in kInfos, not the merged view: that layer file is loaded, one
// array replaced and the whole layer written back. A null or empty list removes the key instead of
// writing an empty array.
int XLIBCServiceCfgInfoSet(const char *service, int info, const SzList *list) {
    return kest::core::CBoundary("XLIBCServiceCfgInfoSet", -1, [&]() -> int {
        static const char *const kModule = "servicecfg_config_info_set";
        const Info *row = FindInfo(info);
        if (!service || !row) {
            KEST_RAISE(ERR_BAD_PARAMETERS, kModule);
            return -1;
        }
        Json layer(XLIBCServiceCfgRootObjectGet(service, row->layer));
        if (!layer.obj) {
            KEST_LOG(LOG_ERR, kModule, "Failed to get json object for set service config info");
            return -1;
        }
        if (!json_object_is_type(layer.obj, json_type_object)) {
            KEST_RAISE(ERR_SERVICE_CONFIG, kModule);
            return -1;
        }
        json_object *scope = layer.obj;
        if (row->inside) {
            scope = Member(layer.obj, row->inside);
            // A holder of the wrong type is replaced by an empty object, losing whatever it held.
            if (!scope || !json_object_is_type(scope, json_type_object)) {
                json_object_object_del(layer.obj, row->inside);
                scope = json_object_new_object();
                // The add takes over the new object's reference, so scope stays valid as long as
                // layer lives.
                json_object_object_add(layer.obj, row->inside, scope);
            }
        }
        json_object_object_del(scope, row->key);
        if (list && list->count > 0) {
            json_object *array = json_object_new_array();
            for (int i = 0; i < list->count; ++i) json_object_array_add(array, json_object_new_string(list->items[i]));
            json_object_object_add(scope, row->key, array);
        }
        // Writes to the same layer path that was read; layer keeps its reference and puts it on
        // return.
        return XLIBCServiceCfgLayerSet(service, layer.obj, row->layer);
    });
}

}
