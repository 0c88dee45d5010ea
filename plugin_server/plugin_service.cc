/*
 * Serves the plugin gRPC service on top of PluginServerCtrl. Every request except PluginConnList
 * is first checked by CheckTextSizes and is refused with that status if any text is too long.
 * Subscribe opens a callback write stream through plugin_client::Start and registers it; the
 * stream's end callback removes the entry and closes the subscription count opened before Start.
 * UnSubscribe, LunOp and Publish are unary calls. The two command calls dispatch on the body case
 * to the matching ctrl handler.
 */
#include "kest/scsiplugin/plugin_service.h"

#include "kest/scsiplugin/log.h"
#include "kest/scsiplugin/request_bounds.h"

namespace kest::scsiplugin {

namespace {

// A subscription refused before it starts.
class RefusedSubscription final : public grpc::ServerWriteReactor<PluginCmd> {
public:
    // Finishing in the constructor ends the call at once with the given status. gRPC then calls
    // OnDone, which frees the reactor that Subscribe allocated with new.
    explicit RefusedSubscription(grpc::Status status) { Finish(std::move(status)); }
    void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerWriteReactor<PluginCmd> *PluginServiceImpl::Subscribe(grpc::CallbackServerContext *context,
                                                                  const PluginClient *request) {
    grpc::Status sizes = CheckTextSizes(*request);
    // The call is refused before subscription_started, so no subscription_ended is owed for it.
    if (!sizes.ok()) return new RefusedSubscription(std::move(sizes));
    ctrl_->subscription_started();
    // Runs when the stream ends. It uses the two-argument remove_client, so an entry already taken
    // over by a newer subscription with the same id is left alone, and it balances the
    // subscription_started above.
    auto ended = [ctrl = ctrl_](const std::shared_ptr<plugin_client> &client) {
        // Gone by itself (peer vanished, stream failed, not reading): its
        // entry goes too, unless a new subscription took the id over.
        ctrl->remove_client(client->plugin_id(), client);
        SCSI_LOG(LOG_INFO, "Disconnect: Plugin ID=%s IP=%s", client->plugin_id().c_str(), client->ip().c_str());
        ctrl->subscription_ended();
    };
    auto client = plugin_client::Start(context, request, ctrl_->timings().plugin_stall_limit, std::move(ended));
    SCSI_LOG(LOG_INFO, "Connected: Plugin ID=%s IP=%s", request->plugin_id().c_str(), client->ip().c_str());
    // Registration comes after Start, so the stream exists before push_all can reach it. If the
    // server is closing, register_client disconnects it at once. The client is itself the stream's
    // reactor, so its raw pointer is what gRPC drives.
    ctrl_->register_client(client);
    return client.get();
}

grpc::Status PluginServiceImpl::UnSubscribe(grpc::ServerContext *, const PluginClient *request,
                                            google::protobuf::Empty *) {
    grpc::Status sizes = CheckTextSizes(*request);
    if (!sizes.ok()) return sizes;
    // An unknown id still answers OK. Disconnecting ends the plugin's stream, and the removal then
    // drops only this exact client, leaving any newer subscription under the same id.
    if (std::shared_ptr<plugin_client> client = ctrl_->find_client(request->plugin_id())) {
        client->disconnect();
        ctrl_->remove_client(client->plugin_id(), client);
    }
    return grpc::Status::OK;
}

grpc::Status PluginServiceImpl::PluginConnList(grpc::ServerContext *, const google::protobuf::Empty *,
                                               PluginClientList *response) {
    *response = ctrl_->list_clients();
    return grpc::Status::OK;
}

grpc::Status PluginServiceImpl::LunOp(grpc::ServerContext *, const LunCmd *request, LunCmdResp *response) {
    grpc::Status sizes = CheckTextSizes(*request);
    if (!sizes.ok()) return sizes;
    switch (request->cmd_body_case()) {
        case LunCmd::kIsLunSupportReq:
            ctrl_->handle_cmd_is_lun_support(*request, response);
            break;
        case LunCmd::kIsMirrorDoneReq:
            ctrl_->handle_cmd_is_mirror_done(*request, response);
            break;
        case LunCmd::kDepartRelationReq:
            ctrl_->handle_cmd_depart_relation(*request, response);
            break;
        case LunCmd::kStartMirrorReq:
            ctrl_->handle_cmd_start_mirror(*request, response);
            break;
        default:
            // A request with no body, or one not handled here, is refused with CANCELLED rather
            // than answered with success false.
            return grpc::Status::CANCELLED;
    }
    // Handlers report their outcome in response->success, so the call status is OK whenever a
    // handler ran.
    return grpc::Status::OK;
}

grpc::Status PluginServiceImpl::Publish(grpc::ServerContext *, const PluginCmd *request, PluginCmdResp *response) {
    grpc::Status sizes = CheckTextSizes(*request);
    if (!sizes.ok()) return sizes;
    switch (request->cmd_body_case()) {
        case PluginCmd::kInitSnapshotReq:
            ctrl_->handle_cmd_init_snapshot(*request, response);
            break;
        case PluginCmd::kMirrorDoneReq:
            ctrl_->handle_cmd_mirror_done(*request, response);
            break;
        case PluginCmd::kWaitForDepartReq:
            ctrl_->handle_cmd_wait_for_depart(*request, response);
            break;
        case PluginCmd::kDepartDoneReq:
            ctrl_->handle_cmd_depart_done(*request, response);
            break;
        default:
            // The same rule as LunOp applies: an empty or unknown body gives CANCELLED.
            return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
}

}  // namespace kest::scsiplugin
