// The server in-process on a temporary unix socket and an ephemeral
// loopback port, driven by real gRPC clients. Runs inside a testbed so the
// log lines can be read.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kest/scsiplugin/request_bounds.h"
#include "kest/scsiplugin/server.h"
#include "test_plugin.h"
#include "testbed_support.h"

using namespace kest::scsiplugin;
using kest::testbed::Eventually;
using kest::scsiplugin::test::SilentPlugin;
using kest::scsiplugin::test::TestPlugin;
using kest::testbed::WaitForLog;

namespace {

// Pushes keep being queued while a plugin does not read. Once it has taken nothing for longer than
// this, the next push disconnects it. The test below sleeps this limit plus 100 ms, so 600 ms in
// all, before the push that must cut the frozen plugin off.
constexpr std::chrono::milliseconds kStallLimit{500};

// Held for the whole run, as lunhub holds it: the library's own shutdown
// waits out a ten-second poll of a connection that was cut.
const bool kLibraryHeld = (grpc_init(), true);

// Each test gets a fresh control object and server. TCP listens on port 0 so the system picks a
// free port, which is read back through tcp_port(), and a unix socket listens at a fixed path.
// Plugins subscribe through tcp_ or unix_, while listing and unsubscribing go through stub_ on the
// TCP channel.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        TaskTimings timings;
        // Only the stall limit is set, so the stuck-plugin tests wait half a second rather than
        // the default bound.
        timings.plugin_stall_limit = kStallLimit;
        ctrl_ = std::make_shared<PluginServerCtrl>(timings);
        server_ = std::make_unique<PluginServer>(ctrl_, ServerConfig{"127.0.0.1:0", "unix:/tmp/registry_test.sock"});
        // A fatal failure in SetUp skips the test body, so no test runs against a server that did
        // not start.
        ASSERT_TRUE(server_->Start());
        tcp_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->tcp_port()), grpc::InsecureChannelCredentials());
        unix_ = grpc::CreateChannel("unix:/tmp/registry_test.sock", grpc::InsecureChannelCredentials());
        stub_ = PluginService::NewStub(tcp_);
    }
    // Runs after the test body's local plugins have been destroyed, so their streams are already
    // closed when the server shuts down.
    void TearDown() override {
        server_->Shutdown();
        server_->Wait();
    }

    // SilentPlugin is given this host and port string instead of a channel.
    std::string Address() { return "127.0.0.1:" + std::to_string(server_->tcp_port()); }
    // A failed call is recorded with EXPECT and an empty list is returned, so a caller such as
    // Listed sees false instead of aborting.
    PluginClientList List() {
        grpc::ClientContext ctx;
        google::protobuf::Empty empty;
        PluginClientList list;
        EXPECT_TRUE(stub_->PluginConnList(&ctx, empty, &list).ok());
        return list;
    }
    // Scans a fresh listing from the server for the exact plugin id.
    bool Listed(const std::string &id) {
        PluginClientList list = List();
        for (const auto &c : list.list())
            if (c.plugin_id() == id) return true;
        return false;
    }
    // Returns the status so tests can check both accepted and refused ids. An id no plugin uses
    // still comes back OK, as the unsubscribe test shows.
    grpc::Status UnSubscribe(const std::string &id) {
        grpc::ClientContext ctx;
        PluginClient req;
        req.set_plugin_id(id);
        google::protobuf::Empty empty;
        return stub_->UnSubscribe(&ctx, req, &empty);
    }
    // The task id doubles as the mirror-done source LUN, which gives each pushed command a
    // non-empty body that can be matched on the receiving side.
    static PluginCmd Command(const std::string &task) {
        PluginCmd cmd;
        cmd.set_task_id(task);
        cmd.mutable_mirror_done_req()->set_src_lun_p80(task);
        return cmd;
    }

    std::shared_ptr<PluginServerCtrl> ctrl_;
    std::unique_ptr<PluginServer> server_;
    std::shared_ptr<grpc::Channel> tcp_, unix_;
    std::unique_ptr<PluginService::Stub> stub_;
};

// The listing must report the peer's IPv4 address and the declared type. A single push_all must
// reach the plugin with its body intact, and the push log line must begin with "6 user.", the same
// prefix that LunSupportCheck reads as info level.
TEST_F(RegistryTest, TcpSubscriberIsListedAndReceivesPushes) {
    TestPlugin plugin(tcp_, "tcp-1", PluginClient::WINDOWS);
    ASSERT_TRUE(Eventually([&] { return Listed("tcp-1"); }));
    PluginClientList list = List();
    ASSERT_EQ(list.list_size(), 1);
    EXPECT_EQ(list.list(0).ip(), "127.0.0.1");
    EXPECT_EQ(list.list(0).type(), PluginClient::WINDOWS);
    // First the source-location prefix the service writes, then the connect line with id and
    // address.
    EXPECT_NE(WaitForLog("scsi_plugin:plugin_service.cc:"), "");
    EXPECT_NE(WaitForLog("Connected: Plugin ID=tcp-1 IP=127.0.0.1"), "");

    ctrl_->push_all(Command("task-a"));
    ASSERT_TRUE(plugin.WaitForCommands(1));
    EXPECT_EQ(plugin.commands()[0].task_id(), "task-a");
    EXPECT_TRUE(plugin.commands()[0].has_mirror_done_req());
    EXPECT_EQ(WaitForLog("push command to plugin_id=tcp-1 ip=127.0.0.1").substr(0, 7), "6 user.");
}

// Over the unix socket the peer has no IPv4 address, so it is listed as Unknown. Each of the two
// pushes skips it and logs once, so exactly 2 matching lines are expected, and the stream ends OK
// with nothing received.
TEST_F(RegistryTest, UnixSocketSubscriberIsUnknownAndNeverWritten) {
    TestPlugin plugin(unix_, "local-1");
    ASSERT_TRUE(Eventually([&] { return Listed("local-1"); }));
    EXPECT_EQ(List().list(0).ip(), "Unknown");
    ctrl_->push_all(Command("t1"));
    ctrl_->push_all(Command("t2"));
    ASSERT_TRUE(UnSubscribe("local-1").ok());
    grpc::Status status;
    ASSERT_TRUE(plugin.WaitEnded(&status));
    EXPECT_TRUE(status.ok());
    EXPECT_TRUE(plugin.commands().empty());
    ASSERT_TRUE(Eventually([] {
        int n = 0;
        // Counts every log line that names this plugin. The bool from the comparison adds 0 or 1.
        for (const auto &l : kest::testbed::LogLines()) n += l.find("Unknown ip address, plugin_id=local-1") != std::string::npos;
        return n == 2;
    }));
}

// Waiting for client_count 1 before the second subscribe fixes the order. The first stream must
// then end with OK, its disconnect must be logged, the count must stay at 1, and the next push
// must reach only the second plugin.
TEST_F(RegistryTest, SecondSubscribeWithTheSameIdReplacesTheFirst) {
    TestPlugin first(tcp_, "dup");
    ASSERT_TRUE(Eventually([&] { return ctrl_->client_count() == 1; }));
    TestPlugin second(tcp_, "dup");
    grpc::Status status;
    ASSERT_TRUE(first.WaitEnded(&status));
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_NE(WaitForLog("Disconnect: Plugin ID=dup IP=127.0.0.1"), "");
    EXPECT_EQ(ctrl_->client_count(), 1u);
    ctrl_->push_all(Command("after"));
    ASSERT_TRUE(second.WaitForCommands(1));
    EXPECT_TRUE(first.commands().empty());
}

// Unsubscribing an id nobody uses is OK and leaves both plugins registered. Unsubscribing
// "leaving" ends only that stream, with OK, and removes only that id from the listing.
TEST_F(RegistryTest, UnSubscribeEndsTheStreamAndUnknownIdsChangeNothing) {
    TestPlugin plugin(tcp_, "leaving");
    TestPlugin stays(tcp_, "staying");
    ASSERT_TRUE(Eventually([&] { return ctrl_->client_count() == 2; }));
    EXPECT_TRUE(UnSubscribe("nobody").ok());
    EXPECT_EQ(ctrl_->client_count(), 2u);
    EXPECT_TRUE(UnSubscribe("leaving").ok());
    grpc::Status status;
    ASSERT_TRUE(plugin.WaitEnded(&status));
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(ctrl_->client_count(), 1u);
    EXPECT_FALSE(Listed("leaving"));
    EXPECT_TRUE(Listed("staying"));
}

// Regression: the record was erased but its Subscribe call kept waiting on it.
TEST_F(RegistryTest, RemovedClientsStreamEnds) {
    // remove_client is called on the control object, not through RPC, and must still end the
    // waiting Subscribe with OK.
    TestPlugin plugin(tcp_, "removed");
    ASSERT_TRUE(Eventually([&] { return ctrl_->client_count() == 1; }));
    ctrl_->remove_client("removed");
    grpc::Status status;
    ASSERT_TRUE(plugin.WaitEnded(&status)) << "the subscription still waits";
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(ctrl_->client_count(), 0u);
    ctrl_->remove_client("removed");  // gone already: nothing happens
}

// Regression: a plugin that went away kept its thread and descriptor until
// some later push noticed it.
TEST_F(RegistryTest, VanishedSubscribersAreDroppedWithoutAPush) {
    // The "cancelled" plugin ends its call from the client side, while the peer of "killed" is
    // killed outright. Both must leave the registry with no push sent, and the wait allows up to 8
    // seconds for that.
    TestPlugin cancelled(tcp_, "cancelled");
    SilentPlugin killed(Address(), "killed");
    ASSERT_TRUE(Eventually([&] { return Listed("cancelled") && Listed("killed"); }));
    cancelled.Vanish();
    killed.Kill();
    EXPECT_TRUE(Eventually([&] { return ctrl_->client_count() == 0; }, std::chrono::seconds(8)));
    EXPECT_FALSE(ctrl_->has_clients());
    EXPECT_NE(WaitForLog("Disconnect: Plugin ID=cancelled"), "");
    EXPECT_NE(WaitForLog("Disconnect: Plugin ID=killed"), "");
}

// Regression: a push to a plugin that did not read blocked with the registry
// locked, and with it every other push, listing, unsubscribing and shutdown.
TEST_F(RegistryTest, PluginThatDoesNotReadDelaysNobodyAndIsDisconnected) {
    // One frozen plugin and two readers. Each 3.9 MB push must return in under a second, and so
    // must a listing, even while the frozen peer takes nothing.
    SilentPlugin stuck(Address(), "stuck");
    TestPlugin a(tcp_, "reader-a");
    TestPlugin b(tcp_, "reader-b");
    ASSERT_TRUE(Eventually([&] { return List().list_size() == 3; }));
    stuck.Freeze();
    // Two commands of 3.9 MB are more than the stopped peer's transport takes.
    PluginCmd big;
    big.mutable_init_snapshot_req()->set_src_lun_uuid(std::string(3900000, 'u'));
    // Reuses big, changing only the task id, and times each push_all on its own.
    auto push = [&](const std::string &task) {
        big.set_task_id(task);
        auto start = std::chrono::steady_clock::now();
        ctrl_->push_all(big);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << task;
    };
    push("big-0");
    push("big-1");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(List().list_size(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Past the stall limit the next command disconnects it.
    std::this_thread::sleep_for(kStallLimit + std::chrono::milliseconds(100));
    push("big-2");
    // Both readers must get all three commands in push order. That is 3 × 3.9 = 11.7 MB per
    // reader, hence the 30-second wait.
    for (TestPlugin *reader : {&a, &b}) {
        ASSERT_TRUE(reader->WaitForCommands(3, std::chrono::seconds(30))) << reader->id();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(reader->commands()[i].task_id(), "big-" + std::to_string(i));
    }
    std::string line = WaitForLog("Plugin is not taking its commands, disconnect: plugin_id=stuck ip=127.0.0.1");
    // rfind at position 0 matches only at the start, so this checks that the line begins with the
    // error prefix.
    EXPECT_EQ(line.rfind("3 user.err ", 0), 0u) << line;
    // After the cut only the two readers remain, both in the count and in the listing.
    EXPECT_TRUE(Eventually([&] { return ctrl_->client_count() == 2; }));
    EXPECT_NE(WaitForLog("Disconnect: Plugin ID=stuck"), "");
    EXPECT_EQ(List().list_size(), 2);
}

// A write the stuck peer never takes, below the bound, does not hold the
// shutdown up.
TEST_F(RegistryTest, ShutdownIsPromptWithAWriteInProgress) {
    // The 300 ms sleep stays under kStallLimit and no further push follows, so the frozen plugin
    // is still registered with two 3.9 MB writes pending when Shutdown starts. Shutdown plus Wait
    // must still end within a second.
    SilentPlugin stuck(Address(), "stuck");
    ASSERT_TRUE(Eventually([&] { return Listed("stuck"); }));
    stuck.Freeze();
    PluginCmd big;
    big.mutable_init_snapshot_req()->set_src_lun_uuid(std::string(3900000, 'u'));
    ctrl_->push_all(big);
    ctrl_->push_all(big);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    server_->Shutdown();
    server_->Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(RegistryTest, ShutdownReleasesWaitingSubscriptions) {
    // One subscriber on each transport. Shutdown must end both waiting Subscribe calls within 2 s,
    // and each client must see its stream end.
    TestPlugin a(tcp_, "a");
    TestPlugin b(unix_, "b");
    ASSERT_TRUE(Eventually([&] { return ctrl_->client_count() == 2; }));
    auto start = std::chrono::steady_clock::now();
    server_->Shutdown();
    server_->Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    grpc::Status status;
    EXPECT_TRUE(a.WaitEnded(&status));
    EXPECT_TRUE(b.WaitEnded(&status));
}

// Regression: ids of megabytes were copied into the registry, the task
// table and every push, and two such plugin ids pushed the list answer
// past what a client takes, hiding every plugin.
TEST_F(RegistryTest, TextsLongerThanRealIdsAreRefused) {
    // longest is exactly kMaxTextBytes and is accepted. too_long is one byte more and is refused
    // wherever text enters: the Subscribe and UnSubscribe plugin id, a Publish body field, a
    // Publish task id and a LunOp field.
    const std::string longest(kMaxTextBytes, 'x'), too_long(kMaxTextBytes + 1, 'x');
    TestPlugin refused(tcp_, too_long);
    grpc::Status status;
    ASSERT_TRUE(refused.WaitEnded(&status));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    // The message names the full protobuf field path and the limit.
    EXPECT_EQ(status.error_message(), "kest.scsiplugin.PluginClient.plugin_id is longer than 1024 bytes");
    TestPlugin taken(tcp_, longest);
    ASSERT_TRUE(Eventually([&] { return Listed(longest); }));
    EXPECT_EQ(UnSubscribe(too_long).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

    // A five-second deadline, so a request that is not refused cannot hold the test up.
    auto publish = [&](const PluginCmd &cmd) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        PluginCmdResp resp;
        return stub_->Publish(&ctx, cmd, &resp);
    };
    PluginCmd init;
    init.mutable_init_snapshot_req()->set_src_lun_p80("lun");
    // Only dst_lun_uuid is over the limit; the short src_lun_p80 keeps the rest of the command
    // ordinary.
    init.mutable_init_snapshot_req()->set_dst_lun_uuid(too_long);
    status = publish(init);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "kest.scsiplugin.InitSnapshotReq.dst_lun_uuid is longer than 1024 bytes");
    PluginCmd done;
    done.set_task_id(too_long);
    // This only selects the depart-done body, so the task id is the one long text.
    done.mutable_depart_done_req();
    EXPECT_EQ(publish(done).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    LunCmd op;
    op.mutable_start_mirror_req()->set_src_lun_id(too_long);
    grpc::ClientContext ctx;
    LunCmdResp resp;
    EXPECT_EQ(stub_->LunOp(&ctx, op, &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    // Nothing of the refused calls reached a plugin or the task table.
    EXPECT_EQ(ctrl_->task_count(), 0u);
    EXPECT_TRUE(taken.commands().empty());
}

// ParsePeerAddress turns a gRPC peer of the form "ipv4:host:port" into host. Unix and IPv6 peers,
// a missing port, an empty host, an empty string and an oversized host all give "Unknown". A
// 63-character host is returned whole.
TEST(PeerAddress, ParsesOnlyIpv4Peers) {
    const struct {
        std::string peer, address;
    } cases[] = {
        {"ipv4:127.0.0.1:40000", "127.0.0.1"},
        {"ipv4:10.1.2.3:3265", "10.1.2.3"},
        {"unix:/tmp/iscsi/plugin_server.sock", "Unknown"},
        {"ipv6:[::1]:5000", "Unknown"},
        {"ipv4:1.2.3.4", "Unknown"},
        {"ipv4::5", "Unknown"},
        {"", "Unknown"},
        // Longer than the 64-byte buffer: refused, not written past it.
        {"ipv4:" + std::string(200, '9') + ":1", "Unknown"},
        {"ipv4:" + std::string(63, '7') + ":1", std::string(63, '7')},
    };
    // Failure output shows only the first 40 characters of the peer, so the 200-digit case stays
    // readable.
    for (const auto &c : cases) EXPECT_EQ(ParsePeerAddress(c.peer), c.address) << c.peer.substr(0, 40);
}

}  // namespace
