// One subscribed plugin: the open Subscribe call it is reached through.
//
// The call's context and writer belong to the Subscribe handler and are
// valid only until it returns; it returns only after the record is
// disconnected. Every use of them from another thread happens under the
// record's lock while it is still connected, so other threads (pushes,
// listing) may hold the record longer than the call.
//
// Pushes never write: they queue the command and the Subscribe handler's own
// thread writes it, so a plugin that does not read delays nobody but itself.
// The handler sleeps until there is something to write: whether its plugin
// has gone is asked from outside (check_gone), for every record at once.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "plugin_cmd.pb.h"

namespace kest::scsiplugin {

// The IPv4 address of a peer string "ipv4:ADDR:PORT", or "Unknown" for
// anything else (unix sockets, IPv6, malformed). Never reads or writes past
// its 64-byte buffer, whatever the peer string.
std::string ParsePeerAddress(const std::string &peer);

class plugin_client : public std::enable_shared_from_this<plugin_client> {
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

    plugin_client(grpc::ServerContext *context, const PluginClient *request, grpc::ServerWriter<PluginCmd> *writer,
                  std::chrono::milliseconds stall_limit = kStallLimit);

    const std::string &plugin_id() const { return plugin_id_; }
    PluginClient::Type type() const { return type_; }

    // The peer's address, read once: a call's peer does not change.
    const std::string &ip() const { return ip_; }
    bool connected();
    // True while connected and the call has been cancelled (client gone).
    bool cancelled();
    // Connected and not cancelled.
    bool live();
    // Disconnects the record when its call has been cancelled (the plugin
    // went away); true when it did.
    bool check_gone();

    // Queues the command for the plugin when the peer has an IPv4 address
    // and the record is still connected; logs either way. Never waits for
    // the peer. Past the queue's bounds the record is disconnected instead.
    void push_cmd(const PluginCmd &cmd);
    // Ends the subscription; a write in progress is cancelled (and its
    // connection cut if the peer takes nothing; at once when the server is
    // stopping).
    void disconnect(bool server_stopping = false);
    // Run by the Subscribe handler: writes queued commands in order until
    // the record is disconnected, the call ends or a write fails. Returns
    // with the record disconnected.
    void wait_disconnect();

private:
    // Under lock_.
    void disconnect_locked(bool server_stopping = false);
    void watch_cancelled_write(bool server_stopping);

    grpc::ServerContext *context_;
    grpc::ServerWriter<PluginCmd> *writer_;
    const std::string plugin_id_;
    const PluginClient::Type type_;
    const std::string peer_;  // read once: a cancelled call forgets it
    const std::string ip_;
    const std::chrono::milliseconds stall_limit_;
    std::mutex lock_;
    std::condition_variable wakeup_;
    bool connected_ = true;
    bool writing_ = false;
    std::chrono::steady_clock::time_point write_started_;
    std::deque<PluginCmd> queue_;
    size_t queued_bytes_ = 0;
};

}  // namespace kest::scsiplugin
