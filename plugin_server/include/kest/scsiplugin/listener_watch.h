// Whether the server's listeners still take connections. gRPC gives up on
// a listener for good when accepting fails for want of descriptors; the
// process then lives on but answers nobody, and its unit never restarts it.
// The watch connects to each listener now and then, as a client would, and
// reports the one that stopped answering.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kest::scsiplugin {

// Connects to `address` ("127.0.0.1:PORT" or "unix:PATH"), says the HTTP/2
// client preface and waits for the server's first frame. False when any of
// it fails or takes longer than `timeout`.
bool ListenerAnswers(const std::string &address, std::chrono::milliseconds timeout);

class ListenerWatch {
public:
    ListenerWatch(std::vector<std::string> addresses, int misses) : addresses_(std::move(addresses)),
                                                                     missed_(addresses_.size(), 0), misses_(misses) {}
    // Probes every address once; returns the first that has now missed
    // `misses` probes in a row, or "".
    std::string Probe(std::chrono::milliseconds timeout);

private:
    const std::vector<std::string> addresses_;
    std::vector<int> missed_;
    const int misses_;
};

}  // namespace kest::scsiplugin
