#include "kest/scsiplugin/local_socket.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kest::scsiplugin {

namespace {

constexpr const char kUnixScheme[] = "unix://";

std::string Reason(const std::string &path, const std::string &what) { return path + " " + what; }

}  // namespace

std::string SocketPath(const std::string &address) {
    if (address.rfind(kUnixScheme, 0) != 0) return "";
    return address.substr(sizeof kUnixScheme - 1);
}

std::string SocketFolder(const std::string &address) {
    std::string path = SocketPath(address);
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    // "/tmp/iscsi/plugin_server.sock" gives "/tmp/iscsi"; "/s.sock" gives "/".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string UntrustedFolder(const std::string &folder) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) {
        return errno == ENOENT ? "" : Reason(folder, std::string("cannot be examined: ") + strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) return Reason(folder, "is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return Reason(folder, "is not a directory");
    if (st.st_uid != 0) return Reason(folder, "is owned by uid " + std::to_string(st.st_uid) + ", not root");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return Reason(folder, "is writable by others than root");
    return "";
}

std::string UntrustedSocket(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? "" : Reason(path, std::string("cannot be examined: ") + strerror(errno));
    }
    if (!S_ISSOCK(st.st_mode)) return Reason(path, "is not a socket");
    if (st.st_uid != 0) return Reason(path, "is owned by uid " + std::to_string(st.st_uid) + ", not root");
    return "";
}

}  // namespace kest::scsiplugin
