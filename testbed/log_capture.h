// The captured syslog of a testbed: the socket at the root's /dev/log and
// the formatting of each message into one line of the log file.
#pragma once

#include <stdexcept>
#include <string>

namespace kest::testbed {

struct LogCaptureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A non-blocking datagram socket bound at `path`, writable by everyone.
int BindLogSocket(const std::string &path);

// "<level> <facility>.<level name> <text>\n": the header's priority and time
// stamp taken off; a message without a valid priority counts as user.notice
// and keeps its text whole.
std::string FormatLogLine(std::string msg);

// Moves every waiting message from the socket to the log file.
void DrainLog(int sock, int log_fd);

}  // namespace kest::testbed
