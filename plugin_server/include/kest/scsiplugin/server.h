// The plugin server as a library: lunhub's main runs it on the fixed
// addresses; tests run it in-process on addresses of their own.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "kest/scsiplugin/listener_watch.h"
#include "kest/scsiplugin/plugin_server_ctrl.h"
#include "kest/scsiplugin/plugin_service.h"

namespace kest::scsiplugin {

constexpr const char *kTcpAddress = "0.0.0.0:3265";
constexpr const char *kUnixAddress = "unix:///tmp/iscsi/plugin_server.sock";

// The bounds on what peers may take of the server.
constexpr int kMaxStreamsPerConnection = 100;
constexpr int kMaxThreads = 256;
constexpr std::chrono::milliseconds kSilentConnectionLimit{std::chrono::seconds(20)};
constexpr std::chrono::milliseconds kIdleConnectionLimit{std::chrono::seconds(60)};
// A listener that has not answered three probes five seconds apart has
// stopped for good.
constexpr std::chrono::milliseconds kListenerCheck{std::chrono::seconds(5)};
constexpr int kListenerMisses = 3;

struct ServerConfig {
    std::string tcp_address = kTcpAddress;
    std::string unix_address = kUnixAddress;
};

class PluginServer {
public:
    PluginServer(std::shared_ptr<PluginServerCtrl> ctrl, ServerConfig config);
    ~PluginServer();

    // Binds both addresses and starts serving; logs the two "Server
    // listening on" lines. False, with the reason logged, when either
    // address cannot be bound.
    bool Start();
    // The TCP port actually bound (useful with port 0).
    int tcp_port() const { return tcp_port_; }
    // Blocks until Shutdown() has finished.
    void Wait();
    // Releases every waiting subscription, then stops the server. Safe to
    // call from any thread, more than once.
    void Shutdown();
    // The server stopped itself because a listener stopped taking
    // connections (logged); whoever runs it should exit non-zero.
    bool listener_failed() const { return listener_failed_; }

private:
    std::shared_ptr<PluginServerCtrl> ctrl_;
    ServerConfig config_;
    std::unique_ptr<PluginServiceImpl> service_;
    std::unique_ptr<grpc::Server> server_;
    std::unique_ptr<ListenerWatch> watch_;
    std::atomic<bool> listener_failed_{false};
    std::once_flag shutdown_once_;
    int tcp_port_ = 0;
};

}  // namespace kest::scsiplugin
