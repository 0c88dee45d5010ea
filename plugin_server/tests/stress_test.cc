// Many plugins connecting, listing, being replaced, unsubscribing and
// vanishing from several threads while broadcasts run, with one plugin that
// stops reading. Built also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kest/scsiplugin/server.h"
#include "test_plugin.h"
#include "testbed_support.h"

using namespace kest::scsiplugin;
using kest::testbed::Eventually;
using kest::scsiplugin::test::SilentPlugin;
using kest::scsiplugin::test::TestPlugin;

namespace {

// 200 plugins over 4 workers, 50 each: worker w takes the indices w, w+4, w+8 and so on up to 199.
constexpr int kPlugins = 200;
constexpr int kWorkers = 4;

// A frozen plugin stays registered for the whole run while a pusher, a lister and four workers
// share the registry. The end checks how every stream ended, and that the frozen plugin is cut off
// once large commands pass its bound.
TEST(RegistryStress, ConcurrentSubscribersAndPushes) {
    auto ctrl = std::make_shared<PluginServerCtrl>();
    // The pid in the socket path keeps concurrent runs of this binary from using the same socket.
    std::string sock = "unix:/tmp/stress_test." + std::to_string(getpid()) + ".sock";
    PluginServer server(ctrl, ServerConfig{"127.0.0.1:0", sock});
    ASSERT_TRUE(server.Start());
    std::string address = "127.0.0.1:" + std::to_string(server.tcp_port());
    auto local = grpc::CreateChannel(sock, grpc::InsecureChannelCredentials());
    SilentPlugin stuck(address, "stuck");
    // Freeze only once the stuck plugin is registered, so it is a listed client that never reads.
    ASSERT_TRUE(Eventually([&] { return ctrl->find_client("stuck") != nullptr; }));
    stuck.Freeze();

    std::atomic<bool> done{false};
    std::atomic<int> pushes{0}, lists{0};
    // Pushes one small mirror-done command roughly every 2 ms until done is set. pushes counts the
    // iterations so the end can check that the thread ran.
    std::thread pusher([&] {
        PluginCmd cmd;
        cmd.mutable_mirror_done_req()->set_src_lun_p80("stress");
        // Paced: pushes queue now, and a tight loop would outrun every
        // plugin's bound.
        while (!done) {
            ctrl->push_all(cmd);
            ++pushes;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Lists as fast as it can over the unix socket. The bound of 201 is the 200 plugin ids plus
    // stuck, since a replacement reuses the id of the plugin it replaces.
    std::thread lister([&] {
        auto stub = PluginService::NewStub(local);
        while (!done) {
            grpc::ClientContext ctx;
            PluginClientList list;
            EXPECT_TRUE(stub->PluginConnList(&ctx, google::protobuf::Empty(), &list).ok());
            EXPECT_LE(list.list_size(), kPlugins + 1);
            ++lists;
        }
    });

    std::vector<std::thread> workers;
    std::atomic<int> ended_ok{0}, vanished{0};
    for (int w = 0; w < kWorkers; ++w) {
        // w is captured by value, so each thread keeps its own index while the loop variable moves
        // on.
        workers.emplace_back([&, w] {
            // Each worker stands for a host: a connection of its own.
            auto tcp = kest::scsiplugin::test::OwnConnection(address);
            auto stub = PluginService::NewStub(tcp);
            std::vector<std::unique_ptr<TestPlugin>> mine;
            for (int i = w; i < kPlugins; i += kWorkers)
                mine.push_back(std::make_unique<TestPlugin>(i % 5 ? tcp : local, "plugin-" + std::to_string(i)));
            // Every third plugin is replaced by a new subscription of its id.
            std::vector<std::unique_ptr<TestPlugin>> replacements;
            // k = 0, 3, …, 48 gives 17 replacements per worker.
            for (size_t k = 0; k < mine.size(); k += 3)
                replacements.push_back(std::make_unique<TestPlugin>(tcp, mine[k]->id()));
            // Every fourth of the rest vanishes instead of unsubscribing.
            for (size_t k = 1; k < mine.size(); k += 4) mine[k]->Vanish();
            // Every plugin gets an UnSubscribe of its id, so a replaced id is unsubscribed twice.
            // Each call must return OK even when the id is already gone.
            for (auto *group : {&mine, &replacements}) {
                for (auto &p : *group) {
                    grpc::ClientContext ctx;
                    PluginClient req;
                    req.set_plugin_id(p->id());
                    google::protobuf::Empty empty;
                    EXPECT_TRUE(stub->UnSubscribe(&ctx, req, &empty).ok());
                }
            }
            for (auto *group : {&mine, &replacements}) {
                for (auto &p : *group) {
                    grpc::Status status;
                    // A subscription may still be on its way in when its
                    // id is unsubscribed; unsubscribe again until it ends.
                    while (!p->WaitEnded(&status, std::chrono::milliseconds(200))) {
                        grpc::ClientContext ctx;
                        PluginClient req;
                        req.set_plugin_id(p->id());
                        google::protobuf::Empty empty;
                        stub->UnSubscribe(&ctx, req, &empty);
                    }
                    // A stream ends either OK or CANCELLED (a vanished plugin), and each is
                    // counted toward the total checked below.
                    if (status.ok()) ++ended_ok;
                    if (status.error_code() == grpc::StatusCode::CANCELLED) ++vanished;
                }
            }
        });
    }
    for (auto &t : workers) t.join();
    done = true;
    pusher.join();
    lister.join();
    // 200 / 4 = 50 per worker. replaced = (50 + 2) / 3 × 4 = 17 × 4 = 68, the number of
    // replacements made. gone = 50 / 4 × 4 = 48, which is below the 13 × 4 = 52 vanishes, so it
    // serves as a lower bound.
    const int per_worker = kPlugins / kWorkers;
    const int replaced = (per_worker + 2) / 3 * kWorkers, gone = per_worker / 4 * kWorkers;
    // 200 original subscriptions plus 68 replacements make 268 streams, and each must end in
    // exactly one of the two counted ways.
    EXPECT_EQ(ended_ok.load() + vanished.load(), kPlugins + replaced);
    EXPECT_GE(vanished.load(), gone);
    // Only the stuck plugin is left: commands past its bound cut it off.
    EXPECT_TRUE(Eventually([&] { return ctrl->client_count() == 1; }));
    PluginCmd big;
    big.mutable_init_snapshot_req()->set_src_lun_uuid(std::string(3900000, 'u'));
    // Up to 12 pushes of 3.9 MB each, about 47 MB, stopping as soon as stuck is gone, since a push
    // queues rather than waits.
    for (int i = 0; i < 12 && ctrl->find_client("stuck"); ++i) ctrl->push_all(big);
    EXPECT_TRUE(Eventually([&] { return ctrl->client_count() == 0; }));
    // Both background threads must have completed at least one round.
    EXPECT_GT(pushes.load(), 0);
    EXPECT_GT(lists.load(), 0);
    server.Shutdown();
    server.Wait();
}

// Many LUN operations at once: each waiting Publish is released by the
// LunOp meant for it, and no wait outlives its operation.
TEST(TaskStress, ConcurrentOperationsOnDifferentLuns) {
    // 40 LUNs, two threads each. The tool side publishes init, mirror-done, wait-for-depart and
    // depart-done in order. The plugin side answers with start-mirror, mirror-done polls and
    // depart-relation.
    constexpr int kLuns = 40;
    auto ctrl = std::make_shared<PluginServerCtrl>();
    std::string sock = "unix:/tmp/task_stress." + std::to_string(getpid()) + ".sock";
    PluginServer server(ctrl, ServerConfig{"127.0.0.1:0", sock});
    ASSERT_TRUE(server.Start());
    auto tcp = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.tcp_port()), grpc::InsecureChannelCredentials());
    auto local = grpc::CreateChannel(sock, grpc::InsecureChannelCredentials());
    // The only plugin, so every init push and every depart-done lands on it.
    TestPlugin observer(tcp, "observer");
    ASSERT_TRUE(Eventually([&] { return ctrl->has_clients(); }));

    // Uses a new stub per call over the unix socket. ok needs both a good status and success in
    // the reply, and the init reply's task id is returned alongside it.
    auto publish = [&](const PluginCmd &cmd) {
        grpc::ClientContext ctx;
        PluginCmdResp resp;
        auto stub = PluginService::NewStub(local);
        bool ok = stub->Publish(&ctx, cmd, &resp).ok() && resp.success();
        return std::make_pair(ok, resp.init_snapshot_resp().task_id());
    };
    // LunOp goes over TCP, the way a plugin calls it.
    auto lun_op = [&](const LunCmd &cmd) {
        grpc::ClientContext ctx;
        LunCmdResp resp;
        auto stub = PluginService::NewStub(tcp);
        return stub->LunOp(&ctx, cmd, &resp).ok() && resp.success();
    };
    auto state = [&](const std::string &key) {
        auto task = ctrl->find_task(key);
        // -1 when the key names no task, a value that never equals TASK_MIRROR_DONE.
        return task ? task->get_state() : -1;
    };

    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kLuns; ++i) {
        std::string key = "lun-" + std::to_string(i);
        // key is captured by value, so each pair of threads keeps its own LUN.
        threads.emplace_back([&, key] {  // the tool's side
            PluginCmd init;
            init.mutable_init_snapshot_req()->set_src_lun_p80(key);
            auto [ok, task_id] = publish(init);
            EXPECT_TRUE(ok) << key;
            // The task id comes back as the source unit serial, which here is the key.
            EXPECT_EQ(task_id, key);
            PluginCmd done;
            done.set_task_id(key);
            done.mutable_mirror_done_req();
            EXPECT_TRUE(publish(done).first) << key;
            PluginCmd wait;
            wait.set_task_id(key);
            wait.mutable_wait_for_depart_req();
            // Expected to succeed because the plugin side's depart-relation for the same key
            // releases it.
            EXPECT_TRUE(publish(wait).first) << key;
            PluginCmd depart;
            depart.set_task_id(key);
            depart.mutable_depart_done_req();
            EXPECT_TRUE(publish(depart).first) << key;
            ++finished;
        });
        threads.emplace_back([&, key] {  // the plugin's side
            LunCmd start;
            start.set_plugin_id("observer");
            start.mutable_start_mirror_req()->set_src_lun_id(key);
            while (!lun_op(start)) std::this_thread::yield();
            LunCmd poll;
            poll.mutable_is_mirror_done_req()->set_src_lun_id(key);
            poll.mutable_is_mirror_done_req()->set_type(LUN_TYPE_80);
            while (state(key) != TASK_MIRROR_DONE) lun_op(poll);  // no LUN file here: never passes
            // Sent only once the tool side's mirror-done has moved the task to TASK_MIRROR_DONE.
            LunCmd depart;
            depart.mutable_depart_relation_req()->set_src_lun_id(key);
            EXPECT_TRUE(lun_op(depart)) << key;
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(finished.load(), kLuns);
    // Every depart-done removed its task from the table.
    EXPECT_EQ(ctrl->task_count(), 0u);
    // Every depart-done went to the owner, the plugin that mirrored.
    EXPECT_TRUE(observer.WaitForCommands(2 * kLuns));
    server.Shutdown();
    server.Wait();
}

}  // namespace
