#include "server_address.h"

#include <gtest/gtest.h>

#include <string>

#include "build_config.h"

namespace {

// One accepted URL with what it must give: host as kept (brackets included), port, path, TLS flag
// and the bare_host result.
struct Good {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string path;
    bool tls;
    std::string bare;
};

// One rejected URL and the whole error text it must give.
struct Bad {
    std::string url;
    std::string error;
};

}  // namespace

TEST(ServerAddress, ParsesUrls) {
    // These rows show the defaults and what is accepted: 443 for wss and 80 for ws when no port is
    // given, "/" when there is no path, a leading '+' or leading zeros, and port 0 and 65535 at
    // the ends of the range.
    const Good cases[] = {
        {"ws://example:8080", "example", 8080, "/", false, "example"},
        {"wss://h", "h", 443, "/", true, "h"},
        {"ws://h", "h", 80, "/", false, "h"},
        {"wss://h/", "h", 443, "/", true, "h"},
        {"ws://h:+81/x/y?z", "h", 81, "/x/y?z", false, "h"},
        {"wss://h:0", "h", 0, "/", true, "h"},
        {"wss://h:65535/ws", "h", 65535, "/ws", true, "h"},
        {"wss://h:00080/ws", "h", 80, "/ws", true, "h"},
        {"wss://127.0.0.1:21118/ws", "127.0.0.1", 21118, "/ws", true, "127.0.0.1"},
        // the first '/' ends the authority, so colons further on are path
        {"wss://h/a:b", "h", 443, "/a:b", true, "h"},
        {"ws://h:1/a//b?q=1#f", "h", 1, "/a//b?q=1#f", false, "h"},
        // without brackets the last colon separates the port
        {"wss://a:b:80/ws", "a:b", 80, "/ws", true, "a:b"},
        // IPv6 literals: only a colon right after ']' starts a port
        {"wss://[::1]:8443/ws", "[::1]", 8443, "/ws", true, "::1"},
        {"ws://[::1]/ws", "[::1]", 80, "/ws", false, "::1"},
        {"wss://[::1]", "[::1]", 443, "/", true, "::1"},
        {"wss://[::1]:+9", "[::1]", 9, "/", true, "::1"},
        {"ws://[2001:db8::7]:0/", "[2001:db8::7]", 0, "/", false, "2001:db8::7"},
        {"ws://[fe80::1%eth0]:81/", "[fe80::1%eth0]", 81, "/", false, "fe80::1%eth0"},
        {"ws://[::1]:8080/a/b?c=[d]:9", "[::1]", 8080, "/a/b?c=[d]:9", false, "::1"},
        {"wss://[::1]/x:9", "[::1]", 443, "/x:9", true, "::1"},
    };
    for (const auto& c : cases) {
        auto a = parse_server_address(c.url);
        // The error text is streamed so that a failing row shows why it was rejected.
        ASSERT_TRUE(a) << c.url << ": " << a.error();
        EXPECT_EQ(a->host, c.host) << c.url;
        EXPECT_EQ(a->port, c.port) << c.url;
        EXPECT_EQ(a->path, c.path) << c.url;
        EXPECT_EQ(a->tls, c.tls) << c.url;
        EXPECT_EQ(a->bare_host(), c.bare) << c.url;
    }
}

TEST(ServerAddress, RejectsWithExactTexts) {
    const std::string scheme = "o endereço deve começar com ws:// ou wss://: ";
    // Port errors carry only the text after the port colon, which may be empty or hold trailing
    // brackets such as "]:80". Host errors carry the whole URL. A port past 64 bits, like
    // 18446744073709551617, is rejected rather than wrapped.
    const Bad cases[] = {
        {"ftp://h/ws", scheme + "ftp://h/ws"},
        {"WSS://h", scheme + "WSS://h"},
        {"https://h", scheme + "https://h"},
        {"wss:/h", scheme + "wss:/h"},
        {" wss://h", scheme + " wss://h"},
        {"", scheme},
        {"wss://h:", "porta inválida: "},
        {"wss://h:/ws", "porta inválida: "},
        {"wss://h:65536", "porta inválida: 65536"},
        {"wss://h:-1", "porta inválida: -1"},
        {"wss://h:8a", "porta inválida: 8a"},
        {"wss://h:+", "porta inválida: +"},
        {"wss://h:-", "porta inválida: -"},
        {"wss://h:++1", "porta inválida: ++1"},
        {"wss://h: 80", "porta inválida:  80"},
        {"wss://h:18446744073709551617/ws", "porta inválida: 18446744073709551617"},
        {"wss://:443/ws", "endereço sem host: wss://:443/ws"},
        {"wss:///ws", "endereço sem host: wss:///ws"},
        {"wss://", "endereço sem host: wss://"},
        {"ws://", "endereço sem host: ws://"},
        {"ws://:", "porta inválida: "},  // the port is read before the host is checked
        {"wss://:abc/ws", "porta inválida: abc"},
        // IPv6 literals
        {"wss://[::1]:", "porta inválida: "},
        {"wss://[::1]:x/ws", "porta inválida: x"},
        {"wss://[::1]:65536", "porta inválida: 65536"},
        {"wss://[::1]x", "porta inválida: x"},
        {"wss://[::1]x:80/ws", "porta inválida: x:80"},
        {"wss://[::1]]:80", "porta inválida: ]:80"},
        {"wss://[::1][::2]", "porta inválida: [::2]"},
        {"wss://[]:80/ws", "endereço sem host: wss://[]:80/ws"},
        {"wss://[]", "endereço sem host: wss://[]"},
        {"wss://[::1/ws", "endereço sem host: wss://[::1/ws"},
        {"wss://[::1:8443", "endereço sem host: wss://[::1:8443"},
        {"wss://[", "endereço sem host: wss://["},
    };
    for (const auto& c : cases) {
        auto a = parse_server_address(c.url);
        ASSERT_FALSE(a) << c.url << " gave host " << a->host;
        EXPECT_EQ(a.error(), c.error) << c.url;
    }
}

// The brackets are removed only when the host both starts with '[' and ends with ']': "[]" becomes
// empty, while "[", "[a" and "a[b]" stay as they are.
TEST(ServerAddress, BareHostOnlyStripsAWholeBracketPair) {
    const std::pair<std::string, std::string> cases[] = {
        {"[::1]", "::1"}, {"name", "name"}, {"[", "["}, {"]", "]"}, {"[]", ""}, {"a[b]", "a[b]"}, {"[a", "[a"},
    };
    for (const auto& [host, bare] : cases) {
        // The host is set directly, so bare_host is checked apart from parsing.
        ServerAddress a;
        a.host = host;
        EXPECT_EQ(a.bare_host(), bare) << host;
    }
}

TEST(ServerAddress, DefaultUrlIsTheBuiltInRelay) {
    const std::string url = default_server_url();
    // The default URL is built from build::kDefaultServerHost with a fixed port and path; the
    // lines below require that it also passes the parser.
    EXPECT_EQ(url, "wss://" + std::string(build::kDefaultServerHost) + ":21118/ws");
    auto a = parse_server_address(url);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->host, build::kDefaultServerHost);
    EXPECT_EQ(a->port, 21118);
    EXPECT_EQ(a->path, "/ws");
    EXPECT_TRUE(a->tls);
}
