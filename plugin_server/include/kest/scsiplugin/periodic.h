// A task run on a thread of its own every period, until it returns false
// or Stop() is called. One wakeup a period, whatever the load.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kest::scsiplugin {

class Periodic {
public:
    Periodic(std::chrono::milliseconds period, std::function<bool()> round);
    // Stops and joins (not from within `round`).
    ~Periodic();
    // Safe from any thread, `round` included; the round under way finishes.
    void Stop();

private:
    const std::chrono::milliseconds period_;
    const std::function<bool()> round_;
    std::mutex lock_;
    std::condition_variable wakeup_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kest::scsiplugin
