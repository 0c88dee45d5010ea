// Virtualization-cluster checks against the package's tools (stand-ins
// answering from scenarios); the journal shows which tool ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "kest/ccc.h"
#include "testbed_support.h"

namespace fs = std::filesystem;
using kest::testbed::JournalLines;
using kest::testbed::WaitForLog;
using kest::testbed::WriteFile;

namespace {

// While this file exists, CCCIsIncompatibleUpgrading reports 1, and the checks and the preparation
// treat the cluster as already being upgraded.
constexpr const char *kMarker = "/usr/kest/etc/ccc/incompatible.upgrading";
// Present in the cases that must query the cluster even though the default host is compatible.
// Without it, the compatible host runs no cluster tool at all (see Compatible).
constexpr const char *kForce = "/tmp/.ccc.force.incompatible.upgrade";
// Text that takes the place of the built-in compatibility record. A file with only one of its two
// keys is ignored (OverrideWithOneKeyIgnored, OverrideNeedsBothKeys).
constexpr const char *kOverride = "/tmp/ccc.compatibility.record.overwrite.qc";
// Folder keeping untouched copies of the four tools, so a case that deletes one cannot take it
// from the next.
constexpr const char *kSaved = "/tmp/ccc-tools";
const std::string kTool = CCC_TOOL;
const std::string kPrepareSystem = CCC_PREPARE_SYSTEM;
const std::string kPreparePackage = CCC_PREPARE_PACKAGE;
const std::string kGuest = CCC_GUEST_TOOL;
// The four tools in one array so ResetHost can restore each in a single loop.
const std::string kAllTools[] = {kTool, kPrepareSystem, kPreparePackage, kGuest};

// Bits combined with | in Case::missing. Each set bit removes one tool before the operation runs.
enum Missing { kNoTool = 1, kNoPrepareSystem = 2, kNoPreparePackage = 4, kNoGuest = 8 };

// The tool's absolute path is appended, so the copies mirror the tools' folders under kSaved.
std::string Saved(const std::string &tool) { return std::string(kSaved) + tool; }

// Each case starts from the same host: tools installed, no marker files,
// the fixture's build 69057 (compatible with the built-in record).
void ResetHost() {
    // On the first run each tool is copied aside. On every run it is then replaced from that copy,
    // so a tool removed by an earlier case is back.
    for (const auto &tool : kAllTools) {
        if (!fs::exists(Saved(tool))) {
            fs::create_directories(fs::path(Saved(tool)).parent_path());
            fs::copy_file(tool, Saved(tool));
        }
        // The tool is removed first because copy_file without overwrite options fails when the
        // target exists.
        fs::remove(tool);
        fs::copy_file(Saved(tool), tool);
    }
    for (const char *f : {kMarker, kForce, kOverride}) fs::remove(f);
    fs::create_directories(fs::path(kMarker).parent_path());  // the marker's folder, whatever ran before
    fs::remove_all(kest::testbed::kScenarioDir);
    fs::create_directories(kest::testbed::kScenarioDir);
    // The host is back to build 69057 with small fix 3, which the built-in record accepts
    // (Compatible runs no tool).
    WriteFile("/etc.defaults/VERSION", "majorversion=7\nminorversion=2\nbuildnumber=69057\nsmallfixnumber=3\n");
    // The journal is cleared last, so only the tools run by this case's operation are compared.
    kest::testbed::ClearJournal();
}

struct Case {
    const char *name = "";
    // The operation under test, called in this process. Each returns an int status.
    std::function<int()> op = {};
    bool marker = false, force = false;
    std::string override_record = {};  // text of the override file; empty: none
    // A mask of Missing bits naming the tools to delete before the call.
    int missing = 0;
    std::string cluster_tool = {};     // scenario rules of kestccctool
    std::string prepare = {};          // scenario rules of kestcccupgradeprepare
    int result = 0;
    std::string log = {};                   // a line that must be logged
    std::vector<std::string> journal = {};  // the tools run, in order
    std::string version = {};               // /etc.defaults/VERSION; empty: the default
};

class CccOperation : public ::testing::TestWithParam<Case> {};

TEST_P(CccOperation, DecidesFromTheToolsAnswers) {
    const Case &c = GetParam();
    ResetHost();
    if (!c.version.empty()) WriteFile("/etc.defaults/VERSION", c.version);
    if (c.marker) WriteFile(kMarker, "");
    if (c.force) WriteFile(kForce, "");
    if (!c.override_record.empty()) WriteFile(kOverride, c.override_record);
    // Each Missing bit paired with the tool it deletes.
    const std::pair<int, std::string> removals[] = {
        {kNoTool, kTool}, {kNoPrepareSystem, kPrepareSystem}, {kNoPreparePackage, kPreparePackage}, {kNoGuest, kGuest}};
    for (const auto &[bit, tool] : removals)
        if (c.missing & bit) fs::remove(tool);
    if (!c.cluster_tool.empty()) kest::testbed::SetScenario("kestccctool", c.cluster_tool);
    if (!c.prepare.empty()) kest::testbed::SetScenario("kestcccupgradeprepare", c.prepare);

    // The return value is compared with the case's result exactly, including -1.
    EXPECT_EQ(c.op(), c.result);
    if (!c.log.empty()) {
        EXPECT_NE(WaitForLog(c.log), "") << c.log;
    }
    // The journal is compared even when the case lists nothing. An empty list asserts that no tool
    // ran, as in the marker and compatible cases.
    EXPECT_EQ(JournalLines(), c.journal);
}

// Command lines in the form the journal records them.
const std::string kSize = kTool + " --cluster-size";
const std::string kVmStop = kTool + " --is-all-vm-stop-in-cluster";
const std::string kShutdown = kGuest + " -S";

// Hard, Soft and Prepare give a named case bound to one operation. Every other field keeps its
// default until With changes it.
Case Hard(const char *name) { return Case{.name = name, .op = CCCHostUpgradePreHardCheck}; }
Case Soft(const char *name) { return Case{.name = name, .op = CCCHostUpgradePreSoftCheck}; }
Case Prepare(const char *name) { return Case{.name = name, .op = CCCHostUpgradePrepare}; }

// Takes the case by value, edits the copy and returns it, so each instance sets only the fields it
// changes.
Case With(Case c, std::function<void(Case &)> edit) {
    edit(c);
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    HardCheck, CccOperation,
    ::testing::Values(
        With(Hard("AlreadyUpgrading"), [](Case &c) {
            // With the marker present, the hard check returns 0 at once, and the empty journal
            // shows that no cluster tool ran.
            c.marker = true;
            c.log = "Cluster is already under incompatible upgrading during pre-hardcheck";
        }),
        With(Hard("Compatible"), [](Case &c) { c.log = "CCC host upgrade pre-hardchecking..."; }),
        With(Hard("OverrideWithOneKeyIgnored"), [](Case &c) {
            // Only vernum_compatible is given, so the record is ignored and the default host stays
            // compatible: result 0 and no tool.
            c.override_record = "vernum_compatible=70000\n";
            c.result = 0;
        }),
        With(Hard("VersionUnreadable"), [](Case &c) {
            // Without a buildnumber, compatibility cannot be decided and the hard check gives up
            // with -1.
            c.version = "majorversion=7\n";
            c.result = -1;
            c.log = "Failed to check compatible version [1]";
        }),
        With(Hard("SingleHost"), [](Case &c) {
            c.force = true;
            // Exit 1 from the cluster-size query means a single host: the check passes after that
            // one query.
            c.cluster_tool = "--cluster-size|1|0|";
            c.journal = {kSize};
        }),
        With(Hard("OldPackageSize"), [](Case &c) {
            c.force = true;
            // Exit 255 is taken as an older package and the check passes.
            c.cluster_tool = "--cluster-size|255|0|";
            c.log = "Old package version, skip check cluster size";
            c.journal = {kSize};
        }),
        With(Hard("SizeFails"), [](Case &c) {
            c.force = true;
            // Exit 0 from the cluster-size query is a failure and ends the check with -1.
            c.cluster_tool = "--cluster-size|0|0|";
            c.result = -1;
            c.log = "Failed to check cluster size";
            c.journal = {kSize};
        }),
        With(Hard("AllVmStopped"), [](Case &c) {
            c.force = true;
            // Exit 3 reports three members, so a second query asks whether all guests are stopped.
            // The trailing * lets that rule match the query's full option. Exit 0 there means they
            // are.
            c.cluster_tool = "--cluster-size|3|0|\n--is-all-vm-stop*|0|0|";
            c.log = "Cluster has 3 member, need to check all vm stop";
            c.journal = {kSize, kVmStop};
        }),
        With(Hard("NotHealthy"), [](Case &c) {
            // Without the force file, the record's vernum 70000 above the host's build 69057 is
            // enough to make the host incompatible (compare OlderBuild), so the queries run.
            c.override_record = "vernum_compatible=70000\ncritnum_compatible=0\n";
            // A vm-stop exit of 1 is returned as 1, meaning the cluster is unhealthy.
            c.cluster_tool = "--cluster-size|3|0|\n--is-all-vm-stop*|1|0|";
            c.result = 1;
            c.log = "Cluster is not health during precheck";
            c.journal = {kSize, kVmStop};
        }),
        With(Hard("VmRunning"), [](Case &c) {
            c.force = true;
            // A vm-stop exit of 2 is returned as 2, meaning guests are still running.
            c.cluster_tool = "--cluster-size|2|0|\n--is-all-vm-stop*|2|0|";
            c.result = 2;
            c.log = "Some vm are still running during precheck";
            c.journal = {kSize, kVmStop};
        }),
        With(Hard("OldPackageVmStop"), [](Case &c) {
            c.force = true;
            // As with the size query, 255 from the vm-stop query is an older package and passes.
            c.cluster_tool = "--cluster-size|2|0|\n--is-all-vm-stop*|255|0|";
            c.log = "Old package version, skip check all vm stop";
            c.journal = {kSize, kVmStop};
        }),
        With(Hard("VmStopUnknown"), [](Case &c) {
            c.force = true;
            // Any other vm-stop exit, here 7, is logged with its value and returned as -1.
            c.cluster_tool = "--cluster-size|2|0|\n--is-all-vm-stop*|7|0|";
            c.result = -1;
            c.log = "Unknown error 7 during precheck vm stop";
            c.journal = {kSize, kVmStop};
        }),
        With(Hard("NoClusterTool"), [](Case &c) {
            c.force = true;
            // With the cluster tool gone, the incompatible host cannot be checked: -1, and nothing
            // is journaled.
            c.missing = kNoTool;
            c.result = -1;
            c.log = "New version TARN is INCOMPATIBLE";
        })),
    [](const auto &p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    SoftCheck, CccOperation,
    ::testing::Values(
        With(Soft("AlreadyUpgrading"), [](Case &c) {
            // As in the hard check, the marker returns 0 without querying.
            c.marker = true;
            c.log = "Cluster is already under incompatible upgrading during pre-softcheck";
        }),
        With(Soft("Compatible"), [](Case &c) { c.log = "CCC host upgrade pre-softchecking..."; }),
        With(Soft("SingleHost"), [](Case &c) {
            c.force = true;
            // A single host passes the soft check with 0.
            c.cluster_tool = "--cluster-size|1|0|";
            c.journal = {kSize};
        }),
        With(Soft("OldPackage"), [](Case &c) {
            c.force = true;
            // Unlike the hard check, an older package's 255 fails the soft check with -1.
            c.cluster_tool = "--cluster-size|255|0|";
            c.result = -1;
            c.log = "Old package version, skip softcheck cluster size";
            c.journal = {kSize};
        }),
        With(Soft("SizeFailsWarns"), [](Case &c) {
            c.force = true;
            // A failed size query only warns: result 1 rather than the hard check's -1.
            c.cluster_tool = "--cluster-size|0|0|";
            c.result = 1;
            c.log = "Failed to softcheck cluster size";
            c.journal = {kSize};
        }),
        With(Soft("ClusterWarns"), [](Case &c) {
            c.force = true;
            // Several members give a warning of 1 after the size query alone; the soft check never
            // asks about guests.
            c.cluster_tool = "--cluster-size|4|0|";
            c.result = 1;
            c.log = "Cluster has 4 member, need to softcheck";
            c.journal = {kSize};
        }),
        With(Soft("NoClusterTool"), [](Case &c) {
            c.force = true;
            // A missing cluster tool fails with -1; no log line is required.
            c.missing = kNoTool;
            c.result = -1;
        })),
    [](const auto &p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Prepare, CccOperation,
    ::testing::Values(
        With(Prepare("AlreadyUpgrading"), [](Case &c) {
            // Unlike both checks, the preparation reports an upgrade already under way as 1.
            c.marker = true;
            c.result = 1;
            c.log = "Cluster is already under incompatible upgrading...";
        }),
        With(Prepare("CompatibleShutsGuestsDown"), [](Case &c) {
            // The compatible host skips the cluster query and only shuts its guests down with the
            // guest tool's -S.
            c.log = "New version TARN is compatible with current cluster";
            c.journal = {kShutdown};
        }),
        // A single host needs no preparation, only its guests stopped.
        With(Prepare("SingleHostShutsGuestsDown"), [](Case &c) {
            c.force = true;
            // The incompatible single host queries the size once, then only shuts its guests down.
            c.cluster_tool = "--cluster-size|1|0|";
            c.log = "New version TARN is incompatible but is in single host mode";
            c.journal = {kSize, kShutdown};
        }),
        With(Prepare("SizeFails"), [](Case &c) {
            c.force = true;
            // A failed size query stops before any preparation program or guest shutdown.
            c.cluster_tool = "--cluster-size|0|0|";
            c.result = -1;
            c.log = "Failed to check cluster size";
            c.journal = {kSize};
        }),
        With(Prepare("SystemProgramFirst"), [](Case &c) {
            c.force = true;
            // With several members, the system's preparation program is used when present. Success
            // ends the case without a guest shutdown.
            c.cluster_tool = "--cluster-size|3|0|";
            c.log = "CCC upgrade prepare success";
            c.journal = {kSize, kPrepareSystem};
        }),
        With(Prepare("PackageProgramSecond"), [](Case &c) {
            c.force = true;
            // With the system program deleted, the package's program runs instead. An older
            // package's 255 from the size query does not stop the preparation.
            c.missing = kNoPrepareSystem;
            c.cluster_tool = "--cluster-size|255|0|";
            c.log = "Old package version, skip check cluster size";
            c.journal = {kSize, kPreparePackage};
        }),
        With(Prepare("ClusterToolLast"), [](Case &c) {
            // The record's vernum equals the build 69057, but critnum 4 is above the host's small
            // fix 3, which makes it incompatible without the force file (compare
            // OverrideCritnum1). The log shows the record as 69057:4.
            c.override_record = "vernum_compatible=69057\ncritnum_compatible=4\n";
            // With both preparation programs deleted, the cluster tool itself prepares through
            // --tarn-upgrade-prepare.
            c.missing = kNoPrepareSystem | kNoPreparePackage;
            c.cluster_tool = "--cluster-size|3|0|\n--tarn-upgrade-prepare|0|0|";
            c.log = "use compatibility.record.overwrite.qc 69057:4";
            c.journal = {kSize, kTool + " --tarn-upgrade-prepare"};
        }),
        With(Prepare("NoPreparationProgram"), [](Case &c) {
            c.force = true;
            // With every preparation program gone, including the cluster tool, the result is 4.
            // The empty journal shows that not even the size query ran.
            c.missing = kNoPrepareSystem | kNoPreparePackage | kNoTool;
            c.result = 4;
            c.log = "Failed to find upgrade prepare binary";
        }),
        With(Prepare("PreparationFails"), [](Case &c) {
            c.force = true;
            c.cluster_tool = "--cluster-size|2|0|";
            // The preparation program's exit code, here 5, is logged and returned as is.
            c.prepare = "*|5|0|";
            c.result = 5;
            c.log = "CCC upgrade prepare result[5]";
            c.journal = {kSize, kPrepareSystem};
        })),
    [](const auto &p) { return std::string(p.param.name); });

// The rollback logs and returns 0 even though the tool exits 3. Rollback and guest shutdown each
// fail with -1 when their tool's file does not exist.
INSTANTIATE_TEST_SUITE_P(
    RollbackAndGuests, CccOperation,
    ::testing::Values(
        Case{.name = "RollbackStatusNotExamined",
             .op = CCCRollbackUpgradePrepare,
             .cluster_tool = "--tarn-upgrade-prepare-rollback|3|0|",
             .log = "CCC upgrade prepare rollback result[0]",
             .journal = {kTool + " --tarn-upgrade-prepare-rollback"}},
        Case{.name = "RollbackWithoutTool",
             .op = CCCRollbackUpgradePrepare,
             .missing = kNoTool,
             .result = -1,
             .log = "Failed to exec /var/packages/Virtualization/target/bin/kestccctool, file not exist"},
        Case{.name = "GuestsWithoutTool",
             .op = CCCShutdownGuests,
             .missing = kNoGuest,
             .result = -1,
             .log = "Failed to exec /var/packages/Virtualization/target/bin/kestcccguest, file not exist"}),
    [](const auto &p) { return std::string(p.param.name); });

// One compatibility case: the VERSION text, the override record (empty for none) and
// CCCCheckCompatible's expected return.
struct CompatCase {
    const char *name;
    std::string version;
    std::string override_record;
    int result;
};

class Compatibility : public ::testing::TestWithParam<CompatCase> {};

TEST_P(Compatibility, ComparesBuildAndSmallFixWithTheRecord) {
    ResetHost();
    WriteFile("/etc.defaults/VERSION", GetParam().version);
    if (!GetParam().override_record.empty()) WriteFile(kOverride, GetParam().override_record);
    // Observed returns: 0 compatible, 2 incompatible, 1 when the build cannot be read.
    EXPECT_EQ(CCCCheckCompatible(), GetParam().result);
}

// Against the built-in record, build 23527 with small fix 0 is compatible, 23526 is not whatever
// its fix, and 23528 is. An override of 23527 with critnum 1 makes small fix 0 incompatible, and a
// missing smallfixnumber counts as 0. An override lacking vernum is ignored, and a missing
// buildnumber returns 1.
INSTANTIATE_TEST_SUITE_P(
    Records, Compatibility,
    ::testing::Values(CompatCase{"EqualBuildSmallFix0", "buildnumber=23527\nsmallfixnumber=0\n", "", 0},
                      CompatCase{"OverrideCritnum1", "buildnumber=23527\nsmallfixnumber=0\n",
                                 "vernum_compatible=23527\ncritnum_compatible=1\n", 2},
                      CompatCase{"OlderBuild", "buildnumber=23526\nsmallfixnumber=9\n", "", 2},
                      CompatCase{"NewerBuild", "buildnumber=23528\n", "", 0},
                      CompatCase{"OverrideNeedsBothKeys", "buildnumber=23527\nsmallfixnumber=0\n",
                                 "critnum_compatible=1\n", 0},
                      CompatCase{"NoSmallFixCountsAsZero", "buildnumber=23527\n",
                                 "vernum_compatible=23527\ncritnum_compatible=1\n", 2},
                      CompatCase{"NoBuild", "smallfixnumber=0\n", "", 1}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(ClusterState, ReadsRunFlagAndMarker) {
    ResetHost();
    fs::create_directories("/usr/kest/etc/ccc");
    fs::remove("/usr/kest/etc/ccc/cccinfo.conf");
    // With cccinfo.conf absent, CCCIsRunning reports 0. Only runccc="yes" turns it to 1.
    EXPECT_EQ(CCCIsRunning(), 0);
    WriteFile("/usr/kest/etc/ccc/cccinfo.conf", "runccc=\"no\"\n");
    EXPECT_EQ(CCCIsRunning(), 0);
    WriteFile("/usr/kest/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n");
    EXPECT_EQ(CCCIsRunning(), 1);
    EXPECT_EQ(CCCIsIncompatibleUpgrading(), 0);
    WriteFile(kMarker, "");
    EXPECT_EQ(CCCIsIncompatibleUpgrading(), 1);
    // The marker is removed so that tests run after this one do not find an upgrade under way.
    fs::remove(kMarker);
}

}  // namespace
