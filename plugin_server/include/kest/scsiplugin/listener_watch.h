// Whether the server's listeners still take connections. gRPC gives up on
// a listener for good when accepting fails for want of descriptors; the
// process then lives on but answers nobody, and its unit never restarts it.
// The watch connects to each listener now and then, as a client would, and
// reports the one that stopped answering.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kest::scsiplugin {

// Connects to `address` ("127.0.0.1:PORT" or "unix:PATH"), says the HTTP/2
// client preface and waits for the server's first frame. False when any of
// it fails or takes longer than `timeout`.
bool ListenerAnswers(const std::string &address, std::chrono::milliseconds timeout);

class ListenerWatch {
public:
    // Probes every address each `period`; after `misses` probes in a row an
    // address has not answered, calls `failed` with it once and stops.
    // `tick`, when given, runs first in every period.
    ListenerWatch(std::vector<std::string> addresses, std::chrono::milliseconds period, int misses,
                  std::function<void(const std::string &)> failed, std::function<void()> tick = nullptr);
    // Stops and joins the watch (not from within `failed`).
    ~ListenerWatch();
    void Stop();

private:
    void Run();

    const std::vector<std::string> addresses_;
    const std::chrono::milliseconds period_;
    const int misses_;
    const std::function<void(const std::string &)> failed_;
    const std::function<void()> tick_;
    std::mutex lock_;
    std::condition_variable wakeup_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kest::scsiplugin
