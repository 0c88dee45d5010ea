// A plugin for tests: subscribes on a background thread and collects what
// the server pushes, until the stream ends.
#pragma once

#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_service.grpc.pb.h"
#include "testbed_support.h"

namespace kest::scsiplugin::test {

// A connection of its own, as a separate host would have: the server takes
// only so many streams from one connection.
inline std::shared_ptr<grpc::Channel> OwnConnection(const std::string &address) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

class TestPlugin {
public:
    TestPlugin(std::shared_ptr<grpc::Channel> channel, std::string id,
               PluginClient::Type type = PluginClient::VMWARE)
        : stub_(PluginService::NewStub(channel)), id_(std::move(id)) {
        PluginClient request;
        request.set_plugin_id(id_);
        request.set_type(type);
        thread_ = std::thread([this, request] {
            auto reader = stub_->Subscribe(&context_, request);
            PluginCmd cmd;
            while (reader->Read(&cmd)) {
                std::lock_guard<std::mutex> g(lock_);
                received_.push_back(cmd);
                changed_.notify_all();
            }
            grpc::Status status = reader->Finish();
            std::lock_guard<std::mutex> g(lock_);
            status_ = status;
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~TestPlugin() {
        context_.TryCancel();
        thread_.join();
    }

    const std::string &id() const { return id_; }

    bool WaitForCommands(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, timeout, [&] { return received_.size() >= n || ended_; }) && received_.size() >= n;
    }
    std::vector<PluginCmd> commands() {
        std::lock_guard<std::mutex> g(lock_);
        return received_;
    }
    // Waits for the stream to end and returns its status.
    bool WaitEnded(grpc::Status *status, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> g(lock_);
        if (!changed_.wait_for(g, timeout, [&] { return ended_; })) return false;
        *status = status_;
        return true;
    }
    // The client vanishing: the call is cancelled from this side.
    void Vanish() { context_.TryCancel(); }

private:
    std::unique_ptr<PluginService::Stub> stub_;
    std::string id_;
    grpc::ClientContext context_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<PluginCmd> received_;
    grpc::Status status_;
    bool ended_ = false;
};

#ifdef SILENT_PLUGIN_BIN
// A plugin in a process of its own that never reads its stream. Freeze()
// stops the process, so not even its transport takes anything more.
class SilentPlugin {
public:
    SilentPlugin(const std::string &address, const std::string &id)
        : pid_(kest::testbed::Spawn({SILENT_PLUGIN_BIN, address, id})) {}
    ~SilentPlugin() { Kill(); }
    void Freeze() { kill(pid_, SIGSTOP); }
    // The peer vanishing: the kernel closes its connection.
    void Kill() {
        if (pid_ > 0) kest::testbed::Stop(pid_, SIGKILL);
        pid_ = -1;
    }

private:
    int pid_;
};
#endif

}  // namespace kest::scsiplugin::test
