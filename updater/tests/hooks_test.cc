// Version hooks against the HA, web-API, cluster and copy tools (stand-ins
// answering from scenarios); the journal shows which tools ran.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "kest/hooks.h"
#include "testbed_support.h"

namespace fs = std::filesystem;
using kest::testbed::FlushLog;
using kest::testbed::JournalLines;
using kest::testbed::ReadFile;
using kest::testbed::SetScenario;
using kest::testbed::WaitForLog;
using kest::testbed::WriteFile;

namespace {

const std::string kHandler = UPDT_HANDLER_SCRIPT;
// The built-in HA program. The packaged one below is used instead when the package's INFO file
// exists (PackagedHaTakesOverThePatchCheckMessage).
const std::string kBuiltInHa = "/usr/kest/kestha/sbin/kestha";
const std::string kPackagedHa = "/var/packages/ZuzoZaridazazidu/target/sbin/kestha";
const std::string kCrmNode = fs::canonical("/bin").string() + "/crm_node";

// The handler picks a branch by the first eight bytes of the message file given as $1, which is
// why "STRUCT  " is padded with two spaces. The hooks insert their branches into this case
// statement, and the tests check them with sh -n.
const char *kSampleHandler =
    "#!/bin/sh\n"
    "log() { logger -t handle_ais \"$*\"; }\n"
    "MSG=$(head -c 8 \"$1\")\n"
    "case \"$MSG\" in\n"
    "STRUCT  )\n"
    "\tlog struct\n"
    "\t;;\n"
    "P_CHKREQ)\n"
    "\tlog \"old check\"\n"
    "\t;;\n"
    "*)\n"
    "\tlog unknown\n"
    "\t;;\n"
    "esac\n";

// The first word of each journal line: which tools ran, in order.
std::vector<std::string> ToolsRun() {
    // Each journal line is cut at its first space, leaving the program path.
    std::vector<std::string> tools;
    for (const auto &line : JournalLines()) tools.push_back(line.substr(0, line.find(' ')));
    return tools;
}

class Hooks : public ::testing::Test {
protected:
    void SetUp() override {
        // With these files gone, the node is neither marked as running HA nor active, and no
        // packaged HA or stored web-API answer is present.
        for (const char *f : {"/tmp/.ha.running", "/tmp/.ha.not.running", "/tmp/ha_role_active",
                              "/var/packages/ZuzoZaridazazidu/INFO", "/run/kest-platform/webapi_answer"})
            fs::remove(f);
        fs::remove_all("/usr/kest/etc/ccc");
        fs::remove_all("/tmp/ha");
        fs::create_directories("/tmp/ha");
        // The handler is rewritten from the sample, undoing branches inserted by earlier tests.
        WriteFile(kHandler, kSampleHandler);
        fs::remove_all(kest::testbed::kScenarioDir);
        fs::create_directories(kest::testbed::kScenarioDir);
        WriteFile("/etc.defaults/kestinfo.conf",
                  "unique=\"kest_x86_64_ks2100\"\nsupport_spectre_meltdown_mitigation=\"yes\"\n");
        // Build 69057 by default. Tests needing older hook actions overwrite it with Build.
        Build(69057);
        kest::testbed::ClearJournal();
    }
    static void Build(int build) {
        WriteFile("/etc.defaults/VERSION",
                  "majorversion=\"7\"\nminorversion=\"2\"\nbuildnumber=\"" + std::to_string(build) +
                      "\"\nsmallfixnumber=\"0\"\n");
    }
    static void ActiveNode() {
        // Both files together mark this node as the active HA node. PassiveNodeDoesNothing writes
        // only the first.
        WriteFile("/tmp/.ha.running", "");
        WriteFile("/tmp/ha_role_active", "");
    }
    static void HealthyPair(const std::string &tool = "kestha") {
        // The HA program reports the pair healthy and names the peer and its replication address,
        // which become the rsync target and the crm_node node.
        SetScenario(tool, "--status|0|0|healthy\n--remote-name|0|0|kestnas-b\n--remote-drbdip|0|0|169.254.1.2\n");
    }
    static void ClusterHost() {
        fs::create_directories("/usr/kest/etc/ccc");
        // runccc="yes" makes CCCIsRunning report 1, so the virtualization hook takes part.
        WriteFile("/usr/kest/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n");
    }
    static void KptiPeer(const std::string &local_json, const std::string &peer_answer) {
        // The local web API answers a get of the mitigation setting with local_json. The peer's
        // answer file is written only when given, so an empty answer leaves the peer silent.
        SetScenario("kestwebapi", "*SpectreMeltdown method=get*|0|0|" + local_json);
        if (!peer_answer.empty()) WriteFile("/run/kest-platform/webapi_answer", peer_answer);
    }
};

const std::string kKptiOn = R"({"data": {"enable_spectre_meltdown_mitigation": true}, "success": true})";

TEST_F(Hooks, NewSystemsRunOnlyTheFirstThreeOldOnesAllFive) {
    // Tools every build runs: the guest shutdown of the compatible cluster host, three HA queries,
    // the handler copy and the message to the peer.
    const std::vector<std::string> first_three = {
        "/var/packages/Virtualization/target/bin/kestcccguest",  // compatible: guests shut down
        kBuiltInHa, kBuiltInHa, kBuiltInHa, "/usr/bin/rsync", kCrmNode};
    for (int build : {25001, 23722}) {
        SCOPED_TRACE(build);
        // TEST_F runs SetUp only once per test, so each build starts from a fresh host by calling
        // it again.
        SetUp();
        Build(build);
        ActiveNode();
        ClusterHost();
        HealthyPair();
        KptiPeer(kKptiOn, R"({"success": true})");
        EXPECT_EQ(UPDTRunHooks(1), 0);
        std::vector<std::string> expected = first_three;
        // The older build 23722 also runs actions 4 and 5, which add the web API call, an HA query
        // and a second crm_node message.
        if (build == 23722) {
            // The vault (action 4) has no tool; the KPTI step (5) asks the web API and the peer.
            for (const auto &t : {std::string("/usr/kest/bin/kestwebapi"), kBuiltInHa, kCrmNode}) expected.push_back(t);
            EXPECT_NE(WaitForLog("execute hook action for version: 23722"), "");
            EXPECT_NE(WaitForLog("Succeeded in synchronizing KPTI setting"), "");
        }
        EXPECT_EQ(ToolsRun(), expected);
    }
}

TEST_F(Hooks, BuiltInHaSendsUpdtPreAfterEditingAndCopyingTheHandler) {
    ActiveNode();
    HealthyPair();
    EXPECT_EQ(UPDTRunInChild(UPDTHookBuiltinHa), 0);
    EXPECT_EQ(JournalLines(),
              (std::vector<std::string>{
                  kBuiltInHa + " --status", kBuiltInHa + " --remote-name", kBuiltInHa + " --remote-drbdip",
                  "/usr/bin/rsync --port=874 -ltsRcp --password-file=/usr/kest/kestha/etc/confsync/rsync.pw "
                  "/tmp/ha/handle_ais.sh root@169.254.1.2::kestha_root",
                  kCrmNode + " --node=kestnas-b --mesg=UPDT_PRE"}));
    std::string script = ReadFile(kHandler);
    // The inserted UPDT_PRE branch with its log call, looked up as exact text.
    size_t branch = script.find("UPDT_PRE)\n\tlog \"[UPDT_PRE]\"\n");
    size_t anchor = script.find("STRUCT  )\n");
    ASSERT_NE(branch, std::string::npos) << script;
    // "\t;;\n" is four bytes, so finding it four bytes before STRUCT shows the new branch closes
    // immediately before the existing first one.
    EXPECT_EQ(script.rfind("\t;;\n", anchor), anchor - 4) << "the branch ends directly before its anchor";
    EXPECT_LT(branch, anchor);
    // The sample has 14 lines, so more than 30 means the hook added at least 17 lines.
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n') > 30, true);
    // sh -n parses the edited script without running it, catching a broken case statement.
    EXPECT_EQ(kest::testbed::RunShell("sh -n " + kHandler).status, 0);
}

TEST_F(Hooks, PackagedHaTakesOverThePatchCheckMessage) {
    ActiveNode();
    fs::create_directories("/var/packages/ZuzoZaridazazidu");
    WriteFile("/var/packages/ZuzoZaridazazidu/INFO", "version=\"1\"\n");
    HealthyPair();
    // With the package's INFO present, the built-in hook leaves everything alone and runs no tool.
    EXPECT_EQ(UPDTRunInChild(UPDTHookBuiltinHa), 0);  // not this layout: nothing
    EXPECT_TRUE(JournalLines().empty());
    EXPECT_EQ(UPDTRunInChild(UPDTHookPackagedHa), 0);
    auto journal = JournalLines();
    // Three HA queries and the copy with the package's password file, and no UPDT_PRE message
    // after it.
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[3], "/usr/bin/rsync --port=874 -ltsRcp "
                          "--password-file=/var/packages/ZuzoZaridazazidu/etc/confsync/rsync.pw "
                          "/tmp/ha/handle_ais.sh root@169.254.1.2::kestha_root");
    std::string script = ReadFile(kHandler);
    // The new P_CHKREQ branch must come before the old one, because the case statement takes the
    // first match.
    size_t added = script.find("P_CHKREQ)\n\tlog \"[check patch_new]\"");
    size_t old = script.find("P_CHKREQ)\n\tlog \"old check\"");
    ASSERT_NE(added, std::string::npos) << script;
    EXPECT_LT(added, old);
    EXPECT_EQ(script.rfind("\t;;\n", old), old - 4);
    EXPECT_EQ(kest::testbed::RunShell("sh -n " + kHandler).status, 0);
}

// The added branch as the HA daemon runs it on the peer: it answers the
// patch check with the result digit and drops a patch it refuses.
TEST_F(Hooks, PatchCheckBranchAnswersTheRequest) {
    ActiveNode();
    fs::create_directories("/var/packages/ZuzoZaridazazidu");
    WriteFile("/var/packages/ZuzoZaridazazidu/INFO", "version=\"1\"\n");
    HealthyPair();
    ASSERT_EQ(UPDTRunInChild(UPDTHookPackagedHa), 0);
    // Each case pairs the upgrade status answer and the checker's exit code with the digit
    // expected back: 0 allowed, 2 refused for volume space, 1 refused for another reason, 3 when
    // the checker fails.
    const struct {
        const char *status;
        int checker_exit;
        char result;
    } cases[] = {{R"({"allow_upgrade": true})", 0, '0'},
                 {R"({"allow_upgrade": false, "reason": "no enough volume space"})", 0, '2'},
                 {R"({"allow_upgrade": false})", 0, '1'},
                 {R"({"allow_upgrade": true})", 1, '3'}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        kest::testbed::ClearJournal();
        SetScenario("kestwebapi", std::string("*method=status*|0|0|") + c.status);
        SetScenario("kestupgrade", "--check-pat*|" + std::to_string(c.checker_exit) + "|0|bad patch");
        // The reply to the requester carries the marker -fIlE-:, and this rule lets crm_node
        // accept it.
        SetScenario("crm_node", "*-fIlE-:*|0|0|");
        WriteFile("/tmp/patch.pat", std::string(4000, 'p'));
        // The message file starts with the eight-byte P_CHKREQ tag, and its text ends with the
        // path of the patch to check.
        WriteFile("/tmp/ha/msg", "P_CHKREQ   12345/tmp/patch.pat");
        // REMOTE_HOST names the node that asked, and the reply is sent to it.
        ASSERT_EQ(kest::testbed::RunShell("REMOTE_HOST=kestnas-a sh " + kHandler + " /tmp/ha/msg").status, 0);
        // The reply may arrive after the script returns, so the journal is polled until a line
        // with the marker appears.
        ASSERT_TRUE(kest::testbed::Eventually([] {
            for (const auto &l : JournalLines())
                if (l.find("-fIlE-:") != std::string::npos) return true;
            return false;
        }));
        std::string sent;
        for (const auto &l : JournalLines())
            if (l.find("-fIlE-:") != std::string::npos) sent = l;
        EXPECT_NE(sent.find("crm_node --node=kestnas-a --mesg=-fIlE-:/tmp/ha/.ha.patch.check."), std::string::npos)
            << sent;
        // The patch file survives only when the result is 0, so a refused patch is deleted.
        EXPECT_EQ(fs::exists("/tmp/patch.pat"), c.result == '0');
        // The handler must also remove the message file it was given.
        EXPECT_TRUE(kest::testbed::Eventually([] { return !fs::exists("/tmp/ha/msg"); }));
    }
}

TEST_F(Hooks, UnhealthyPairIsNothingToDo) {
    ActiveNode();
    SetScenario("kestha", "--status|0|0|degraded\n");
    EXPECT_EQ(UPDTRunInChild(UPDTHookBuiltinHa), 0);
    // An unhealthy pair is logged and skipped, and the handler stays byte-for-byte the sample.
    EXPECT_NE(WaitForLog("HA is not healthy(degraded), skip run pre hook"), "");
    EXPECT_EQ(ReadFile(kHandler), kSampleHandler);
}

TEST_F(Hooks, FailingHardHookStopsAtOnceSoftOneDoesNot) {
    // Build 23000 runs all five actions. The HA status query exits 1 with no answer, which fails
    // hard action 2.
    Build(23000);
    ActiveNode();
    SetScenario("kestha", "--status|1|0|");  // says nothing: action 2 fails
    EXPECT_EQ(UPDTRunHooks(1), 255);
    EXPECT_NE(WaitForLog("upgrade flow is interruptted by hard type pre-hook, err=255"), "");
    // The run stops at once after the single HA query and returns the failing action's 255.
    EXPECT_EQ(ToolsRun(), (std::vector<std::string>{kBuiltInHa}));

    // Action 4 fails here (no vault on the partition) and is soft: the KPTI step still runs.
    kest::testbed::ClearJournal();
    HealthyPair();
    KptiPeer(kKptiOn, R"({"success": true})");
    EXPECT_EQ(UPDTRunHooks(1), 0);
    // Action 4 fails and is only logged; the run goes on and ends with the KPTI step's message to
    // the peer.
    EXPECT_NE(WaitForLog("UpdateKestPKIVaultKey fail"), "");
    EXPECT_EQ(ToolsRun().back(), kCrmNode);
}

int KilledAction() {
    // The child dies from the signal before reaching the return.
    raise(SIGKILL);
    return 0;
}
int Exits3() { return 3; }
int ReturnsMinusOne() { return -1; }

// Regression: an action killed by a signal counted as exit code 0.
TEST_F(Hooks, KilledActionIsAFailure) {
    // A signal death counts as 128 plus the signal number: SIGKILL gives 128 + 9 = 137. A return
    // of -1 exits as 255.
    EXPECT_EQ(UPDTRunInChild(KilledAction), 128 + SIGKILL);
    EXPECT_EQ(UPDTRunInChild(Exits3), 3);
    EXPECT_EQ(UPDTRunInChild(ReturnsMinusOne), 255);
    const UPDTHookEntry killed = {0, KilledAction, UPDT_HOOK_HARD};
    // An entry for version 0 runs at build 69057 and passes its 137 through.
    EXPECT_EQ(UPDTRunHookAction(&killed, 69057), 137);
    EXPECT_EQ(UPDTRunHookAction(nullptr, 1), -1);
    const UPDTHookEntry old_only = {25000, Exits3, UPDT_HOOK_HARD};
    // The entry for version 25000 is skipped at build 25001, returning 0, and runs at 25000,
    // returning its 3.
    EXPECT_EQ(UPDTRunHookAction(&old_only, 25001), 0);
    EXPECT_EQ(UPDTRunHookAction(&old_only, 25000), 3);
}

TEST_F(Hooks, PassiveNodeDoesNothing) {
    // Only the running flag is written, without the active role, which makes this the passive
    // node.
    WriteFile("/tmp/.ha.running", "");
    ClusterHost();
    HealthyPair();
    KptiPeer(kKptiOn, R"({"success": true})");
    Build(20000);
    // On the passive node every action returns 0 and runs no tool.
    for (auto action : {UPDTHookVirtualization, UPDTHookBuiltinHa, UPDTHookPackagedHa, UPDTHookKpti})
        EXPECT_EQ(UPDTRunInChild(action), 0);
    EXPECT_NE(WaitForLog("Passvie node for QVL, skip virtualization analyze"), "");
    EXPECT_TRUE(JournalLines().empty());
}

TEST_F(Hooks, VirtualizationResultsMapToUpdateCodes) {
    ClusterHost();
    WriteFile("/tmp/.ccc.force.incompatible.upgrade", "");
    SetScenario("kestccctool", "--cluster-size|3|0|");
    // The preparation's exits map to update codes: 0 stays 0, 2 becomes 56, 3 becomes 58 and 5
    // becomes 57.
    for (const auto &[exit_code, expected] : std::vector<std::pair<int, int>>{{0, 0}, {2, 56}, {3, 58}, {5, 57}}) {
        SCOPED_TRACE(exit_code);
        SetScenario("kestcccupgradeprepare", "*|" + std::to_string(exit_code) + "|0|");
        EXPECT_EQ(UPDTRunInChild(UPDTHookVirtualization), expected);
    }
    // With the marker present, the preparation reports 1 and the hook turns that into 0.
    WriteFile("/usr/kest/etc/ccc/incompatible.upgrading", "");  // result 1: already prepared
    EXPECT_EQ(UPDTRunInChild(UPDTHookVirtualization), 0);
    fs::remove("/tmp/.ccc.force.incompatible.upgrade");
}

TEST_F(Hooks, PostHookRollsThePreparationBack) {
    ClusterHost();
    // The post run (argument 0) only rolls the virtualization preparation back.
    EXPECT_EQ(UPDTRunHooks(0), 0);
    EXPECT_EQ(JournalLines(), (std::vector<std::string>{
                                  "/var/packages/Virtualization/target/bin/kestccctool --tarn-upgrade-prepare-rollback"}));
    // A failing post hook is logged, never returned.
    fs::copy_file("/var/packages/Virtualization/target/bin/kestccctool", "/tmp/kestccctool.saved",
                  fs::copy_options::overwrite_existing);
    fs::remove("/var/packages/Virtualization/target/bin/kestccctool");
    EXPECT_EQ(UPDTRunHooks(0), 0);
    EXPECT_NE(WaitForLog("post-hook of version 0 failed, err=255"), "");
    fs::copy_file("/tmp/kestccctool.saved", "/var/packages/Virtualization/target/bin/kestccctool");
}

struct KptiCase {
    const char *name;
    std::string local;  // the web API's answer about this node
    std::string peer;   // the peer's answer file; empty: no answer
    int result;
    std::string log;
};

// The HA fixture's SetUp combined with a KptiCase parameter.
class Kpti : public Hooks, public ::testing::WithParamInterface<KptiCase> {};

TEST_P(Kpti, SynchronisesThePeer) {
    const KptiCase &c = GetParam();
    ActiveNode();
    HealthyPair();
    KptiPeer(c.local, c.peer);
    EXPECT_EQ(UPDTRunInChild(UPDTHookKpti), c.result);
    EXPECT_NE(WaitForLog(c.log), "") << c.log;
}

// Peer refusal, unparseable answers on either side and a local answer without the setting each
// return 255, with a log naming the cause.
INSTANTIATE_TEST_SUITE_P(
    Answers, Kpti,
    ::testing::Values(KptiCase{"PeerConfirms", kKptiOn, R"({"success": true})", 0, "KPTI setting: enabled"},
                      KptiCase{"PeerRefuses", kKptiOn, R"({"success": false})", 255, "WebAPI failure: "},
                      KptiCase{"PeerAnswersGarbage", kKptiOn, "{not json", 255, "WebAPI failure: {not json"},
                      KptiCase{"LocalAnswerMalformed", "{oops", R"({"success": true})", 255,
                               "Failed to check KPTI resposne"},
                      KptiCase{"LocalAnswerWithoutMember", R"({"data": {}})", R"({"success": true})", 255,
                               "Failed to get local KPTI setting"},
                      // Slow: the peer is given about ten seconds.
                      KptiCase{"PeerNeverAnswers", kKptiOn, "", 255, "No response: /tmp/ha/ha.webapi.return."}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Hooks, KptiRequestCarriesThisProcessAndTheSetting) {
    ActiveNode();
    HealthyPair();
    WriteFile("/run/kest-platform/webapi_answer", R"({"success": true})");
    // Asking the peer to turn mitigation off returns 1 once the peer confirms.
    EXPECT_EQ(UPDTSetRemoteKpti(0), 1);
    char pid[16];
    // The request carries this process's id right-aligned in eight columns, so pid 4321 is written
    // as "    4321".
    snprintf(pid, sizeof pid, "%8d", static_cast<int>(getpid()));
    auto journal = JournalLines();
    ASSERT_EQ(journal.size(), 2u);
    // The second journal line is the request sent to the peer by name. It holds the padded pid and
    // the setting written as false.
    EXPECT_EQ(journal[1], kCrmNode + " --node kestnas-b --mesg 'API_REQ " + pid +
                              "--exec api=KEST.Core.Hardware.SpectreMeltdown method=set version=1 "
                              "enable_spectre_meltdown_mitigation=false'");
}

TEST(ReadAll, ReadsAnyLengthAndRefusesAFilledOutput) {
    std::string text(3000, 'k');
    text += "end";
    FILE *in = fmemopen(text.data(), text.size(), "r");
    char *out = nullptr;
    // The returned count includes the terminating NUL: 3003 characters give 3004.
    EXPECT_EQ(UPDTReadAll(in, &out), static_cast<int>(text.size() + 1));
    EXPECT_EQ(std::string(out), text);
    // An output pointer that is already set is refused with 0 and left as it was.
    EXPECT_EQ(UPDTReadAll(in, &out), 0);  // already filled
    free(out);
    fclose(in);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // With the write end closed, the read end meets end of file at once.
    close(ends[1]);
    FILE *empty = fdopen(ends[0], "r");
    out = nullptr;
    // Empty input still produces an allocated empty string and a count of 1.
    EXPECT_EQ(UPDTReadAll(empty, &out), 1);
    EXPECT_STREQ(out, "");
    free(out);
    fclose(empty);
    // A null stream is refused with 0.
    EXPECT_EQ(UPDTReadAll(nullptr, &out), 0);
}

}  // namespace
