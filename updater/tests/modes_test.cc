// The single-purpose modes of the real updater program and their exit statuses.
#include <gtest/gtest.h>

#include "internal/command_line.h"
#include "update_support.h"

namespace kest::updater::test {
namespace {

using kest::testbed::SetScenario;
using kest::testbed::WaitForLog;

class Modes : public ::testing::Test {
protected:
    // Each test starts from the same host: no progress file, an /initrd directory, an empty
    // scenario directory, a cleared journal and a freshly built package made with --bios. If the
    // package cannot be built, the test stops here.
    void SetUp() override {
        fs::remove("/tmp/update.progress");
        // The tests that remove /initrd make the updater see a network install. Recreating it here
        // means every test starts as a non-network install.
        fs::create_directories("/initrd");
        // Wiping and recreating the scenario directory drops any SetScenario rules an earlier test
        // left, so one test's tool behaviour never reaches the next.
        fs::remove_all(testbed::kScenarioDir);
        fs::create_directories(testbed::kScenarioDir);
        testbed::ClearJournal();
        ASSERT_EQ(MakePackage("--bios"), 0);
    }
    // Whatever mode ran and however it ended, neither mount point may still be mounted afterwards.
    void TearDown() override {
        EXPECT_FALSE(Mounted("/tmpRoot"));
        EXPECT_FALSE(Mounted("/tmp/bootmnt"));
    }
};

// The first output line, the banner, is not compared. The remaining nine must match the usage text
// word for word, including its spelling.
TEST_F(Modes, HelpPrintsTheBannerAndNineUsageLines) {
    auto r = RunUpdater("-h");
    EXPECT_EQ(r.status, 0);
    std::istringstream out(r.output);
    std::vector<std::string> lines;
    // getline stops at a trailing newline without producing an empty element, so the count is the
    // number of text lines.
    for (std::string l; std::getline(out, l);) lines.push_back(l);
    // The whole output is streamed on a count mismatch, so the failure shows what was printed.
    ASSERT_EQ(lines.size(), 10u) << r.output;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{
                  "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]", " -g: for group update",
                  " -v: specify an avaible volume for upgrade task.",
                  " -x: decompress hda1.tgz to KestUpgrade.tar, default to mv hda1.tgz to KestUpgrade.tar.gz",
                  " -d: specify an upd@ter path and check version of system on disk.",
                  " -a: check the recover patch is available or not.", " -k: execute pre/post hook",
                  " -f: update factory partition.", " -b: update bios."}));
}

// name becomes the instance's test name, args the command-line tail, and log the journal line that
// must appear.
struct BadCase {
    const char *name;
    std::string args;
    std::string log;
};

class BadOption : public Modes, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadOption, WritesAMinus21AndExits255) {
    // Both "C:100:" and "A:-21:" are six bytes. An in-place overwrite therefore leaves no stale
    // tail, and the exact comparison below can hold.
    WriteFile("/tmp/update.progress", "C:100:");
    EXPECT_EQ(RunUpdater(GetParam().args).status, 255);
    EXPECT_EQ(ReadFile("/tmp/update.progress"), "A:-21:");
    EXPECT_NE(WaitForLog(GetParam().log), "") << GetParam().log;
}

// "-v" without its volume is reported exactly like an unknown option. A bad -k type has its own
// message, yet the same status and progress text.
INSTANTIATE_TEST_SUITE_P(Options, BadOption,
                         ::testing::Values(BadCase{"Unknown", "-z", "updater: invalid option [?]"},
                                           BadCase{"MissingArgument", "-v", "updater: invalid option [?]"},
                                           BadCase{"HookType", "-k middle", "updater: invalid option for -k [pre/post]"}),
                         [](const auto &p) { return std::string(p.param.name); });

// On the plain host both hook types return 0. The cluster setup below then makes "-k pre" return
// 56.
TEST_F(Modes, HooksRunAndReturnTheirResult) {
    EXPECT_EQ(RunUpdater("-k pre").status, 0);
    EXPECT_EQ(RunUpdater("-k post").status, 0);
    // A failing hard pre hook: the cluster host's preparation is refused.
    fs::create_directories("/usr/kest/etc/ccc");
    // runccc="yes" plus the force-incompatible marker put the host on the cluster path the pre
    // hook takes. The two scenarios set how the cluster tools answer.
    WriteFile("/usr/kest/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n");
    WriteFile("/tmp/.ccc.force.incompatible.upgrade", "");
    SetScenario("kestccctool", "--cluster-size|3|0|");
    SetScenario("kestcccupgradeprepare", "*|2|0|");
    EXPECT_EQ(RunUpdater("-k pre").status, 56);
    // SetUp does not remove these cluster files, so they are cleared here before a later test
    // could see a cluster host.
    fs::remove_all("/usr/kest/etc/ccc");
    fs::remove("/tmp/.ccc.force.incompatible.upgrade");
}

TEST_F(Modes, PreUpdateCheckUsesTheStringsBesideTheProgram) {
    // Without -l, the strings are looked up relative to the working directory under texts/enu, as
    // the logged path shows.
    EXPECT_EQ(RunUpdater("-p").status, 62);  // no strings
    EXPECT_NE(WaitForLog("Failed to get strings! ./texts/enu/strings"), "");
    fs::create_directories(kPackage + "/texts/fre");
    WriteFile(kPackage + "/texts/fre/strings", "must_read_description_short=\"A lire\"\n");
    // With -l fre, the French file holding only the leading-note key is enough. The result file
    // gets that note, can_continue=yes and an empty reason.
    EXPECT_EQ(RunUpdater("-l fre -p").status, 0);
    EXPECT_EQ(ReadFile("/tmp/customized_reason"), "leading_note=A lire\ncan_continue=yes\nreason=\n");
}

TEST_F(Modes, DiskVersionCheckOnlyInNetworkInstall) {
    // With /initrd present, the updater logs that this is not a network install and refuses -d
    // with 255.
    EXPECT_EQ(RunUpdater("-d " + kPackage).status, 255);
    EXPECT_NE(WaitForLog("Bad parameters: is network install: 0"), "");
    fs::remove_all("/initrd");
    EXPECT_EQ(RunUpdater("-d " + kPackage).status, 0);  // 70000 over the disk's 69057
    // A package built as 60000, older than the disk's 69057, is made at its own path. For it, -d
    // returns 10.
    ASSERT_EQ(MakePackage("--build 60000", "/volume1/old"), 0);
    EXPECT_EQ(RunUpdater("-d /volume1/old").status, 10);
    // /initrd is restored so that the rest of this test and TearDown run as a non-network install.
    fs::create_directories("/initrd");
}

TEST_F(Modes, NetworkInstallRunsTheFullUpdateWhateverTheMode) {
    // Without /initrd, even the hook mode "-k pre" takes the full update path. That path runs the
    // rc.d NCQ script and ends with the same 10 that -d gives an older build.
    fs::remove_all("/initrd");
    fs::create_directories("/usr/kest/etc/rc.d");
    WriteFile("/usr/kest/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\nexit 0\n");
    // The script needs its execute bits so the updater can run it. It exits 0, and the run then
    // logs "Disable NCQ done".
    fs::permissions("/usr/kest/etc/rc.d/J30DisableNCQ.sh", fs::perms(0755));
    ASSERT_EQ(MakePackage("--build 60000"), 0);  // refused: the run shows it went for the update
    EXPECT_EQ(RunUpdater("-k pre").status, 10);
    EXPECT_NE(WaitForLog("Disable NCQ done"), "");
    fs::create_directories("/initrd");
}

TEST_F(Modes, RecoverPatchCheck) {
    // A recover patch is made from the package's zImage and rd.gz, with only their lines of
    // checksum.kest, so the list names exactly the files present.
    ASSERT_EQ(RunShell("mkdir -p /tmp/rootfs/.kest/patch && cp " + kPackage + "/zImage " + kPackage +
                       "/rd.gz /tmp/rootfs/.kest/patch/ && grep -E ' (zImage|rd.gz) ' " + kPackage +
                       "/checksum.kest > /tmp/rootfs/.kest/patch/checksum.kest")
                  .status,
              0);
    EXPECT_EQ(RunUpdater("-a /tmp/rootfs").status, 0);
    // Changing zImage's contents breaks its checksum line, so -a on the same root fails with 255
    // and names the patch folder.
    WriteFile("/tmp/rootfs/.kest/patch/zImage", "corrupted");
    EXPECT_EQ(RunUpdater("-a /tmp/rootfs").status, 255);
    EXPECT_NE(WaitForLog("fail to verify recover patch at /tmp/rootfs/.kest/patch"), "");
}

TEST_F(Modes, FactoryAndBiosSteps) {
    EXPECT_EQ(RunUpdater("-f " + kPackage).status, 0);
    // A folder that does not exist gives 3 for both -f and -b. The chdir failure logs errno 2,
    // ENOENT.
    EXPECT_EQ(RunUpdater("-f /no/such/folder").status, 3);
    EXPECT_EQ(RunUpdater("-b /no/such/folder").status, 3);
    EXPECT_NE(WaitForLog("fail to chdir, errno = 2"), "");
    fs::create_directories("/lib/modules");
    // The module file and the H2OFFT-Lx64 scenario below are what the -b step is run against. The
    // two scenarios lead to 0 and to 21.
    WriteFile("/lib/modules/phy_alloc_0815_x64.ko", "module");
    SetScenario("H2OFFT-Lx64", "*|4|0|");
    EXPECT_EQ(RunUpdater("-b " + kPackage).status, 0);
    SetScenario("H2OFFT-Lx64", "*|1|0|");
    EXPECT_EQ(RunUpdater("-b " + kPackage).status, 21);
    EXPECT_NE(WaitForLog("fail to upgrade BIOS"), "");
    // The folder is the second word: after another option, "-b" itself is taken for it.
    EXPECT_EQ(RunUpdater("-x -b " + kPackage).status, 3);
}

// Options are read left to right, later ones winning: the volume -g
// chooses on an eMMC model gives way to a later -v, and an empty -l keeps
// the language.
struct OrderCase {
    const char *name;
    std::vector<std::string> args;
    // emmc is passed straight to ParseCommandLine as its third argument; no hardware is probed.
    bool emmc;
    // std::nullopt means the parse must leave that field unset.
    std::optional<std::string> volume, language;
};

// This lets gtest print just the case name in failure messages, instead of a byte dump of the
// struct.
void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

// There is no Modes fixture: the parser runs in-process, with no package or files.
class OptionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OptionOrder, LaterOptionsWin) {
    const OrderCase &c = GetParam();
    // argv is laid out as the program would receive it: the program name first, then the
    // arguments, then a null pointer.
    std::vector<std::string> words = {"updater"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    // data() on a non-const string gives a writable char*. The pointers stay valid because words
    // is not resized after this.
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // argc counts the words but not the trailing null pointer.
    CommandLine cl = ParseCommandLine(static_cast<int>(words.size()), argv.data(), c.emmc);
    EXPECT_EQ(cl.target_volume, c.volume);
    EXPECT_EQ(cl.language, c.language);
}

// Examples: -g on eMMC first sets /tmp, and a later -v /volume2 replaces it. The reverse order
// ends at /tmp. -g without eMMC leaves the volume unset. An empty -l after "-l cht" keeps cht, and
// an empty -l alone leaves the language unset.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionOrder,
    ::testing::Values(OrderCase{"GroupOnEmmcThenVolume", {"-g", "-v", "/volume2"}, true, "/volume2", std::nullopt},
                      OrderCase{"VolumeThenGroupOnEmmc", {"-v", "/volume2", "-g"}, true, "/tmp", std::nullopt},
                      OrderCase{"GroupWithoutEmmc", {"-g"}, false, std::nullopt, std::nullopt},
                      OrderCase{"EmptyLanguageKept", {"-l", "cht", "-l", ""}, false, std::nullopt, "cht"},
                      OrderCase{"EmptyLanguageAlone", {"-l", ""}, false, std::nullopt, std::nullopt}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kest::updater::test
