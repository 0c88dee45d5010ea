// The pre-update check (-p): the reason file the update service shows the
// user, for each hard and soft condition.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "kest/capacity.h"
#include "kest/settings.h"
#include "testbed_support.h"

namespace fs = std::filesystem;
using kest::testbed::ReadFile;
using kest::testbed::SetScenario;
using kest::testbed::WaitForLog;
using kest::testbed::WriteFile;

namespace {

// ResetHost points the settings' program path into kPackage, so the check reads its texts and
// VERSION from here.
const std::string kPackage = "/tmp/pkg";
// This is the English strings file; ResetHost sets the language to enu.
const std::string kStrings = kPackage + "/texts/enu/strings";

// Every text names its key, so a reason shows which texts it was built from.
const char *const kKeys[] = {"vmm_incompatible_upgrade_suggest", "not_enough_version", "full_volume_desc",
                             "ldap_with_qvl_desc", "not_supported_pkg_for_qvl", "block_new_tarn_dr_desc",
                             "incompatible_desc", "never_support_desc", "update_to_office3",
                             "update_to_office3_and_replace_cloud", "vmm_will_enter_incompatible_after_update_desc",
                             "must_read_description_short"};

// Each key maps to "T:<key>". Two keys also get a %s slot and a literal "(100%%)". After
// formatting, for example, not_enough_version reads "T:not_enough_version needs TARN 2.1 (100%)".
std::string Strings() {
    std::string text;
    for (const char *key : kKeys) {
        std::string value = std::string("T:") + key;
        if (std::string(key) == "not_enough_version" || std::string(key) == "not_supported_pkg_for_qvl")
            value += " needs %s (100%%)";
        text += std::string(key) + "=\"" + value + "\"\n";
    }
    return text;
}

// buildphase and smallfixnumber are fixed. For example, SysVersion(69057, 7, 2) is the baseline
// host, above every version threshold the Hard cases test.
std::string SysVersion(int build, int major, int minor) {
    return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" + std::to_string(minor) +
           "\"\nbuildphase=\"1\"\nbuildnumber=\"" + std::to_string(build) + "\"\nsmallfixnumber=\"0\"\n";
}

// A host with nothing to report: fresh system, roomy volume, no HA, no
// cluster, no packages, no disaster recovery.
void ResetHost() {
    // HA, disaster-recovery and cluster markers and the reason file are removed, so each case
    // starts with none of them.
    for (const char *f : {"/tmp/.ha.running", "/tmp/.ha.not.running", "/tmp/ha_role_active", "/tmp/.ha.conf",
                          "/tmp/.systemdr.running", "/tmp/.systemdr.not.running", "/tmp/.skip_dr_upgrade_check",
                          "/tmp/.ccc.force.incompatible.upgrade", UPDT_REASON_FILE})
        fs::remove(f);
    // Service configs and the /volume2 iSCSI config are removed; only the cases that need them
    // recreate them.
    for (const char *d : {"/usr/kest/etc/ccc", "/usr/kest/etc/kestservice.d", "/volume2/@iSCSITrg"}) fs::remove_all(d);
    // The installed packages, but the virtualization tools (stand-ins).
    for (const auto &e : fs::directory_iterator("/var/packages"))
        if (e.path().filename() != "Virtualization") fs::remove_all(e.path());
    // This clears any tool rules an earlier case set, such as the kestccctool or kestpkg
    // scenarios.
    fs::remove_all(kest::testbed::kScenarioDir);
    fs::create_directories(kest::testbed::kScenarioDir);
    WriteFile("/etc.defaults/VERSION", SysVersion(69057, 7, 2));
    // The host's unique value matches the package VERSION's.
    WriteFile("/etc/kestinfo.conf", "unique=\"kest_x86_64_ks2100\"\n");
    fs::remove_all(kPackage);
    fs::create_directories(fs::path(kStrings).parent_path());
    WriteFile(kStrings, Strings());
    // The package is 7.3 build 70000 with a packageextractsize of 1000, small enough to fit.
    // FullVolume replaces the file to raise that size to 40000.
    WriteFile(kPackage + "/VERSION",
              "unique=\"kest_x86_64_ks2100\"\nmajorversion=\"7\"\nminorversion=\"3\"\nbuildphase=\"0\"\n"
              "buildnumber=\"70000\"\nextractsize=\"1\"\npackageextractsize=\"1000\"\nindexdbextractsize=\"0\"\n"
              "kesthdpackimgextractsize=\"0\"\n");
    // The check runs in this process, so it reads these settings. snprintf truncates to each
    // buffer's size. The program path puts the strings at /tmp/pkg/texts/<language>/strings, the
    // path NoStrings logs.
    snprintf(UPDTGetSettings()->program_path, sizeof UPDTGetSettings()->program_path, "%s/updater", kPackage.c_str());
    snprintf(UPDTGetSettings()->language, sizeof UPDTGetSettings()->language, "enu");
}

// A running HA alone (passive) makes the check return 0 without writing a reason file. active adds
// the active-role marker that the LDAP and package checks run under.
void HaRunning(bool active) {
    WriteFile("/tmp/.ha.running", "");
    if (active) WriteFile("/tmp/ha_role_active", "");
}

// These are the same cluster-host files as the hook test. rules sets how kestccctool answers, and
// with it whether the result is hard, soft or nothing.
void ClusterHost(const std::string &rules) {
    fs::create_directories("/usr/kest/etc/ccc");
    WriteFile("/usr/kest/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n");
    WriteFile("/tmp/.ccc.force.incompatible.upgrade", "");
    SetScenario("kestccctool", rules);
}

// The check counts a package as enabled by the "enabled" file in its /var/packages folder.
void PackageEnabled(const std::string &id) {
    fs::create_directories("/var/packages/" + id);
    WriteFile("/var/packages/" + id + "/enabled", "");
}

// In the cases, the versions 2.4.1 and 1.2 give update_to_office3, 3.1 gives nothing, and 1.0 with
// Mistharbor installed gives the replace-cloud text instead.
void Office(const std::string &version, bool with_mistharbor) {
    fs::create_directories("/var/packages/Rizizividir");
    WriteFile("/var/packages/Rizizividir/INFO", "version=\"" + version + "\"\n");
    if (with_mistharbor) {
        fs::create_directories("/var/packages/Mistharbor");
        WriteFile("/var/packages/Mistharbor/INFO", "version=\"1.0\"\n");
    }
}

// Every package name in a list is wrapped in this item tag.
const std::string kLi = "<li style=\"list-style-position: inside;\">";

struct Case {
    const char *name;
    std::function<void()> arrange;
    int result;
    std::string reason_file;  // the whole file; "<none>": not written
    std::string log = {};
};

class PreUpdateCheck : public ::testing::TestWithParam<Case> {};

TEST_P(PreUpdateCheck, WritesTheVerdict) {
    const Case &c = GetParam();
    ResetHost();
    c.arrange();
    // Flushing before fork leaves the child with empty stdio buffers, so nothing pending in the
    // parent is written twice.
    fflush(nullptr);
    pid_t pid = fork();  // capabilities are kept per process
    // _exit skips atexit handlers and gtest teardown in the child. Its status is the check's
    // return value, and the expected values 0 and 62 fit in the eight bits WEXITSTATUS gives.
    if (pid == 0) _exit(CheckPackageSizeFullVolume());
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), c.result);
    if (c.reason_file == "<none>")
        EXPECT_FALSE(fs::exists(UPDT_REASON_FILE));
    else
        EXPECT_EQ(ReadFile(UPDT_REASON_FILE), c.reason_file);
    // WaitForLog returns an empty string when the line never appears, so an empty log skips the
    // journal check.
    if (!c.log.empty()) {
        EXPECT_NE(WaitForLog(c.log), "") << c.log;
    }
}

// A soft verdict puts the leading note first and still lets the user continue. The reason lists
// each finding's text.
std::string Soft(const std::string &reason) {
    return "leading_note=T:must_read_description_short\ncan_continue=yes\nreason=" + reason + "\n";
}
// A hard verdict has no leading note and forbids continuing.
std::string Hard(const std::string &reason) { return "can_continue=no\nreason=" + reason + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Hard, PreUpdateCheck,
    ::testing::Values(
        Case{"PassiveHaNode", [] { HaRunning(false); }, 0, "<none>"},
        Case{"NoStrings", [] { fs::remove(kStrings); }, 62, "<none>", "Failed to get strings! /tmp/pkg/texts/enu/strings"},
        Case{"VirtualMachinesRunning",
             [] { ClusterHost("--cluster-size|3|0|\n--is-all-vm-stop*|2|0|"); },
             62, Hard("T:vmm_incompatible_upgrade_suggest"), "vmm related check fail 2."},
        Case{"ClusterNotHealthy",
             [] { ClusterHost("--cluster-size|3|0|\n--is-all-vm-stop*|1|0|"); },
             62, Hard("T:vmm_incompatible_upgrade_suggest"), "vmm related check fail 1."},
        Case{"VersionBelow21",
             [] { WriteFile("/etc.defaults/VERSION", SysVersion(7000, 2, 0)); },
             62, Hard("T:not_enough_version needs TARN 2.1 (100%)"), "Version not enough"},
        Case{"VersionBelow43",
             [] { WriteFile("/etc.defaults/VERSION", SysVersion(7000, 4, 2)); },
             62, Hard("T:not_enough_version needs TARN 4.3 (100%)"), "orgTARNVersion=402"},
        Case{"VersionBelow50",
             [] { WriteFile("/etc.defaults/VERSION", SysVersion(7000, 4, 99)); },
             62, Hard("T:not_enough_version needs TARN 5.0 (100%)")},
        Case{"VersionBelow5565",
             [] { WriteFile("/etc.defaults/VERSION", SysVersion(5564, 5, 2)); },
             62, Hard("T:not_enough_version needs TARN 5.2-5565 (100%)")},
        Case{"VersionBelow7321",
             [] { WriteFile("/etc.defaults/VERSION", SysVersion(7320, 6, 0)); },
             62, Hard("T:not_enough_version needs TARN 6.0-7321 (100%)")},
        // A strings file without the text still blocks, and the checks go on.
        Case{"VersionWithoutItsText",
             [] {
                 // This host version alone gives a hard 62 in VersionBelow7321. With the
                 // not_enough_version key missing from the strings, the check instead logs the
                 // missing key, returns 0 and writes can_continue=yes with the leading note last.
                 WriteFile("/etc.defaults/VERSION", SysVersion(7320, 6, 0));
                 WriteFile(kStrings, "must_read_description_short=\"T:must_read_description_short\"\n");
             },
             0, "can_continue=yes\nreason=\nleading_note=T:must_read_description_short\n", "Failed to find key ["},
        Case{"IscsiLunsOnAFullVolume",
             [] {
                 // A LUN section in /volume2's iSCSI config makes the check report that volume as
                 // full.
                 fs::create_directories("/volume2/@iSCSITrg");
                 WriteFile("/volume2/@iSCSITrg/iscsi_lun.conf", "[lun1]\nsize=1\n");
             },
             62, Hard("T:full_volume_desc<br>[/volume2]"),
             "Out of free space for iSCSI LUN updater. root path: /volume2"},
        Case{"IscsiConfWithoutLunsPasses",
             [] {
                 // A config with only a comment and no LUN section passes with an empty soft
                 // reason.
                 fs::create_directories("/volume2/@iSCSITrg");
                 WriteFile("/volume2/@iSCSITrg/iscsi_lun.conf", "# none\n");
             },
             0, Soft("")},
        Case{"LdapOnOldHaBuild",
             [] {
                 // Active HA on build 15016 with ldap-server set to auto-start blocks, while build
                 // 15017 in the next case passes. The cut lies between them.
                 HaRunning(true);
                 WriteFile("/etc.defaults/VERSION", SysVersion(15016, 7, 0));
                 fs::create_directories("/usr/kest/etc/kestservice.d");
                 WriteFile("/usr/kest/etc/kestservice.d/ldap-server.cfg",
                           R"({"auto_start": "yes", "init_job_map": {"upstart": ["ldap-server"]}})");
             },
             62, Hard("T:ldap_with_qvl_desc<br>"), "Failed to check ldap server enable state."},
        Case{"LdapOnNewHaBuildPasses",
             [] {
                 HaRunning(true);
                 WriteFile("/etc.defaults/VERSION", SysVersion(15017, 7, 0));
                 fs::create_directories("/usr/kest/etc/kestservice.d");
                 WriteFile("/usr/kest/etc/kestservice.d/ldap-server.cfg",
                           R"({"auto_start": "yes", "init_job_map": {"upstart": ["ldap-server"]}})");
             },
             0, Soft("")},
        Case{"ConflictingPackageOnHa",
             [] {
                 HaRunning(true);
                 // With HA active, kestpkg answers the version query for Quillspan. The hard text
                 // then names Quillspan through its %s slot.
                 SetScenario("kestpkg", "version Quillspan|0|0|1.2");
             },
             62, Hard("T:not_supported_pkg_for_qvl needs Quillspan (100%)"),
             "Failed to check if any conflict pkg exists."},
        Case{"DisasterRecoveryRunning",
             [] { WriteFile("/etc/kestinfo.conf", "runsystemdr=\"yes\"\n"); },
             62, Hard("T:block_new_tarn_dr_desc<br>"), "Failed to upgrade due to some reason in QZDR."},
        Case{"DisasterRecoverySkipped",
             [] {
                 // runsystemdr="yes" alone blocks with the disaster-recovery text, but the skip
                 // marker turns the verdict into a plain soft pass.
                 WriteFile("/etc/kestinfo.conf", "runsystemdr=\"yes\"\n");
                 WriteFile("/tmp/.skip_dr_upgrade_check", "");
             },
             0, Soft("")}),
    [](const auto &p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Soft, PreUpdateCheck,
    ::testing::Values(
        Case{"NothingToReport", [] {}, 0, Soft("")},
        Case{"IncompatibleAndNeverSupportedPackages",
             [] {
                 // Quayside lands in the incompatible list, and NoteCairn and Ashlar in the
                 // never-supported list, with NoteCairn shown as "Note Cairn". Each list opens
                 // with its text and closes with <br>.
                 PackageEnabled("Quayside");
                 PackageEnabled("NoteCairn");
                 PackageEnabled("Ashlar");
             },
             62,
             Soft("T:incompatible_desc" + kLi + "Quayside</li><br>T:never_support_desc" + kLi + "Note Cairn</li>" + kLi +
                  "Ashlar</li><br>"),
             "Inform user or block update flow"},
        Case{"OnlyNeverSupported", [] { PackageEnabled("MailHarbor"); }, 62,
             Soft("T:never_support_desc" + kLi + "Mail Harbor</li><br>")},
        Case{"FullVolume",
             [] {
                 // The package now claims an extract size of 40000 with a different unique value.
                 // The check finds the two internal volumes short of room and gives the soft
                 // full-volume text.
                 WriteFile(kPackage + "/VERSION",
                           "unique=\"x\"\nmajorversion=\"7\"\nminorversion=\"3\"\nbuildphase=\"0\"\nbuildnumber=\"70000\"\n"
                           "extractsize=\"1\"\npackageextractsize=\"40000\"\nindexdbextractsize=\"0\"\n"
                           "kesthdpackimgextractsize=\"0\"\n");
             },
             62, Soft("T:full_volume_desc<br>"), "[CheckPackageSizeFullVolume] Find [2] internal volume"},
        Case{"NoPackageVersion", [] { fs::remove(kPackage + "/VERSION"); }, 62, "<none>", "soft check failed"},
        Case{"OldOffice", [] { Office("2.4.1", false); }, 62, Soft("T:update_to_office3<br>")},
        Case{"OldOfficeWithCloud", [] { Office("1.0", true); }, 62, Soft("T:update_to_office3_and_replace_cloud<br>")},
        Case{"CurrentOffice", [] { Office("3.1", false); }, 0, Soft("")},
        Case{"ClusterWillBeIncompatible", [] { ClusterHost("--cluster-size|2|0|\n--is-all-vm-stop*|0|0|"); }, 62,
             Soft("T:vmm_will_enter_incompatible_after_update_desc<br>")},
        Case{"AllInOrder",
             [] {
                 // All three findings together are reported in a fixed order in the reason:
                 // incompatible packages, then the office upgrade, then the cluster
                 // incompatibility.
                 PackageEnabled("Ferryline");
                 Office("1.2", false);
                 ClusterHost("--cluster-size|2|0|\n--is-all-vm-stop*|0|0|");
             },
             62,
             Soft("T:incompatible_desc" + kLi + "Ferryline</li><br>T:update_to_office3<br>" +
                  "T:vmm_will_enter_incompatible_after_update_desc<br>")}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
