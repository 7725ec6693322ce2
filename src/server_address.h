#pragma once
// The relay endpoint, parsed from a ws:// or wss:// URL.
#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

struct ServerAddress {
    std::string host;  // as written in the URL: a name, an IPv4 literal or "[v6]"
    std::string path;  // begins with "/"
    std::uint16_t port = 0;
    bool tls = false;

    // Host for name resolution and the TLS server name: without IPv6 brackets
    // (and without a "%zone" suffix inside them kept as written).
    std::string bare_host() const;
};

// Error texts are the ones printed before exiting with code 2.
Result<ServerAddress> parse_server_address(std::string_view url);

// wss://{default host}:21118/ws
std::string default_server_url();
