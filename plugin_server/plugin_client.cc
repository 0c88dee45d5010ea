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

plugin_client::plugin_client(grpc::ServerContext *context, const PluginClient *request,
                             grpc::ServerWriter<PluginCmd> *writer, std::chrono::milliseconds stall_limit)
    : context_(context),
      writer_(writer),
      plugin_id_(request->plugin_id()),
      type_(request->type()),
      peer_(context->peer()),
      ip_(ParsePeerAddress(peer_)),
      stall_limit_(stall_limit) {}

bool plugin_client::connected() {
    std::lock_guard<std::mutex> guard(lock_);
    return connected_;
}

bool plugin_client::cancelled() {
    std::lock_guard<std::mutex> guard(lock_);
    return connected_ && context_->IsCancelled();
}

bool plugin_client::live() {
    std::lock_guard<std::mutex> guard(lock_);
    return connected_ && !context_->IsCancelled();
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
    wakeup_.notify_all();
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
    // The handler cannot return while we hold the lock, so the context is
    // still valid; a write the peer is not taking must end too.
    if (writing_) {
        context_->TryCancel();
        watch_cancelled_write(server_stopping);
    }
    wakeup_.notify_all();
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

bool plugin_client::check_gone() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!connected_ || !context_->IsCancelled()) return false;
    disconnect_locked();
    return true;
}

void plugin_client::wait_disconnect() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wakeup_.wait(guard, [this] { return !connected_ || !queue_.empty(); });
        if (!connected_) return;
        PluginCmd cmd = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= cmd.ByteSizeLong();
        writing_ = true;
        write_started_ = std::chrono::steady_clock::now();
        guard.unlock();
        bool written = writer_->Write(cmd);
        guard.lock();
        writing_ = false;
        wakeup_.notify_all();
        if (!written) {
            disconnect_locked();
            return;
        }
    }
}

}  // namespace kest::scsiplugin
