#pragma once
// A relay connection over a socket pair: the engine holds a real
// ws7::WsConnection, the test plays the relay on the other end.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"
#include "fd.h"
#include "net/ws7.h"

namespace testing_support {

class ConnPair {
public:
    ConnPair();
    ~ConnPair();
    ConnPair(const ConnPair&) = delete;
    ConnPair& operator=(const ConnPair&) = delete;

    std::shared_ptr<ws7::WsConnection> conn;

    // Server frames to the engine.
    void send_text(std::string_view text);
    void send_binary(const Bytes& message);
    // The relay hangs up.
    void close_peer();

    // Frames the engine sent since the last call, waiting up to `wait` until
    // at least `n` arrived. Each is (opcode, payload).
    std::vector<std::pair<std::uint8_t, Bytes>> frames(std::size_t n,
                                                       std::chrono::milliseconds wait = std::chrono::seconds(30));
    // Texts only (opcode 1), in order, waiting for n of them.
    std::vector<std::string> texts(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(30));
    // Everything queued on the connection so far, once its writer has sent it
    // (bounded), and whatever else arrives within a short pause.
    std::vector<std::pair<std::uint8_t, Bytes>> drain(std::chrono::milliseconds pause = std::chrono::milliseconds(100));

private:
    void pump(std::chrono::milliseconds wait);
    UniqueFd peer_;
    Bytes wire_;
    std::size_t taken_ = 0;
    std::vector<std::pair<std::uint8_t, Bytes>> pending_;  // decoded but not returned (non-text during texts())
};

}  // namespace testing_support
