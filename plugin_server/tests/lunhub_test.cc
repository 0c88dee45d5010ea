// The real lunhub binary inside a testbed: its fixed addresses, its log
// lines, its open-file limit and a clean stop on SIGTERM, SIGINT or SIGHUP.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_plugin.h"
#include "testbed_support.h"

using namespace kest::scsiplugin;
using kest::testbed::Eventually;
using kest::scsiplugin::test::SilentPlugin;
using kest::scsiplugin::test::OwnConnection;
using kest::scsiplugin::test::TestPlugin;
using kest::testbed::LogLines;
using kest::testbed::WaitForLog;

using kest::testbed::CountLog;

namespace {


pid_t Start(std::vector<std::string> prefix = {}) {
    prefix.push_back(LUNHUB_BIN);
    return kest::testbed::Spawn(prefix);
}

using kest::testbed::WaitExit;

const char *const kListening = "Server listening on unix:///tmp/iscsi/plugin_server.sock";

// A server started after `before` lines of kListening has come up.
bool Listening(int before) {
    return Eventually([&] { return CountLog(kListening) > before; });
}

std::shared_ptr<grpc::Channel> Tcp() { return grpc::CreateChannel("127.0.0.1:3265", grpc::InsecureChannelCredentials()); }
std::shared_ptr<grpc::Channel> Local() {
    return grpc::CreateChannel("unix:///tmp/iscsi/plugin_server.sock", grpc::InsecureChannelCredentials());
}

// The tests share one testbed; each stands on its own (lunhub exits
// between them).
TEST(Lunhub, WithoutItsSocketFolderItExitsWithAReason) {
    rmdir("/tmp/iscsi");
    pid_t pid = Start();
    EXPECT_NE(WaitExit(pid, std::chrono::seconds(10)), 0);
    EXPECT_NE(WaitForLog("Failed to start server on 0.0.0.0:3265 and unix:///tmp/iscsi/plugin_server.sock"), "");
}

TEST(Lunhub, ServesBothAddressesAndStopsOnSigterm) {
    mkdir("/tmp/iscsi", 0755);
    int before = CountLog(kListening);
    pid_t pid = Start();
    ASSERT_TRUE(Listening(before));
    std::string tcp_line = WaitForLog("Server listening on 0.0.0.0:3265");
    EXPECT_EQ(tcp_line.rfind("6 user.info ", 0), 0u) << tcp_line;
    EXPECT_NE(tcp_line.find("scsi_plugin:server.cc:"), std::string::npos) << tcp_line;

    TestPlugin plugin(Tcp(), "vm-host-1");
    auto local = PluginService::NewStub(Local());
    ASSERT_TRUE(Eventually([&] {
        grpc::ClientContext ctx;
        PluginClientList list;
        return local->PluginConnList(&ctx, google::protobuf::Empty(), &list).ok() && list.list_size() == 1 &&
               list.list(0).ip() == "127.0.0.1";
    }));
    // The command methods answer on both listeners (a body-less command is
    // refused with CANCELLED).
    for (auto channel : {Tcp(), Local()}) {
        auto stub = PluginService::NewStub(channel);
        grpc::ClientContext c1, c2;
        LunCmdResp lun_resp;
        PluginCmdResp pub_resp;
        EXPECT_EQ(stub->LunOp(&c1, LunCmd(), &lun_resp).error_code(), grpc::StatusCode::CANCELLED);
        EXPECT_EQ(stub->Publish(&c2, PluginCmd(), &pub_resp).error_code(), grpc::StatusCode::CANCELLED);
    }
    {
        TestPlugin leaving(Local(), "local-tool");
        ASSERT_TRUE(Eventually([&] { return CountLog("Connected: Plugin ID=local-tool IP=Unknown") == 1; }));
        grpc::ClientContext ctx;
        PluginClient req;
        req.set_plugin_id("local-tool");
        google::protobuf::Empty empty;
        EXPECT_TRUE(local->UnSubscribe(&ctx, req, &empty).ok());
        grpc::Status status;
        EXPECT_TRUE(leaving.WaitEnded(&status) && status.ok());
    }

    // An idle subscriber does not hold the stop up.
    auto start = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(5)), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1));
    printf("SIGTERM to exit with one idle subscriber: %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_NE(WaitForLog("Server shutdown"), "");
    grpc::Status status;
    ASSERT_TRUE(plugin.WaitEnded(&status));
    EXPECT_TRUE(status.ok()) << status.error_message();
}

// Regression: a second server shared the port and took the socket file over.
TEST(Lunhub, SecondServerExitsAndTheFirstKeepsServing) {
    mkdir("/tmp/iscsi", 0755);
    int before = CountLog(kListening);
    pid_t first = Start();
    ASSERT_TRUE(Listening(before));
    TestPlugin plugin(Tcp(), "vm-host-1");
    pid_t second = Start();
    EXPECT_NE(WaitExit(second, std::chrono::seconds(10)), 0);
    EXPECT_NE(WaitForLog("Failed to start server on 0.0.0.0:3265 and unix:///tmp/iscsi/plugin_server.sock"), "");
    auto local = PluginService::NewStub(Local());
    EXPECT_TRUE(Eventually([&] {
        grpc::ClientContext ctx;
        PluginClientList list;
        return local->PluginConnList(&ctx, google::protobuf::Empty(), &list).ok() && list.list_size() == 1;
    })) << "the first server is no longer reachable through its socket";
    kill(first, SIGTERM);
    EXPECT_EQ(WaitExit(first, std::chrono::seconds(5)), 0);
}

int ListSize(const std::shared_ptr<grpc::Channel> &channel) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    PluginClientList list;
    return PluginService::NewStub(channel)->PluginConnList(&ctx, google::protobuf::Empty(), &list).ok()
               ? list.list_size()
               : -1;
}

// Regression: one plugin that did not read its stream wedged the whole
// server (listing, unsubscribing, publishing and SIGTERM) once two large
// commands had filled its transport.
TEST(Lunhub, PluginThatDoesNotReadDelaysNobody) {
    mkdir("/tmp/iscsi", 0755);
    int before = CountLog(kListening);
    pid_t pid = Start();
    ASSERT_TRUE(Listening(before));
    SilentPlugin stuck("127.0.0.1:3265", "stuck");
    TestPlugin a(Tcp(), "reader-a");
    TestPlugin b(Tcp(), "reader-b");
    ASSERT_TRUE(Eventually([&] { return ListSize(Local()) == 3; }));
    stuck.Freeze();

    // Each init snapshot waits for a plugin to start mirroring, so the
    // publishers stay in their calls until the server stops. Thirty
    // commands of 4 KB are more than the stopped peer's stream takes.
    const std::string text(1000, 'u');
    std::vector<std::thread> publishers;
    for (int i = 0; i < 30; ++i) {
        publishers.emplace_back([i, text] {
            PluginCmd cmd;
            cmd.mutable_init_snapshot_req()->set_src_lun_p80("lun-" + std::to_string(i));
            cmd.mutable_init_snapshot_req()->set_src_lun_uuid(text);
            cmd.mutable_init_snapshot_req()->set_src_lun_p83(text);
            cmd.mutable_init_snapshot_req()->set_dst_lun_uuid(text);
            grpc::ClientContext ctx;
            PluginCmdResp resp;
            PluginService::NewStub(Local())->Publish(&ctx, cmd, &resp);
        });
        // Not ASSERT: the publishers must be joined.
        EXPECT_TRUE(a.WaitForCommands(i + 1, std::chrono::seconds(20)));
        EXPECT_TRUE(b.WaitForCommands(i + 1, std::chrono::seconds(20)));
    }
    for (auto channel : {Tcp(), Local()}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ListSize(channel), 3);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }

    auto start = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(10)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    for (auto &t : publishers) t.join();
}

// Regression: a subscriber that dropped its connection kept its thread and
// descriptor until a push noticed; four rounds of 300 used up the 1024
// descriptors and the server stopped answering.
TEST(Lunhub, VanishedSubscribersGiveBackThreadsAndDescriptors) {
    mkdir("/tmp/iscsi", 0755);
    int before = CountLog(kListening);
    pid_t pid = Start();
    ASSERT_TRUE(Listening(before));
    std::string proc = "/proc/" + std::to_string(pid);
    ASSERT_EQ(ListSize(Local()), 0);
    const int fds = kest::testbed::CountEntries(proc + "/fd");
    const int threads = kest::testbed::CountEntries(proc + "/task");
    auto back_to_baseline = [&] {
        // A few of gRPC's own descriptors come and go; its executors grow
        // on first use to a size set by the core count, not by the load.
        return kest::testbed::CountEntries(proc + "/fd") <= fds + 4 &&
               kest::testbed::CountEntries(proc + "/task") <= threads + 8;
    };

    const int rounds = 4, subscribers = 300;
    for (int round = 0; round < rounds; ++round) {
        {
            std::vector<std::unique_ptr<TestPlugin>> plugins;
            for (int i = 0; i < subscribers; ++i) {
                plugins.push_back(std::make_unique<TestPlugin>(
                    OwnConnection("127.0.0.1:3265"), "round" + std::to_string(round) + "-" + std::to_string(i)));
            }
            ASSERT_TRUE(Eventually([&] { return ListSize(Local()) == subscribers; }, std::chrono::seconds(30)))
                << "round " << round;
        }  // every plugin drops its call and its connection
        EXPECT_TRUE(Eventually(back_to_baseline, std::chrono::seconds(10)))
            << "round " << round << ": " << kest::testbed::CountEntries(proc + "/fd") << " descriptors (" << fds
            << " before), " << kest::testbed::CountEntries(proc + "/task") << " threads (" << threads << " before)";
        EXPECT_EQ(ListSize(Tcp()), 0) << "round " << round;
        EXPECT_EQ(ListSize(Local()), 0) << "round " << round;
    }
    EXPECT_EQ(CountLog("Too many open files"), 0);
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(5)), 0);
}

TEST(Lunhub, StartsWhenTheOpenFileLimitCannotBeRaised) {
    mkdir("/tmp/iscsi", 0755);
    int before = CountLog(kListening);
    // Without CAP_SYS_RESOURCE a hard limit of 512 cannot go up to 1024.
    pid_t pid = Start({"/usr/bin/setpriv", "--bounding-set=-sys_resource", "--inh-caps=-sys_resource",
                       "/usr/bin/prlimit", "--nofile=512:512"});
    ASSERT_TRUE(Listening(before));
    std::string line = WaitForLog("Failed to set RLIMIT_NOFILE");
    EXPECT_EQ(line.rfind("3 user.err ", 0), 0u) << line;
    EXPECT_NE(line.find("scsi_plugin:main.cc:"), std::string::npos) << line;
    auto local = PluginService::NewStub(Local());
    grpc::ClientContext ctx;
    PluginClientList list;
    EXPECT_TRUE(local->PluginConnList(&ctx, google::protobuf::Empty(), &list).ok());
    kill(pid, SIGINT);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(5)), 0);
}

// Regression: SIGHUP and SIGPIPE ended lunhub without its shutdown line
// (129, 141), which systemd counts as a clean end and does not restart.
TEST(Lunhub, SigpipeIsIgnoredAndSighupStopsItCleanly) {
    mkdir("/tmp/iscsi", 0755);
    int before = CountLog(kListening);
    int shutdowns = CountLog("Server shutdown");
    pid_t pid = Start();
    ASSERT_TRUE(Listening(before));
    kill(pid, SIGPIPE);
    auto local = PluginService::NewStub(Local());
    grpc::ClientContext ctx;
    PluginClientList list;
    EXPECT_TRUE(local->PluginConnList(&ctx, google::protobuf::Empty(), &list).ok()) << "SIGPIPE ended it";
    kill(pid, SIGHUP);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(5)), 0);
    EXPECT_TRUE(Eventually([&] { return CountLog("Server shutdown") > shutdowns; }));
}

// Regression: silent connections filled the descriptor table, gRPC gave up
// accepting for good, and lunhub lived on answering nobody, so its unit
// never restarted it.
TEST(Lunhub, AListenerLostToAFullDescriptorTableEndsItNonZero) {
    mkdir("/tmp/iscsi", 0755);
    rlimit mine{};
    getrlimit(RLIMIT_NOFILE, &mine);
    mine.rlim_cur = mine.rlim_max = std::max<rlim_t>(mine.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
    int before = CountLog(kListening);
    pid_t pid = Start({"/usr/bin/prlimit", "--nofile=1024:1024"});
    ASSERT_TRUE(Listening(before));
    std::vector<int> flood;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(3265);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 1100; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;  // checked below, once lunhub and the flood are gone
        connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server);
        flood.push_back(fd);
    }
    int status = WaitExit(pid, std::chrono::seconds(40));
    for (int fd : flood) close(fd);
    ASSERT_EQ(flood.size(), 1100u);
    EXPECT_EQ(status, 1);
    EXPECT_NE(WaitForLog("stopped taking connections; stopping so that the server is restarted"), "");
}

}  // namespace
