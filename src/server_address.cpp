/*
 * Parses a relay URL into host, port, path and TLS flag. The scheme sets TLS and a default port
 * (443 or 80), and the text before the first '/' is the authority. A port found there replaces the
 * default, and the host keeps any IPv6 brackets, which bare_host strips.
 */
#include "server_address.h"

#include <fmt/format.h>

#include "build_config.h"
#include "json.h"

std::string ServerAddress::bare_host() const {
    // Only a host that both starts with '[' and ends with ']' loses them: "[::1]" gives "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

namespace {

Result<std::uint16_t> parse_port(std::string_view text) {
    const auto n = json::parse_unsigned(text);
    // A failed parse and a value over 65535 give the same error; "70000" is refused.
    if (!n || *n > 65535) return fail(fmt::format("porta inválida: {}", text));
    return static_cast<std::uint16_t>(*n);
}

}  // namespace

Result<ServerAddress> parse_server_address(std::string_view url) {
    ServerAddress a;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        a.tls = true;
        a.port = 443;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        a.port = 80;
        rest = url.substr(5);
    } else {
        return fail(fmt::format("o endereço deve começar com ws:// ou wss://: {}", url));
    }

    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    a.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));

    std::string_view host = authority;
    if (authority.starts_with('[')) {
        // An IPv6 literal is full of colons; only one right after ']' starts a port.
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail(fmt::format("endereço sem host: {}", url));
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(fmt::format("porta inválida: {}", after));
            auto port = parse_port(after.substr(1));
            if (!port) return std::unexpected(port.error());
            a.port = *port;
        }
        if (host.size() == 2) return fail(fmt::format("endereço sem host: {}", url));  // "[]"
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        auto port = parse_port(authority.substr(colon + 1));
        if (!port) return std::unexpected(port.error());
        a.port = *port;
    }
    if (host.empty()) return fail(fmt::format("endereço sem host: {}", url));
    a.host = std::string(host);
    return a;
}

std::string default_server_url() { return fmt::format("wss://{}:21118/ws", build::kDefaultServerHost); }
