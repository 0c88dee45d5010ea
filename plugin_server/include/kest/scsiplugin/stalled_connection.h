// The last resort against a peer that takes nothing: its TCP connection.
#pragma once

#include <chrono>
#include <string>

namespace kest::scsiplugin {

// Finds this process's TCP socket to the IPv4 peer "ipv4:ADDR:PORT" and
// shuts it down when, over `probe`, it had data waiting to go out and the
// peer acknowledged next to none of it (less than 64 KiB). True when it was
// cut (a probe of zero: data waiting is enough). Any other peer string, no
// such socket, or a connection that moves:
// nothing is done.
bool CutIfStalled(const std::string &peer, std::chrono::milliseconds probe);

}  // namespace kest::scsiplugin
