// A write the peer takes nothing of cannot be cancelled inside gRPC: the
// transport finishes its socket write before it closes the connection, and
// the kernel only gives up after the TCP user timeout. Shutting the socket
// down ends the write at once, and gRPC then closes the connection itself
// (shutdown(2) keeps the descriptor, so gRPC's own close stays the only one).
#include "kest/scsiplugin/stalled_connection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kest::scsiplugin {

namespace {

struct Ipv4Address {
    in_addr address{};
    int port = 0;
    bool operator==(const Ipv4Address &o) const { return address.s_addr == o.address.s_addr && port == o.port; }
};

// The IPv4 peer of a connected socket, also when it is mapped into IPv6.
bool PeerOf(int fd, Ipv4Address *peer) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&name), &length) != 0) return false;
    if (name.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&name);
        peer->address = v4->sin_addr;
        peer->port = ntohs(v4->sin_port);
        return true;
    }
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&name);
    if (name.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return false;
    memcpy(&peer->address.s_addr, &v6->sin6_addr.s6_addr[12], 4);
    peer->port = ntohs(v6->sin6_port);
    return true;
}

int FindSocket(const Ipv4Address &wanted) {
    DIR *fds = opendir("/proc/self/fd");
    if (!fds) return -1;
    int found = -1;
    while (dirent *entry = readdir(fds)) {
        char *end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || end == entry->d_name || fd == dirfd(fds)) continue;
        Ipv4Address peer;
        if (PeerOf(static_cast<int>(fd), &peer) && peer == wanted) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(fds);
    return found;
}

// Bytes waiting to go out and bytes the peer has acknowledged so far.
bool Progress(int fd, int *unsent, unsigned long long *acked) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (ioctl(fd, SIOCOUTQ, unsent) != 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return false;
    *acked = info.tcpi_bytes_acked;
    return true;
}

}  // namespace

bool CutIfStalled(const std::string &peer, std::chrono::milliseconds probe) {
    char text[64];
    Ipv4Address wanted;
    if (sscanf(peer.c_str(), "ipv4:%63[^:]:%d", text, &wanted.port) != 2 ||
        inet_pton(AF_INET, text, &wanted.address) != 1)
        return false;
    int fd = FindSocket(wanted);
    int unsent = 0;
    unsigned long long acked_before = 0, acked_after = 0;
    if (fd < 0 || !Progress(fd, &unsent, &acked_before) || unsent == 0) return false;
    std::this_thread::sleep_for(probe);
    // The descriptor may have been closed and reused meanwhile: it must
    // still be the same peer's.
    Ipv4Address again;
    if (!PeerOf(fd, &again) || !(again == wanted) || !Progress(fd, &unsent, &acked_after)) return false;
    // A stopped peer's kernel still takes a trickle as it compacts its
    // buffers; a connection that moves takes far more than this.
    const unsigned long long least_progress = 64 * 1024;
    if (unsent == 0 || acked_after - acked_before >= least_progress) return false;
    return shutdown(fd, SHUT_RDWR) == 0;
}

}  // namespace kest::scsiplugin
