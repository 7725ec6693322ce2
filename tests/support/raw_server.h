#pragma once
// A loopback TCP server that runs a scripted handler on each accepted
// connection, for servers that misbehave on purpose.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "bytes.h"
#include "fd.h"

namespace testing_support {

class RawServer {
public:
    using Handler = std::function<void(int fd)>;
    // Serves up to max_connections, each with a 5 s receive time-out.
    explicit RawServer(Handler handler, int max_connections = 1);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/ws") const;

private:
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// Reads until CR LF CR LF (or 5 s / EOF); returns the head with its terminator.
std::string read_head(int fd);
void send_text(int fd, std::string_view s);
void send_bytes(int fd, const Bytes& b);
// One unmasked server frame.
Bytes server_frame(std::uint8_t first_byte, const Bytes& payload, bool masked = false);
Bytes to_bytes(std::string_view s);
// Everything the peer sends until it closes (bounded by the receive time-out).
Bytes read_all(int fd);
// Decodes the client frames in `wire` (masked), returning (opcode, payload).
std::vector<std::pair<std::uint8_t, Bytes>> client_frames(const Bytes& wire);

inline constexpr const char* kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: x\r\n\r\n";

}  // namespace testing_support
