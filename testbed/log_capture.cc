// The testbed's /dev/log: a datagram socket whose messages become one line
// each in the captured log file.
#include "log_capture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kest::testbed {

namespace {

std::string Errno(const std::string &what) { return what + ": " + strerror(errno); }

}  // namespace

int BindLogSocket(const std::string &path) {
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) throw LogCaptureError(Errno("socket"));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) throw LogCaptureError("log socket path too long: " + path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) throw LogCaptureError(Errno("cannot bind " + path));
    if (chmod(path.c_str(), 0666) != 0) throw LogCaptureError(Errno("cannot open " + path + " to everyone"));
    int size = 1 << 20;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) throw LogCaptureError(Errno("cannot size the log socket"));
    return s;
}

namespace {

const char *const kFacilities[] = {"kern",   "user",   "mail",   "daemon", "auth",   "syslog", "lpr",    "news",
                                   "uucp",   "cron",   "authpriv", "ftp",  "ntp",    "security", "console", "cron2",
                                   "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"};
const char *const kLevels[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

}  // namespace

// One line a message: "<level> <facility>.<level name> <tag and text>",
// with the syslog header's priority and time stamp taken off.
std::string FormatLogLine(std::string msg) {
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\0')) msg.pop_back();
    int pri = 13;  // user.notice, what syslog assumes without a header
    if (msg.size() > 2 && msg[0] == '<') {
        // Only "<0>".."<191>" is a header; anything else stays in the text.
        size_t close = msg.find('>');
        if (close != std::string::npos && close > 1 && close < 5) {
            std::string digits = msg.substr(1, close - 1);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                std::stoi(digits) <= 191) {
                pri = std::stoi(digits);
                msg.erase(0, close + 1);
            }
        }
    }
    if (msg.size() > 16 && msg[3] == ' ' && msg[6] == ' ' && msg[9] == ':' && msg[12] == ':' && msg[15] == ' ')
        msg.erase(0, 16);
    for (char &c : msg)
        if (c == '\n') c = ' ';
    int fac = pri >> 3;
    int level = pri & 7;
    return std::to_string(level) + " " + kFacilities[fac] + "." + kLevels[level] + " " + msg + "\n";
}

// A lost line would let a test's absence check pass: say so on stderr.
void WriteAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            fprintf(stderr, "kest-testbed: log line lost: %s\n", w < 0 ? strerror(errno) : "short write");
            return;
        }
        done += static_cast<size_t>(w);
    }
}

void DrainLog(int sock, int log_fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) fprintf(stderr, "kest-testbed: log socket: %s\n", strerror(errno));
        if (n <= 0) return;
        WriteAll(log_fd, FormatLogLine(std::string(buf, static_cast<size_t>(n))));
    }
}

}  // namespace kest::testbed
