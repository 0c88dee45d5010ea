#include "kest/scsiplugin/plugin_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kest/scsiplugin/log.h"

namespace kest::scsiplugin {

std::string ParsePeerAddress(const std::string &peer) {
    char address[64];
    int port = 0;
    // The width keeps the address inside its buffer.
    if (sscanf(peer.c_str(), "ipv4:%63[^:]:%d", address, &port) == 2) return address;
    return "Unknown";
}

namespace {

// The IPv4 peer of a connected TCP socket, also when it is mapped into IPv6.
bool Ipv4Peer(int fd, in_addr *address, in_port_t *port) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return false;
    if (peer.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&peer);
        *address = v4->sin_addr;
        *port = v4->sin_port;
        return true;
    }
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&peer);
    if (peer.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return false;
    memcpy(&address->s_addr, &v6->sin6_addr.s6_addr[12], 4);
    *port = v6->sin6_port;
    return true;
}

}  // namespace

// A write the peer takes nothing of cannot be cancelled inside gRPC: the
// transport finishes its socket write before it closes, and the kernel only
// gives up after the TCP user timeout. Shutting the socket down ends the
// write at once; gRPC then closes the connection itself. Only a socket with
// this peer and data still waiting to go out is touched.
void CutStalledConnection(const std::string &peer) {
    char text[64];
    int port = 0;
    in_addr wanted{};
    if (sscanf(peer.c_str(), "ipv4:%63[^:]:%d", text, &port) != 2 || inet_pton(AF_INET, text, &wanted) != 1) return;
    DIR *fds = opendir("/proc/self/fd");
    if (!fds) return;
    while (dirent *entry = readdir(fds)) {
        char *end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || fd == dirfd(fds)) continue;
        struct stat st;
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        in_addr address{};
        in_port_t peer_port = 0;
        int unsent = 0;
        if (!Ipv4Peer(static_cast<int>(fd), &address, &peer_port) || address.s_addr != wanted.s_addr ||
            ntohs(peer_port) != port)
            continue;
        if (ioctl(static_cast<int>(fd), SIOCOUTQ, &unsent) == 0 && unsent > 0) {
            shutdown(static_cast<int>(fd), SHUT_RDWR);
        }
    }
    closedir(fds);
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

void plugin_client::disconnect() {
    std::lock_guard<std::mutex> guard(lock_);
    disconnect_locked();
}

void plugin_client::disconnect_locked() {
    if (!connected_) return;
    connected_ = false;
    queue_.clear();
    queued_bytes_ = 0;
    // The handler cannot return while we hold the lock, so the context is
    // still valid; a write the peer is not taking must end too.
    if (writing_) {
        context_->TryCancel();
        CutStalledConnection(peer_);
    }
    wakeup_.notify_all();
}

void plugin_client::wait_disconnect() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        // A timed wait: the sync API tells a handler nothing when its peer
        // goes, so it looks once in a while.
        wakeup_.wait_for(guard, kGoneCheck, [this] { return !connected_ || !queue_.empty(); });
        if (!connected_) return;
        if (context_->IsCancelled()) {
            disconnect_locked();
            return;
        }
        if (queue_.empty()) continue;
        PluginCmd cmd = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= cmd.ByteSizeLong();
        writing_ = true;
        write_started_ = std::chrono::steady_clock::now();
        guard.unlock();
        bool written = writer_->Write(cmd);
        guard.lock();
        writing_ = false;
        if (!written) {
            disconnect_locked();
            return;
        }
    }
}

}  // namespace kest::scsiplugin
