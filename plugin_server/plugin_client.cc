#include "kest/scsiplugin/plugin_client.h"

#include <cstdio>
#include <thread>

#include "kest/scsiplugin/log.h"
#include "kest/scsiplugin/stalled_connection.h"

namespace kest::scsiplugin {

std::string ParsePeerAddress(const std::string &peer) {
    char address[64];
    int port = 0;
    // The width keeps the address inside its buffer.
    if (sscanf(peer.c_str(), "ipv4:%63[^:]:%d", address, &port) == 2) return address;
    return "Unknown";
}

std::shared_ptr<plugin_client> plugin_client::Start(grpc::CallbackServerContext *context, const PluginClient *request,
                                                    std::chrono::milliseconds stall_limit, Ended ended) {
    auto client = std::make_shared<plugin_client>(context, request, stall_limit, std::move(ended));
    std::lock_guard<std::mutex> guard(client->lock_);
    client->keep_alive_ = client;
    // The headers are the first write. Until they are done every other
    // operation waits, so none is started from another thread before gRPC
    // has taken the reactor over.
    client->write_started_ = std::chrono::steady_clock::now();
    client->StartSendInitialMetadata();
    client->handed_over_.store(true, std::memory_order_release);
    return client;
}

plugin_client::plugin_client(grpc::CallbackServerContext *context, const PluginClient *request,
                             std::chrono::milliseconds stall_limit, Ended ended)
    : context_(context),
      plugin_id_(request->plugin_id()),
      type_(request->type()),
      peer_(context->peer()),
      ip_(ParsePeerAddress(peer_)),
      stall_limit_(stall_limit),
      ended_(std::move(ended)) {}

bool plugin_client::connected() {
    std::lock_guard<std::mutex> guard(lock_);
    return connected_;
}

void plugin_client::push_cmd(const PluginCmd &cmd) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!connected_) return;
    if (ip_ == "Unknown") {
        SCSI_LOG(LOG_INFO, "Unknown ip address, plugin_id=%s", plugin_id_.c_str());
        return;
    }
    SCSI_LOG(LOG_INFO, "push command to plugin_id=%s ip=%s", plugin_id_.c_str(), ip_.c_str());
    size_t size = cmd.ByteSizeLong();
    bool stalled = writing_ && std::chrono::steady_clock::now() - write_started_ >= stall_limit_;
    if (stalled || queue_.size() >= kMaxQueuedCommands || queued_bytes_ + size > kMaxQueuedBytes) {
        SCSI_LOG(LOG_ERR, "Plugin is not taking its commands, disconnect: plugin_id=%s ip=%s queued=%zu bytes=%zu",
                 plugin_id_.c_str(), ip_.c_str(), queue_.size(), queued_bytes_);
        disconnect_locked();
        return;
    }
    queue_.push_back(cmd);
    queued_bytes_ += size;
    if (!writing_) write_next_locked();
}

void plugin_client::write_next_locked() {
    writing_cmd_ = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= writing_cmd_.ByteSizeLong();
    writing_ = true;
    write_started_ = std::chrono::steady_clock::now();
    StartWrite(&writing_cmd_);
}

void plugin_client::taken_over() const {
    // gRPC passes the record to its threads through its own queues, which
    // the race checker does not see; this pairs with the store in Start.
    handed_over_.load(std::memory_order_acquire);
}

void plugin_client::OnWriteDone(bool ok) {
    taken_over();
    std::lock_guard<std::mutex> guard(lock_);
    writing_ = false;
    wakeup_.notify_all();
    if (!ok) disconnect_locked();
    if (!connected_) {
        // Disconnected while the write was under way: the end waited for it.
        if (!finished_) {
            finished_ = true;
            Finish(grpc::Status::OK);
        }
        return;
    }
    if (!queue_.empty()) write_next_locked();
}

void plugin_client::OnCancel() {
    taken_over();
    std::lock_guard<std::mutex> guard(lock_);
    peer_gone_ = true;
    disconnect_locked();
}

void plugin_client::OnDone() {
    taken_over();
    std::shared_ptr<plugin_client> self;
    {
        std::lock_guard<std::mutex> guard(lock_);
        self = std::move(keep_alive_);
    }
    ended_(self);
    // The last reference may go with `self`, after the last use of this.
}

void plugin_client::disconnect(bool server_stopping) {
    std::lock_guard<std::mutex> guard(lock_);
    disconnect_locked(server_stopping);
}

void plugin_client::disconnect_locked(bool server_stopping) {
    if (!connected_) return;
    connected_ = false;
    queue_.clear();
    queued_bytes_ = 0;
    if (!writing_) {
        finished_ = true;
        Finish(grpc::Status::OK);
        return;
    }
    // The call ends once the write does; one the peer is not taking must
    // end too (a peer that left has taken its connection with it).
    context_->TryCancel();
    if (!peer_gone_) watch_cancelled_write(server_stopping);
}

void plugin_client::watch_cancelled_write(bool server_stopping) {
    // The cancel ends a write that waits inside gRPC. One the socket itself
    // does not take is only ended by cutting the connection. A stopping
    // server cuts at once: every connection goes anyway, and the stop must
    // not wait.
    auto grace = server_stopping ? std::chrono::milliseconds(0) : kCancelGrace;
    auto probe = server_stopping ? std::chrono::milliseconds(0) : kStallProbe;
    std::thread([self = shared_from_this(), grace, probe] {
        {
            std::unique_lock<std::mutex> guard(self->lock_);
            if (self->wakeup_.wait_for(guard, grace, [&] { return !self->writing_; })) return;
        }
        if (CutIfStalled(self->peer_, probe))
            SCSI_LOG(LOG_ERR, "Connection stalled, closed: plugin_id=%s ip=%s", self->plugin_id_.c_str(),
                     self->ip_.c_str());
    }).detach();
}

}  // namespace kest::scsiplugin
