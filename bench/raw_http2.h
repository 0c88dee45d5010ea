// A hostile peer speaking bare HTTP/2 to the plugin server: streams the
// gRPC client library would never open (headers with no request, streams
// reset as soon as opened), in the thousands, on one connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kest::bench {

class RawHttp2Connection {
public:
    // Connects to 127.0.0.1:port and says the client preface. Frames the
    // server sends are read and dropped (its SETTINGS and PINGs acked), so
    // the server is never held up writing to us.
    explicit RawHttp2Connection(int port);
    ~RawHttp2Connection();
    bool ok() const { return fd_ >= 0; }

    // Opens the next stream to `method` (e.g. "Subscribe"). With `request`
    // the serialized request follows and the stream is half-closed, as a
    // real call; without, only the headers go.
    void Open(const std::string &method, const std::string *request = nullptr);
    // Opens a stream (with `request`, when given) and resets it (CANCEL)
    // at once.
    void OpenAndReset(const std::string &method, const std::string *request = nullptr);
    // Sends what the calls above batched.
    void Flush();
    // Closes the connection.
    void Close();

private:
    void Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string &payload);
    void ReadAll();

    int fd_ = -1;
    std::mutex send_lock_;  // the writer and the reader's acks
    uint32_t next_stream_ = 1;
    std::string pending_;  // frames batched until Flush
    std::thread reader_;
};

// A PluginClient request with this plugin id, as the wire carries it.
std::string SubscribeRequest(const std::string &plugin_id);

}  // namespace kest::bench
