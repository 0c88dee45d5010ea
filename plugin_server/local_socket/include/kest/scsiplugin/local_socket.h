// Trust checks for the local socket that root's tools and lunhub meet at.
// The folder sits in /tmp, where any user may create it first: a server or
// a tool running as root must not use a folder or a socket that someone
// else controls, or a link to one.
#pragma once

#include <string>

namespace kest::scsiplugin {

// The folder and the socket path of a "unix://" address ("" and "" for
// any other address).
std::string SocketFolder(const std::string &address);
std::string SocketPath(const std::string &address);

// "" when `folder` is fit to hold root's socket: a directory (not a link
// to one) owned by root and writable by nobody else. Otherwise the reason,
// naming the folder. A missing folder is "": binding or connecting there
// fails on its own.
std::string UntrustedFolder(const std::string &folder);

// "" when `path` is a socket owned by root (or absent); otherwise the
// reason, naming the path.
std::string UntrustedSocket(const std::string &path);

}  // namespace kest::scsiplugin
