#include "kest/scsiplugin/server.h"

#include <malloc.h>

#include "kest/scsiplugin/log.h"

namespace kest::scsiplugin {

PluginServer::PluginServer(std::shared_ptr<PluginServerCtrl> ctrl, ServerConfig config)
    : ctrl_(std::move(ctrl)), config_(std::move(config)) {}

PluginServer::~PluginServer() {
    Shutdown();
    if (server_) server_->Wait();
    watch_.reset();
}

bool PluginServer::Start() {
    service_ = std::make_unique<PluginServiceImpl>(ctrl_);
    grpc::ServerBuilder builder;
    // A second server on the appliance must fail to bind, not share the
    // port and take the local socket over.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // What one remote peer may take. A plugin needs its subscription and a
    // few calls; a peer opening streams by the thousand is refused past the
    // bound instead of costing memory for each.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
    // A connection that never says a word, or never makes a call, gives its
    // descriptor back.
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, static_cast<int>(kSilentConnectionLimit.count()));
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(kIdleConnectionLimit.count()));
    // Calls other than Subscribe run on threads; past the bound a call is
    // refused (RESOURCE_EXHAUSTED) rather than the server failing to start
    // a thread and aborting.
    grpc::ResourceQuota quota("lunhub");
    quota.SetMaxThreads(kMaxThreads);
    builder.SetResourceQuota(quota);
    builder.AddListeningPort(config_.tcp_address, grpc::InsecureServerCredentials(), &tcp_port_);
    builder.AddListeningPort(config_.unix_address, grpc::InsecureServerCredentials());
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    if (!server_) {
        SCSI_LOG(LOG_ERR, "Failed to start server on %s and %s", config_.tcp_address.c_str(),
                 config_.unix_address.c_str());
        return false;
    }
    SCSI_LOG(LOG_INFO, "Server listening on %s", config_.tcp_address.c_str());
    SCSI_LOG(LOG_INFO, "Server listening on %s", config_.unix_address.c_str());
    std::vector<std::string> probed{"127.0.0.1:" + std::to_string(tcp_port_), config_.unix_address};
    auto failed = [this](const std::string &address) {
        SCSI_LOG(LOG_ERR, "The listener on %s stopped taking connections; stopping so that the server is restarted",
                 address.c_str());
        listener_failed_ = true;
        Shutdown();
    };
    // A flood's calls are freed once it is over, but the allocator keeps
    // the pages; give them back so a flood that has passed costs nothing.
    auto trim = [] { malloc_trim(0); };
    watch_ = std::make_unique<ListenerWatch>(probed, kListenerCheck, kListenerMisses, failed, trim);
    return true;
}

void PluginServer::Wait() {
    if (server_) server_->Wait();
}

void PluginServer::Shutdown() {
    if (!server_) return;
    std::call_once(shutdown_once_, [this] {
        if (watch_) watch_->Stop();
        // A subscription ends only when its record finishes it: each is
        // finished before the server is asked to finish its calls.
        ctrl_->disconnect_all();
        ctrl_->wait_subscriptions_ended(std::chrono::milliseconds(200));
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(50));
    });
}

}  // namespace kest::scsiplugin
