#pragma once
// The certificate pin and time-outs of one relay connection's set-up; tests
// pass their own.
#include <chrono>
#include <string_view>

#include "build_config.h"
#include "timeouts.h"

namespace ws7 {

struct ConnectOptions {
    std::string_view expected_pin = build::kCertPin;  // tests pin their own certificate
    std::chrono::milliseconds connect_timeout = timeouts::kTcpConnect;
    std::chrono::milliseconds handshake_recv_timeout = timeouts::kHandshakeRecv;
    std::chrono::milliseconds send_timeout = timeouts::kSend;
    std::chrono::milliseconds session_recv_timeout = timeouts::kSessionRecv;
};

}  // namespace ws7
