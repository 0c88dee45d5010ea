// One subscribed plugin: the open Subscribe call it is reached through.
//
// The record is the call's reactor. gRPC calls it back on its own threads
// (a write done, the peer gone, the call over) and no thread waits for the
// plugin, so an idle subscriber costs memory only. The registry and pushes
// hold the record by shared pointer, longer than the call may live: the
// record keeps itself alive until the call is over, and every use of the
// call from any thread happens under the record's lock while the call is
// not yet over.
//
// Pushes never write: they queue the command, and the queue is written one
// command at a time as the previous write completes, so a plugin that does
// not read delays nobody but itself.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "plugin_cmd.pb.h"

namespace kest::scsiplugin {

// The IPv4 address of a peer string "ipv4:ADDR:PORT", or "Unknown" for
// anything else (unix sockets, IPv6, malformed). Never reads or writes past
// its 64-byte buffer, whatever the peer string.
std::string ParsePeerAddress(const std::string &peer);

class plugin_client : public grpc::ServerWriteReactor<PluginCmd>,
                      public std::enable_shared_from_this<plugin_client> {
public:
    // A plugin is not taking its commands, and is disconnected when the
    // next one comes, once a write to it has waited `stall_limit`, or once
    // this much waits for it (a burst to a reading plugin fits).
    static constexpr size_t kMaxQueuedCommands = 256;
    static constexpr size_t kMaxQueuedBytes = 32u << 20;
    static constexpr std::chrono::seconds kStallLimit{10};
    // After a write is cancelled: how long it may take to end, then how long
    // its connection is watched for progress before it is cut.
    static constexpr std::chrono::milliseconds kCancelGrace{200};
    static constexpr std::chrono::milliseconds kStallProbe{300};

    // Called once, on a gRPC thread, when the call is over.
    using Ended = std::function<void(const std::shared_ptr<plugin_client> &)>;

    // The record of a call that is starting; it lives at least until the
    // call is over.
    static std::shared_ptr<plugin_client> Start(grpc::CallbackServerContext *context, const PluginClient *request,
                                                std::chrono::milliseconds stall_limit, Ended ended);
    // For Start only (make_shared needs it public).
    plugin_client(grpc::CallbackServerContext *context, const PluginClient *request,
                  std::chrono::milliseconds stall_limit, Ended ended);

    const std::string &plugin_id() const { return plugin_id_; }
    PluginClient::Type type() const { return type_; }

    // The peer's address, read once: a call's peer does not change.
    const std::string &ip() const { return ip_; }
    // Until disconnected: by the server, or by the plugin's going away,
    // which gRPC reports at once.
    bool connected();

    // Queues the command for the plugin when the peer has an IPv4 address
    // and the record is still connected; logs either way. Never waits for
    // the peer. Past the queue's bounds the record is disconnected instead.
    void push_cmd(const PluginCmd &cmd);
    // Ends the subscription with OK; a write in progress is cancelled (and
    // its connection cut if the peer takes nothing; at once when the server
    // is stopping).
    void disconnect(bool server_stopping = false);

    // The call's reactions.
    void OnSendInitialMetadataDone(bool ok) override { OnWriteDone(ok); }
    void OnWriteDone(bool ok) override;
    void OnCancel() override;
    void OnDone() override;

private:
    // Under lock_.
    void disconnect_locked(bool server_stopping = false);
    void write_next_locked();
    void watch_cancelled_write(bool server_stopping);
    // First in every reaction.
    void taken_over() const;

    grpc::CallbackServerContext *const context_;
    const std::string plugin_id_;
    const PluginClient::Type type_;
    const std::string peer_;
    const std::string ip_;
    const std::chrono::milliseconds stall_limit_;
    const Ended ended_;

    std::mutex lock_;
    std::condition_variable wakeup_;  // a write ended
    bool connected_ = true;
    bool peer_gone_ = false;
    // A write (or the first, the headers) is under way: nothing else may be
    // started, and the call is not finished until it ends.
    bool writing_ = true;
    bool finished_ = false;  // Finish called: the call may end any moment
    std::chrono::steady_clock::time_point write_started_;
    PluginCmd writing_cmd_;  // gRPC reads it until the write is done
    std::deque<PluginCmd> queue_;
    size_t queued_bytes_ = 0;
    std::atomic<bool> handed_over_{false};
    // Itself, until the call is over.
    std::shared_ptr<plugin_client> keep_alive_;
};

}  // namespace kest::scsiplugin
