/*
 * Calls `round` on its own thread once per period until Stop, or until a round returns false. The
 * lock is released while a round runs, so Stop is not held up.
 */
#include "kest/scsiplugin/periodic.h"

namespace kest::scsiplugin {

Periodic::Periodic(std::chrono::milliseconds period, std::function<bool()> round)
    : period_(period), round_(std::move(round)) {
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> guard(lock_);
        while (!wakeup_.wait_for(guard, period_, [this] { return stopping_; })) {
            guard.unlock();
            bool again = round_();
            guard.lock();
            if (!again) return;
        }
    });
}

Periodic::~Periodic() {
    Stop();
    thread_.join();
}

void Periodic::Stop() {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    wakeup_.notify_all();
}

}  // namespace kest::scsiplugin
