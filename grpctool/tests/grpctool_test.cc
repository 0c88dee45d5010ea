// kestiscsigrpctool against the real lunhub and simulated plugins, inside a
// testbed: exit statuses, standard output and the whole operation.
#include <gtest/gtest.h>
#include <json/json.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "testbed_support.h"

using namespace kest::testbed;
using namespace std::chrono_literals;

namespace {

// Serves both as the LUN id listed in iscsi_luns and as the third word of init_snapshot; the tests
// expect the tool to print this same string back as the task id.
const std::string kSrcP80 = "0123abcd-4567-89ab-cdef-0123456789ab";
const std::string kTool = TOOL_BIN;



// The arguments follow one space and the whole line goes through the shell, so Tool("") runs the
// tool with no arguments, as the usage case in FailuresExitWith255 needs.
RunResult Tool(const std::string &args) { return RunShell(kTool + " " + args); }

class ToolTest : public ::testing::Test {
protected:
    // The serial number and one LUN line are written before lunhub starts, so the server finds
    // both when a command arrives.
    void SetUp() override {
        WriteFile("/run/kest-platform/serial", "KS2100SN0001\n");
        WriteFile("/run/kest-platform/iscsi_luns", kSrcP80 + " 0x000F vm-store\n");
        mkdir("/tmp/iscsi", 0755);
        // Counted before the spawn so that the wait below is satisfied only by a listening line
        // from this lunhub, not by one an earlier test left in the log.
        int started = CountLog("Server listening on unix:///tmp/iscsi/plugin_server.sock");
        lunhub_ = Spawn({LUNHUB_BIN});
        ASSERT_TRUE(Eventually([&] {
            return CountLog("Server listening on unix:///tmp/iscsi/plugin_server.sock") > started;
        }));
    }
    // Plugins are stopped before lunhub; only lunhub's status is checked, and it must be 0 after
    // SIGTERM.
    void TearDown() override {
        for (int pid : sims_) Stop(pid, SIGTERM);
        // Skips stopping when lunhub_ holds no positive pid, as at its initial -1.
        if (lunhub_ > 0) {
            EXPECT_EQ(Stop(lunhub_, SIGTERM), 0);
        }
    }
    // A simulated plugin; its transcript goes to /tmp/<id>.out.
    void Sim(const std::string &id, std::vector<std::string> extra = {}) {
        // The space after the id keeps a plugin named "esx" from matching the connection line of
        // "esx-1"; the count taken before the spawn must grow before Sim returns.
        int connected = CountLog("Connected: Plugin ID=" + id + " ");
        std::vector<std::string> argv = {SIM_BIN, "--id", id, "--poll", "20"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Every pid is kept so TearDown can stop each plugin, including ones that already exited.
        sims_.push_back(Spawn(argv, "/tmp/" + id + ".out"));
        ASSERT_TRUE(Eventually([&] { return CountLog("Connected: Plugin ID=" + id + " ") > connected; }));
    }

    int lunhub_ = -1;
    std::vector<int> sims_;
};

TEST_F(ToolTest, WholeOperationFromTheCommandLine) {
    Sim("esx-1");
    // init_snapshot takes exactly three words (source, LUN id, destination); two or four words are
    // an invalid command, as FailuresExitWith255 checks.
    RunResult init = Tool("--exec_cmd init_snapshot src-uuid " + kSrcP80 + " dst-uuid");
    EXPECT_EQ(init.status, 0);
    EXPECT_EQ(init.output, kSrcP80);  // exactly the task id, no newline
    // The serial number travels in the header of what was pushed.
    EXPECT_NE(WaitForLog("push command to plugin_id=esx-1 ip=127.0.0.1"), "");
    EXPECT_TRUE(Eventually([] {
        return ReadFile("/tmp/esx-1.out").find("received init_snapshot task=" + kSrcP80 + " sn=KS2100SN0001") !=
               std::string::npos;
    })) << ReadFile("/tmp/esx-1.out");
    // mirror_done takes the source and then the task id twice.
    EXPECT_EQ(Tool("--exec_cmd mirror_done src-uuid " + kSrcP80 + " " + kSrcP80).status, 0);
    // wait_for_depart prints nothing on success; only init_snapshot writes the task id.
    RunResult wait = Tool("--exec_cmd wait_for_depart src-uuid dst-uuid " + kSrcP80);
    EXPECT_EQ(wait.status, 0);
    EXPECT_EQ(wait.output, "");
    EXPECT_EQ(Tool("--exec_cmd depart_done src-uuid " + kSrcP80 + " dst-uuid " + kSrcP80).status, 0);
    EXPECT_TRUE(Eventually([] { return ReadFile("/tmp/esx-1.out").find("received depart_done task=") != std::string::npos; }));
    // The task is gone.
    EXPECT_EQ(Tool("--exec_cmd depart_done src-uuid " + kSrcP80 + " dst-uuid " + kSrcP80).status, 0);
    RunResult again = Tool("--exec_cmd mirror_done src-uuid " + kSrcP80 + " " + kSrcP80);
    EXPECT_EQ(again.status, 255);
    EXPECT_EQ(again.output, "");
}

// Regression: the task id went to a full standard output and the tool still
// exited 0, so its caller lost the id; the listing likewise.
TEST_F(ToolTest, AnOutputThatCannotBeWrittenIsAFailure) {
    Sim("esx-1");
    // Every write to /dev/full fails with ENOSPC, so although the call succeeds the tool must
    // notice the failed write and exit 255.
    EXPECT_EQ(RunShell(kTool + " --exec_cmd init_snapshot src-uuid " + kSrcP80 + " dst-uuid >/dev/full").status, 255);
    EXPECT_EQ(RunShell(kTool + " --list_conns >/dev/full").status, 255);
    // With output captured normally the same listing succeeds, which shows the 255 above comes
    // from the failed write alone.
    EXPECT_EQ(RunShell(kTool + " -list_conns").status, 0);
}

// A plugin that drops its connection does not hold the operation up and
// leaves the listing; a late one still answers within the wait.
TEST_F(ToolTest, VanishingAndLatePlugins) {
    // ghost drops its connection by its --vanish-after setting while slow answers late by --delay;
    // the init below must still succeed with both present.
    Sim("ghost", {"--vanish-after", "1"});
    Sim("slow", {"--delay", "300"});
    RunResult init = Tool("--exec_cmd init_snapshot src-uuid " + kSrcP80 + " dst-uuid");
    EXPECT_EQ(init.status, 0);
    EXPECT_EQ(init.output, kSrcP80);
    EXPECT_TRUE(Eventually([] { return ReadFile("/tmp/ghost.out").find("vanishing ghost") != std::string::npos; }));
    // No "},{" means at most one object remains, so the listing must shrink from two entries to
    // one once ghost's connection is gone.
    EXPECT_TRUE(Eventually([] { return Tool("--list_conns").output.find("},{") == std::string::npos; }));
    RunResult list = Tool("--list_conns");
    // Only slow remains, listed with its default type, and the output ends with a newline.
    EXPECT_EQ(list.output, "[{\"ip\":\"127.0.0.1\",\"type\":\"VMware\"}]\n");
}

TEST_F(ToolTest, ListConnsPrintsNullOrTheKnownPlugins) {
    // Before any plugin connects the listing is the JSON literal null plus a newline, with status
    // 0.
    RunResult none = Tool("--list_conns");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.output, "null\n");

    Sim("esx", {"--type", "vmware"});
    Sim("win", {"--type", "windows"});
    Sim("odd", {"--type", "unknown"});
    // The one-dash spelling is accepted only for the full option name; "-l" and "--list" give the
    // usage text.
    RunResult list = Tool("-list_conns");  // one dash works too
    EXPECT_EQ(list.status, 0);
    Json::Value parsed;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream in(list.output);
    ASSERT_TRUE(Json::parseFromStream(reader, in, &parsed, &errors)) << list.output;
    ASSERT_TRUE(parsed.isArray());
    std::set<std::string> seen;
    for (const auto &entry : parsed) {
        EXPECT_EQ(entry["ip"].asString(), "127.0.0.1");
        // Entries carry only ip and type; the plugin id is never printed.
        EXPECT_FALSE(entry.isMember("plugin_id"));
        seen.insert(entry["type"].asString());
    }
    // A set ignores the order of entries, but it must hold exactly the two known type names, so an
    // entry for "odd" with any other type fails it.
    EXPECT_EQ(seen, (std::set<std::string>{"VMware", "Windows"}));
    // The unknown type is logged by the server instead of listed.
    EXPECT_NE(WaitForLog("Unknown Plugin client type"), "");
}

TEST_F(ToolTest, FailuresExitWith255) {
    const std::string usage =
        "Usage: kestiscsigrpctool [OPTIONS]\n  OPTIONS are:\n    --exec_cmd [cmd]\n    --list_conns\n"
        "    -h,--help   Print this message\n";
    // Wrong word counts and unknown commands print "invalid command", malformed options print the
    // usage text, and server-side failures print nothing; all exit 255.
    const struct {
        std::string args, output;
    } cases[] = {
        {"--exec_cmd init_snapshot a b", "invalid command\n"},
        {"--exec_cmd init_snapshot a b c d", "invalid command\n"},
        {"--exec_cmd depart_done a b c", "invalid command\n"},
        {"--exec_cmd frobnicate a b c", "invalid command\n"},
        {"--help", usage},
        {"-h", usage},
        {"", usage},
        {"--bogus", usage},
        {"--exec_cmd", usage},
        // Regressions: only the first word, spelt out in full, is the option.
        {"X --exec_cmd init_snapshot a b", usage},
        {"--exec_cmd=init_snapshot SKIPPED a b c", usage},
        {"-e init_snapshot a b c", usage},
        {"--exec init_snapshot a b c", usage},
        {"-l", usage},
        {"--list", usage},
        {"---list_conns", usage},
        {"-exec_cmd init_snapshot a b", "invalid command\n"},
        // The server answers failure: no such task.
        {"--exec_cmd mirror_done src no-such-task no-such-task", ""},
        {"--exec_cmd wait_for_depart src dst no-such-task", ""},
        // No plugin registered.
        {"--exec_cmd init_snapshot src " + kSrcP80 + " dst", ""},
    };
    // Every case is checked on both status and exact standard output, so an extra newline fails
    // it.
    for (const auto &c : cases) {
        RunResult r = Tool(c.args);
        EXPECT_EQ(r.status, 255) << c.args;
        EXPECT_EQ(r.output, c.output) << c.args;
    }
}

TEST_F(ToolTest, WithoutASerialNumberNoCallIsMade) {
    // Without the serial file the header of the pushed command cannot be filled.
    unlink("/run/kest-platform/serial");
    // Flushed before counting so the baseline includes every line written so far.
    ASSERT_TRUE(FlushLog());
    int before = CountLog("Mirror done [");
    RunResult r = Tool("--exec_cmd mirror_done src " + kSrcP80 + " serial-test");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(WaitForLog("Failed to get serial number from flash."), "");
    std::string header = WaitForLog("Failed to fill plugin cmd header");
    // The logged header line names the command being sent.
    EXPECT_NE(header.find(":mirror_done "), std::string::npos) << header;
    ASSERT_TRUE(FlushLog());
    // The count must not grow: the server never received a mirror_done call.
    EXPECT_EQ(CountLog("Mirror done ["), before);
}

// Regression: a failed list call printed "null" (no plugin) and exited 0.
TEST(ToolWithoutServer, SendersAndTheListerFail) {
    // No fixture runs here, so no lunhub listens; the serial is written so the failures come from
    // the missing server, not the missing serial.
    WriteFile("/run/kest-platform/serial", "KS2100SN0001\n");
    EXPECT_EQ(Tool("--exec_cmd mirror_done a b c").status, 255);
    RunResult list = Tool("--list_conns");
    EXPECT_EQ(list.status, 255);
    EXPECT_EQ(list.output, "");
    // Redirections apply left to right: standard error goes to the captured output, then standard
    // output to /dev/null, so only the error text is captured.
    RunResult said = RunShell(kTool + " --list_conns 2>&1 >/dev/null");
    // rfind at position 0 returning 0 means the text starts with the message.
    EXPECT_EQ(said.output.rfind("Failed to list the plugins: ", 0), 0u) << said.output;
}

// A listener of another user's at the tool's socket path. Never accepts:
// Connections() tells how many root's tool made.
class Impostor {
public:
    explicit Impostor(uid_t owner) {
        // Nonblocking, so the accept loop in Connections ends once no connection is pending
        // instead of blocking.
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/tmp/iscsi/plugin_server.sock");
        // Removes any socket left at the path so bind does not fail because the address is in use.
        unlink(addr.sun_path);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
        EXPECT_EQ(listen(fd_, 16), 0);
        // lchown changes the socket file itself, giving both owner and group to the given uid.
        EXPECT_EQ(lchown(addr.sun_path, owner, owner), 0);
    }
    ~Impostor() { close(fd_); }
    int Connections() {
        int n = 0;
        // Accepts and closes every pending connection; on this nonblocking socket accept fails
        // when none remain, which ends the loop.
        for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
        return n;
    }

private:
    int fd_ = -1;
};

// Regression: a user who made /tmp/iscsi first received root's commands
// and the serial number, and answered them.
TEST(PlantedSocket, RefusedByTheToolAndByLunhub) {
    const uid_t kUser = 65534;
    const struct {
        const char *name;
        std::string plant;   // makes /tmp/iscsi
        uid_t socket_owner;
        std::string reason;
        // When false, lunhub is not started for the case, since it would replace the foreign
        // socket.
        bool lunhub_refuses;  // a sound folder with a foreign socket is lunhub's to replace
    } cases[] = {
        {"another user's folder", "mkdir -m 0755 /tmp/iscsi && chown 65534 /tmp/iscsi", kUser,
         "/tmp/iscsi is owned by uid 65534, not root", true},
        {"a folder anyone may write", "mkdir -m 0777 /tmp/iscsi", kUser, "/tmp/iscsi is writable by others than root",
         true},
        {"a link to root's folder", "mkdir -p -m 0755 /run/elsewhere && ln -s /run/elsewhere /tmp/iscsi", 0,
         "/tmp/iscsi is a symbolic link", true},
        {"another user's socket in root's folder", "mkdir -m 0755 /tmp/iscsi", kUser,
         "/tmp/iscsi/plugin_server.sock is owned by uid 65534, not root", false},
    };
    WriteFile("/run/kest-platform/serial", "KS2100SN0001\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both paths are removed first so each case plants its folder from nothing.
        ASSERT_EQ(RunShell("rm -rf /tmp/iscsi /run/elsewhere && " + c.plant).status, 0);
        // In the link case bind goes through the link, so the socket is created in /run/elsewhere
        // and owned by root (uid 0).
        Impostor impostor(c.socket_owner);
        const std::string refusal = "Not connecting to unix:///tmp/iscsi/plugin_server.sock: " + c.reason;
        // Both the lister and a sender must refuse with the same single line on standard error.
        for (const char *args : {"--list_conns", "--exec_cmd mirror_done a b c"}) {
            RunResult r = RunShell(kTool + " " + args + " 2>&1");
            EXPECT_EQ(r.status, 255) << args;
            EXPECT_EQ(r.output, refusal + "\n") << args;
        }
        // Zero means the tool refused before ever connecting, so no command or serial number
        // reached the planted listener.
        EXPECT_EQ(impostor.Connections(), 0);
        if (c.lunhub_refuses) {
            ASSERT_TRUE(FlushLog());
            int before = CountLog("Refusing to serve on unix:///tmp/iscsi/plugin_server.sock: " + c.reason);
            // lunhub must exit with status 1 within ten seconds instead of serving.
            EXPECT_EQ(WaitExit(Spawn({LUNHUB_BIN}), std::chrono::seconds(10)), 1);
            EXPECT_TRUE(Eventually([&] {
                return CountLog("Refusing to serve on unix:///tmp/iscsi/plugin_server.sock: " + c.reason) > before;
            }));
            struct stat st;
            // lstat does not follow a link at the final name, so the check sees the planted
            // socket's own owner, unchanged.
            EXPECT_TRUE(lstat("/tmp/iscsi/plugin_server.sock", &st) == 0 && st.st_uid == c.socket_owner)
                << "lunhub touched the planted socket";
        }
    }
    // Removed so later tests do not start from a planted folder.
    RunShell("rm -rf /tmp/iscsi /run/elsewhere");
}

}  // namespace
