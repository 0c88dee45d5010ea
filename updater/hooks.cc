/*
 * Runs the update's pre- and post-hooks, each table entry in a forked child and filtered by build
 * number; a failing hard pre-hook stops the update. On the active node of a healthy cluster, the
 * HA hooks splice a case branch into the handler script with sed, rsync it to the peer and, for
 * the built-in layout, message the peer. The KPTI hook reads the local mitigation setting, asks
 * the peer over crm_node to apply it, then polls for the reply file. UPDTReadAll gathers a
 * stream's whole output for JSON parsing.
 */
#include "kest/hooks.h"

#include <json-c/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/boundary.h"
#include "internal/log.h"
#include "kest/ccc.h"
#include "kest/devinfo.h"
#include "kest/file.h"
#include "kest/ha.h"
#include "kest/kvfile.h"
#include "kest/proc.h"
#include "kest/vault.h"

using kest::updater::Boundary;

namespace {

constexpr const char *kPackagedHaInfo = "/var/packages/ZuzoZaridazazidu/INFO";

// Holds the paths that differ between the built-in and packaged HA installs. Layout picks one by
// whether the package's INFO file exists.
struct HaLayout {
    const char *tool;           // the HA tool
    const char *name_tool;      // the HA tool asked for the peer's name by the KPTI step
    const char *crm_node;       // the cluster messaging tool of the KPTI step
    const char *password_file;  // rsync's option
};

const HaLayout kBuiltIn = {"/usr/kest/kestha/sbin/kestha", "/usr/kest/kestha/sbin/kestha", "/usr/bin/crm_node",
                           "--password-file=/usr/kest/kestha/etc/confsync/rsync.pw"};
const HaLayout kPackaged = {"/var/packages/ZuzoZaridazazidu/target/sbin/kestha", "/usr/local/bin/kestha",
                            "/usr/local/bin/crm_node",
                            "--password-file=/var/packages/ZuzoZaridazazidu/etc/confsync/rsync.pw"};

bool PackagedHa() { return XLIBCFileExist(kPackagedHaInfo) == 1; }
const HaLayout &Layout() { return PackagedHa() ? kPackaged : kBuiltIn; }
// True only when HA is running and this node is active. Otherwise the two HA hooks and the KPTI
// hook return 0 without acting.
bool ActiveHaNode() { return HAIsRunning() == 1 && HAIsActive() == 1; }

// What a tool prints: its first word, or its first line without the newline.
enum class Take { kWord, kLine };
// Reads only the first line of output, up to 255 bytes. An empty result means the tool did not
// start, printed nothing, or, for kWord, printed only whitespace.
std::string Ask(const char *tool, const char *option, Take take) {
    FILE *pipe = XLIBCPopen(tool, "r", option, nullptr);
    if (!pipe) return "";
    char buffer[256] = {0};
    std::string answer;
    if (XLIBCProcFgets(buffer, sizeof buffer, pipe)) {
        answer = buffer;
        if (take == Take::kWord) {
            size_t start = answer.find_first_not_of(" \t\r\n");
            answer = start == std::string::npos ? "" : answer.substr(start);
            answer = answer.substr(0, answer.find_first_of(" \t\r\n"));
        } else {
            while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
        }
    }
    // Drains the rest of the output so the tool is not left writing into a pipe nobody reads
    // before it is closed.
    while (XLIBCProcFgets(buffer, sizeof buffer, pipe)) {
    }
    XLIBCPclose(pipe);
    return answer;
}

// A sed program that inserts `lines` as a new case branch directly before
// the first line matching `anchor`.
std::string InsertBefore(const std::string &anchor, const std::vector<std::string> &lines) {
    std::string program = "0,/" + anchor + "/{/" + anchor + "/i\\\n";
    for (size_t i = 0; i < lines.size(); ++i) program += lines[i] + (i + 1 < lines.size() ? "\\\n" : "\n");
    return program + "}";
}

// Built-in HA: the peer, told "UPDT_PRE", waits until this node stands by
// for the update, then keeps the remote-busy flag away until the node is
// back online.
const std::vector<std::string> kUpdtPreBranch = {
    "UPDT_PRE)",
    "\tlog \"[UPDT_PRE]\"",
    "\t(",
    "\t\tme=$(\"$HA_PREFIX/sbin/kestha\" --local-name)",
    "\t\twhile :; do",
    "\t\t\tif { [ -e \"/user@example.com\" ] || [ -e \"/upd@te_passv.pat\" ]; } &&",
    "\t\t\t\t/bin/crm status | grep standby | grep -qw -- \"$me\"; then",
    "\t\t\t\tbreak",
    "\t\t\tfi",
    "\t\t\tsleep 1",
    "\t\tdone",
    "\t\tpasses=0",
    "\t\twhile :; do",
    "\t\t\t[ -e /tmp/ha/ha_remote_busy ] && rm -f /tmp/ha/ha_remote_busy",
    "\t\t\tsleep 1",
    "\t\t\tpasses=$((passes + 1))",
    "\t\t\tif [ $((passes % 10)) -eq 0 ] && /bin/crm status | grep Online | grep -qw -- \"$me\"; then",
    "\t\t\t\tbreak",
    "\t\t\tfi",
    "\t\tdone",
    "\t) &",
    "\t;;",
};

// Packaged HA: the peer answers a patch-check request ("P_CHKREQ") itself.
const std::vector<std::string> kPatchCheckBranch = {
    "P_CHKREQ)",
    "\tlog \"[check patch_new]\"",
    "\t(",
    "\t\tmsg_file=$1",
    "\t\tpid=$(dd if=\"$msg_file\" bs=1 skip=8 count=8 2>/dev/null | tr -d ' ')",
    "\t\tpatch=$(dd if=\"$msg_file\" bs=1 skip=16 count=496 2>/dev/null | tr -d '[:cntrl:]')",
    "\t\tresp_file=/tmp/ha/.ha.patch.check.$$",
    "\t\t{ echo P_CHKRES; echo \"$pid\"; } > \"$resp_file\"",
    "\t\tsize=$(stat -c %s \"$patch\" 2>/dev/null || echo 0)",
    "\t\tversion=$(grep '^productversion=' /etc.defaults/VERSION | cut -d= -f2 | tr -d '\"')",
    "\t\tif [ \"$version\" = 6.2.2 ]; then echo \"$size\"; else echo $((size / 2)); fi > /tmp/server.pat.size",
    "\t\tstatus=$(/usr/kest/bin/kestwebapi --exec api=KEST.Core.Upgrade method=status)",
    "\t\trm -f /tmp/server.pat.size",
    "\t\terr=0",
    "\t\tif ! echo \"$status\" | grep -q '\"allow_upgrade\"[[:space:]]*:[[:space:]]*true'; then",
    "\t\t\tlog \"$status\"",
    "\t\t\tif echo \"$status\" | grep -q 'no enough volume space'; then",
    "\t\t\t\tlog \"$(df -h)\"",
    "\t\t\t\terr=2",
    "\t\t\telse",
    "\t\t\t\terr=1",
    "\t\t\tfi",
    "\t\telif ! out=$(/usr/kest/sbin/kestupgrade --check-pat \"$patch\" 2>&1); then",
    "\t\t\tlog \"check patch failed\"",
    "\t\t\tlog \"$out\"",
    "\t\t\terr=3",
    "\t\tfi",
    "\t\tif [ \"$err\" -ne 0 ]; then",
    "\t\t\terr_msg=\"kestupgrade --check-pat fail\"",
    "\t\t\tlog \"check-pat failed: $err_msg\"",
    "\t\t\tlog \"$(df -h)\"",
    "\t\t\trm -f \"$patch\"",
    "\t\tfi",
    "\t\tprintf %s \"$err\" >> \"$resp_file\"",
    "\t\tcrm_node --node=\"$REMOTE_HOST\" --mesg=\"-fIlE-:$resp_file\"",
    "\t\trm -f \"$resp_file\" \"$msg_file\"",
    "\t) &",
    "\t;;",
};

// Returns 0 without touching the peer when HA reports anything but healthy. Returns -1 when a
// query, the sed edit, the rsync or the message fails. The status and peer name are taken as first
// words, the DRBD address as a whole line.
int HaHandlerHook(const HaLayout &layout, const std::string &sed_program, bool send_updt_pre) {
    std::string status = Ask(layout.tool, "--status", Take::kWord);
    if (status.empty()) {
        UPDT_ERR("Failed to get HA status");
        return -1;
    }
    if (status != "healthy") {
        UPDT_INFO("HA is not healthy(%s), skip run pre hook", status.c_str());
        return 0;
    }
    std::string peer = Ask(layout.tool, "--remote-name", Take::kWord);
    if (peer.empty()) {
        UPDT_ERR("Failed to get remote host name");
        return -1;
    }
    std::string address = Ask(layout.tool, "--remote-drbdip", Take::kLine);
    if (address.empty()) {
        UPDT_ERR("Failed to get remote drbd ip");
        return -1;
    }
    // Edits the local handler script in place before shipping it, so this node's copy also gains
    // the branch.
    if (XLIBCExec("/bin/sed", "-i", sed_program.c_str(), UPDT_HANDLER_SCRIPT, nullptr) != 0) {
        UPDT_ERR("Failed to sed file: %s", UPDT_HANDLER_SCRIPT);
        return -1;
    }
    // Targets the rsync daemon module kestha_root on port 874. -R keeps the full path, so the
    // script lands at the same path on the peer.
    std::string target = "root@" + address + "::kestha_root";
    if (XLIBCExecl("/usr/bin/rsync", PROC_FLAGS_DEFAULT, "--port=874", "-ltsRcp", layout.password_file,
                   UPDT_HANDLER_SCRIPT, target.c_str(), nullptr) != 0) {
        UPDT_ERR("Failed to sync the updated handle ais file to remote");
        return -1;
    }
    // Only the built-in layout sends UPDT_PRE. The packaged branch instead answers P_CHKREQ
    // messages and needs no trigger here.
    if (send_updt_pre) {
        std::string node = "--node=" + peer;
        if (XLIBCExec("/bin/crm_node", node.c_str(), "--mesg=UPDT_PRE", nullptr, nullptr) != 0) {
            UPDT_ERR("Failed to send ais to remote");
            return -1;
        }
    }
    return 0;
}

// The boolean at a path of members, or -1 when a member is missing or no boolean.
int JsonBool(json_object *root, std::initializer_list<const char *> path) {
    // A null root, as from a failed parse, also yields -1, so callers pass json_tokener_parse's
    // result unchecked.
    json_object *at = root;
    for (const char *member : path)
        if (!at || !json_object_object_get_ex(at, member, &at)) return -1;
    if (!at || !json_object_is_type(at, json_type_boolean)) return -1;
    return json_object_get_boolean(at) ? 1 : 0;
}

int LocalKptiSetting() {
    FILE *pipe = XLIBCPopen("/usr/kest/bin/kestwebapi", "r", "--exec", "api=KEST.Core.Hardware.SpectreMeltdown",
                            "method=get", "version=1", nullptr);
    if (!pipe) {
        UPDT_ERR("Failed to get KPTI setting");
        return -1;
    }
    char *text = nullptr;
    int length = UPDTReadAll(pipe, &text);
    XLIBCPclose(pipe);
    // UPDTReadAll returns 0 only on failure. Empty output still returns 1 and then fails the JSON
    // lookup.
    if (length == 0) {
        UPDT_ERR("Failed to read process output");
        return -1;
    }
    json_object *root = json_tokener_parse(text);
    free(text);
    // Gives 1 when enabled, 0 when disabled, and -1 when the member is absent or not a boolean.
    int setting = JsonBool(root, {"data", "enable_spectre_meltdown_mitigation"});
    json_object_put(root);
    if (setting < 0) UPDT_ERR("Failed to check KPTI resposne");
    return setting;
}

// Entries run in order until the one with a null action. A nonzero version limits a hook to builds
// up to that number. A failing HARD pre-hook aborts the update; a SOFT failure is passed over.
const UPDTHookEntry kPreHooks[] = {
    {0, UPDTHookVirtualization, UPDT_HOOK_HARD},
    {0, UPDTHookBuiltinHa, UPDT_HOOK_HARD},
    {0, UPDTHookPackagedHa, UPDT_HOOK_HARD},
    {23722, UpdateKestPKIVaultKey, UPDT_HOOK_SOFT},
    {25000, UPDTHookKpti, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

const UPDTHookEntry kPostHooks[] = {
    {0, UPDTHookVirtualizationRollback, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

}  // namespace

extern "C" const UPDTHookEntry *UPDTHookTable(int pre) { return pre ? kPreHooks : kPostHooks; }

extern "C" int UPDTRunInChild(int (*action)(void)) {
    if (!action) return -1;
    fflush(nullptr);
    pid_t pid = XLIBCProcForkCloseIO();
    if (pid < 0) {
        UPDT_ERR("fork failed");
        return -1;
    }
    // The result is cut to the 8 bits an exit status carries, so -1 becomes 255.
    if (pid == 0) _exit(action() & 0xff);
    // Retries waitpid after EINTR. A child killed by signal 9 yields 137 (128 + 9).
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // Killed is failed, not exit code 0.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

extern "C" int UPDTRunHookAction(const UPDTHookEntry *entry, unsigned int build) {
    if (!entry || !entry->action) {
        UPDT_ERR("bad parameter");
        return -1;
    }
    if (entry->version != 0) {
        // A versioned hook runs only while the installed build is at most its version. With
        // version 25000, build 24922 runs it and build 25556 skips it as success. Build 0, left
        // when VERSION could not be read, runs every hook.
        if (entry->version < build) return 0;
        UPDT_INFO("execute hook action for version: %u", entry->version);
    }
    int ret = UPDTRunInChild(entry->action);
    if (ret != 0) UPDT_ERR("failed to execute action: %u", entry->version);
    return ret;
}

extern "C" int UPDTRunHooks(int pre) {
    char text[16] = {0};
    unsigned int build = 0;
    if (XLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", text, sizeof text, 0) <= 0)
        UPDT_ERR("Failed to get buildnum from %s", "/etc.defaults/VERSION");
    else
        build = static_cast<unsigned int>(strtoul(text, nullptr, 10));
    for (const UPDTHookEntry *e = UPDTHookTable(pre); e->action; ++e) {
        int ret = UPDTRunHookAction(e, build);
        if (ret == 0) continue;
        // Soft pre-hook failures pass silently here. Post-hook failures are logged but never stop
        // the loop, so this returns 0 unless a hard pre-hook fails.
        if (pre && e->type == UPDT_HOOK_HARD) {
            UPDT_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", ret);
            return ret;
        }
        if (!pre) UPDT_ERR("post-hook of version %u failed, err=%d", e->version, ret);
    }
    return 0;
}

extern "C" int UPDTReadAll(FILE *stream, char **out) {
    // *out must start null. On success it receives a heap string that the caller frees.
    if (!stream || !out || *out) {
        UPDT_ERR("Bad parameters");
        return 0;
    }
    size_t capacity = 1024, length = 0;
    char *buffer = static_cast<char *>(calloc(capacity, 1));
    if (!buffer) {
        UPDT_ERR("Can't calloc: %m");
        return 0;
    }
    for (;;) {
        // Grows by 1024 bytes whenever at most one free byte is left, keeping a spare byte for the
        // terminator, and zeroes the new space.
        if (capacity - length <= 1) {
            char *grown = static_cast<char *>(realloc(buffer, capacity + 1024));
            if (!grown) {
                UPDT_ERR("Can't realloc: %m");
                free(buffer);
                return 0;
            }
            memset(grown + capacity, 0, 1024);
            buffer = grown;
            capacity += 1024;
        }
        size_t n = fread(buffer + length, 1, capacity - length - 1, stream);
        length += n;
        // Stops on the first zero-byte read, which is either end of file or an error; ferror below
        // tells them apart.
        if (n == 0) break;
    }
    if (ferror(stream)) {
        UPDT_ERR("Can't read from pipe: %m");
        free(buffer);
        return 0;
    }
    buffer[length] = '\0';
    // Shrinking to fit is optional: if realloc fails, the larger buffer is returned. The count
    // includes the terminator, so 10 bytes of output return 11.
    char *fitted = static_cast<char *>(realloc(buffer, length + 1));
    *out = fitted ? fitted : buffer;
    return static_cast<int>(length + 1);
}

extern "C" int UPDTSetRemoteKpti(int enable) {
    return Boundary(0, "hooks", [&] {
        const HaLayout &layout = Layout();
        std::string peer = Ask(layout.name_tool, "--remote-name", Take::kLine);
        if (peer.empty()) {
            UPDT_ERR("Failed to get remote host name");
            UPDT_ERR("Failed to get remote hostname");
            return 0;
        }
        char request[512];
        // The 8-character "API_REQ " prefix puts the pid, padded to 8 wide, at bytes 8 to 15. The
        // reply is then looked for under the same pid.
        int n = snprintf(request, sizeof request,
                         "API_REQ %8d--exec api=KEST.Core.Hardware.SpectreMeltdown method=set version=1 "
                         "enable_spectre_meltdown_mitigation=%s",
                         static_cast<int>(getpid()), enable ? "true" : "false");
        // A negative count, or one of 512 or more, means the request was cut short and is not
        // sent.
        if (n < 0 || n >= static_cast<int>(sizeof request)) {
            UPDT_ERR("Buffer too small");
            return 0;
        }
        if (XLIBCExec(layout.crm_node, "--node", peer.c_str(), "--mesg", request) != 0) {
            UPDT_ERR("Command failure");
            return 0;
        }
        std::string answer = "/tmp/ha/ha.webapi.return." + std::to_string(getpid());
        bool arrived = false;
        // Polls up to 42 times at 250 ms, about 10.5 seconds, for the peer's reply file.
        for (int check = 0; check < 42 && !(arrived = access(answer.c_str(), F_OK) == 0); ++check)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (!arrived) {
            UPDT_ERR("No response: %s", answer.c_str());
            return 0;
        }
        FILE *file = fopen(answer.c_str(), "re");
        if (!file) {
            UPDT_ERR("Can't open remote response file: %s", answer.c_str());
            return 0;
        }
        char *text = nullptr;
        int length = UPDTReadAll(file, &text);
        fclose(file);
        if (length == 0) {
            UPDT_ERR("Can't read remote response: %s", answer.c_str());
            return 0;
        }
        json_object *root = json_tokener_parse(text);
        // Only a success member that is literally true counts. Otherwise the raw reply is logged.
        int success = JsonBool(root, {"success"});
        json_object_put(root);
        if (success != 1) {
            UPDT_ERR("WebAPI failure: %s", text);
            free(text);
            return 0;
        }
        free(text);
        return 1;
    });
}

extern "C" int UPDTHookVirtualization(void) {
    if (!CCCIsRunning()) return 0;
    // A passive HA node skips the analysis. A node without HA, or an active one, goes on.
    if (HAIsRunning() == 1 && HAIsActive() == 0) {
        UPDT_INFO("Passvie node for QVL, skip virtualization analyze");
        return 0;
    }
    // Prepare results 0 and 1 pass. Results 2, 3 and any other become 56, 58 and 57, which as a
    // HARD pre-hook stop the update.
    switch (CCCHostUpgradePrepare()) {
    case 0:
    case 1:
        return 0;
    case 2:
        return 56;
    case 3:
        return 58;
    default:
        return 57;
    }
}

extern "C" int UPDTHookBuiltinHa(void) {
    // Does nothing when the packaged layout is installed, which UPDTHookPackagedHa handles, so at
    // most one HA hook acts.
    if (!ActiveHaNode() || PackagedHa()) return 0;
    return Boundary(-1, "hooks", [] {
        return HaHandlerHook(kBuiltIn, InsertBefore("^[[:space:]]*STRUCT  )", kUpdtPreBranch), true);
    });
}

extern "C" int UPDTHookPackagedHa(void) {
    if (!ActiveHaNode() || !PackagedHa()) return 0;
    return Boundary(-1, "hooks", [] {
        return HaHandlerHook(kPackaged, InsertBefore("^[[:space:]]*P_CHKREQ)", kPatchCheckBranch), false);
    });
}

extern "C" int UPDTHookKpti(void) {
    if (!ActiveHaNode()) return 0;
    UPDT_INFO("Start synchronizing KPTI setting");
    // With no passive server there is no peer to update, so the hook succeeds.
    if (HAHasPassiveServer() == 0) {
        UPDT_INFO("Cluster without passive server, skip synchronizing KPTI setting");
        return 0;
    }
    if (XLIBCSupportGet("support_spectre_meltdown_mitigation") != 1) {
        UPDT_INFO("Do not support KPTI");
        return 0;
    }
    UPDT_INFO("Retrieving KPTI setting");
    // A -1 from the local query fails this HARD hook, as does the peer not confirming.
    int setting = Boundary(-1, "hooks", [] { return LocalKptiSetting(); });
    if (setting < 0) {
        UPDT_ERR("Failed to get local KPTI setting");
        return -1;
    }
    UPDT_INFO("KPTI setting: %s", setting ? "enabled" : "disabled");
    UPDT_INFO("Setting remote KPTI");
    if (!UPDTSetRemoteKpti(setting)) {
        UPDT_ERR("Failed to set remote KPTI");
        return -1;
    }
    UPDT_INFO("Succeeded in synchronizing KPTI setting");
    return 0;
}

extern "C" int UPDTHookVirtualizationRollback(void) {
    if (!CCCIsRunning()) return 0;
    // Any nonzero rollback result becomes -1, which as a post-hook is only logged.
    int ret = CCCRollbackUpgradePrepare();
    if (ret != 0) {
        UPDT_ERR("Failed to rollback upgrade prepare, ret: %d", ret);
        return -1;
    }
    return 0;
}
