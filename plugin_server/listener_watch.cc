/*
 * Checks that a listener still serves HTTP/2, and watches a set of listeners on a thread of its
 * own. A probe connects within a deadline, sends the client preface and an empty SETTINGS frame,
 * and passes only once the server has sent back a whole 9-byte frame header. The watch probes
 * every address once per period, counts misses in a row for each, and calls `failed` once a count
 * reaches the limit, which also ends the watch. Stop wakes the thread from its wait between
 * rounds, and the destructor joins it.
 */
#include "kest/scsiplugin/listener_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kest::scsiplugin {

namespace {

using Clock = std::chrono::steady_clock;

// The HTTP/2 client preface and an empty SETTINGS frame.
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
// The literal's closing NUL is left out; the NULs written inside it are sent, since sizeof covers
// the whole array.
constexpr size_t kPrefaceBytes = sizeof kPreface - 1;
// A frame header: what the server's SETTINGS starts with.
constexpr size_t kFrameHeaderBytes = 9;

// The time left is worked out again on each pass, so an EINTR never stretches the deadline. Events
// other than those asked for (POLLERR or POLLHUP alone) count as false.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) return (p.revents & events) != 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

int Connect(const std::string &address, Clock::time_point deadline) {
    sockaddr_storage name{};
    socklen_t length = 0;
    if (address.rfind("unix:", 0) == 0) {
        std::string path = address.substr(address.rfind("unix://", 0) == 0 ? 7 : 5);
        auto *un = reinterpret_cast<sockaddr_un *>(&name);
        // The path and its NUL must both fit in sun_path.
        if (path.size() >= sizeof un->sun_path) return -1;
        un->sun_family = AF_UNIX;
        memcpy(un->sun_path, path.c_str(), path.size() + 1);
        length = sizeof *un;
    } else {
        auto colon = address.rfind(':');
        if (colon == std::string::npos) return -1;
        auto *in = reinterpret_cast<sockaddr_in *>(&name);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(atoi(address.c_str() + colon + 1)));
        if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &in->sin_addr) != 1) return -1;
        length = sizeof *in;
    }
    int fd = socket(name.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&name), length) != 0) {
        int error = 0;
        socklen_t size = sizeof error;
        // A non-blocking connect is done only once the socket turns writable and SO_ERROR reads 0.
        if (errno != EINPROGRESS || !WaitFor(fd, POLLOUT, deadline) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

}  // namespace

bool ListenerAnswers(const std::string &address, std::chrono::milliseconds timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    int fd = Connect(address, deadline);
    if (fd < 0) return false;
    // MSG_NOSIGNAL: a peer that closed gives an error here, not a SIGPIPE. A partial send counts
    // as no answer.
    bool answered = send(fd, kPreface, kPrefaceBytes, MSG_NOSIGNAL) == static_cast<ssize_t>(kPrefaceBytes);
    size_t got = 0;
    char frame[kFrameHeaderBytes];
    while (answered && got < kFrameHeaderBytes) {
        answered = WaitFor(fd, POLLIN, deadline);
        ssize_t n = answered ? recv(fd, frame + got, sizeof frame - got, 0) : -1;
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR))) {
            answered = false;
        }
    }
    close(fd);
    return answered;
}

ListenerWatch::ListenerWatch(std::vector<std::string> addresses, std::chrono::milliseconds period, int misses,
                             std::function<void(const std::string &)> failed, std::function<void()> tick)
    : addresses_(std::move(addresses)),
      period_(period),
      misses_(misses),
      failed_(std::move(failed)),
      tick_(std::move(tick)) {
    // Started last, once every member Run reads is set.
    thread_ = std::thread([this] { Run(); });
}

ListenerWatch::~ListenerWatch() {
    Stop();
    if (thread_.joinable()) thread_.join();
}

void ListenerWatch::Stop() {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    wakeup_.notify_all();
}

void ListenerWatch::Run() {
    std::vector<int> missed(addresses_.size(), 0);
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        // True only when Stop was called.
        if (wakeup_.wait_for(guard, period_, [this] { return stopping_; })) return;
        // Probes run without the lock, so Stop never waits behind one.
        guard.unlock();
        if (tick_) tick_();
        for (size_t i = 0; i < addresses_.size(); ++i) {
            // Each probe gets half a period. With 5 s and 3 misses, three failed rounds in a row,
            // about 15 s, report the address; one answer resets its count.
            missed[i] = ListenerAnswers(addresses_[i], period_ / 2) ? 0 : missed[i] + 1;
            if (missed[i] >= misses_) {
                failed_(addresses_[i]);
                return;
            }
        }
        guard.lock();
    }
}

}  // namespace kest::scsiplugin
