// The five handlers of PluginService. No state of their own: everything
// lives in the controller they are given. Every call runs on a thread of
// the server's bounded pool, a subscription for as long as it lasts: at most
// kMaxSubscriptions of them, so that the rest of the pool serves the tool
// and the task calls.
#pragma once

#include <memory>

#include "kest/scsiplugin/plugin_server_ctrl.h"
#include "plugin_service.grpc.pb.h"

namespace kest::scsiplugin {

// Subscriptions served at once; one more is refused (RESOURCE_EXHAUSTED).
constexpr int kMaxSubscriptions = 1024;
// Threads beside them, for every other call.
constexpr int kOtherCallThreads = 256;

class PluginServiceImpl final : public PluginService::Service {
public:
    explicit PluginServiceImpl(std::shared_ptr<PluginServerCtrl> ctrl) : ctrl_(std::move(ctrl)) {}

    grpc::Status Subscribe(grpc::ServerContext *context, const PluginClient *request,
                           grpc::ServerWriter<PluginCmd> *writer) override;
    grpc::Status UnSubscribe(grpc::ServerContext *context, const PluginClient *request,
                             google::protobuf::Empty *response) override;
    grpc::Status LunOp(grpc::ServerContext *context, const LunCmd *request, LunCmdResp *response) override;
    grpc::Status Publish(grpc::ServerContext *context, const PluginCmd *request, PluginCmdResp *response) override;
    grpc::Status PluginConnList(grpc::ServerContext *context, const google::protobuf::Empty *request,
                                PluginClientList *response) override;

private:
    std::shared_ptr<PluginServerCtrl> ctrl_;
};

}  // namespace kest::scsiplugin
