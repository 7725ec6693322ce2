/*
 * Tests ws7::connect against local test servers. They cover the exact upgrade request, turning the
 * hello message into a label, refused answers and their error texts, a 16 KiB response head,
 * time-outs, falling back to another address, a round trip after setup, and TLS servers that end
 * with close_notify. RawServer runs a handler for each accepted socket; against() wraps the common
 * case of reading the request head, sending a fixed answer in one write, then holding the socket
 * until the client closes. tcp_queues reads /proc/net/tcp so a server can wait until the client
 * has read every byte.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "eventually.h"
#include "net/ws7.h"
#include "raw_server.h"
#include "sockets.h"
#include "tls_server.h"

using namespace testing_support;

namespace {

// The trailing false selects plain TCP; the TLS test passes true together with an expected pin.
ServerAddress local(std::uint16_t port, std::string host = "127.0.0.1") {
    return ServerAddress{std::move(host), "/ws", port, false};
}

// Time-outs no answer of a test server comes near, even on a loaded machine.
ws7::ConnectOptions patient() {
    ws7::ConnectOptions o;
    o.connect_timeout = std::chrono::seconds(30);
    o.handshake_recv_timeout = std::chrono::seconds(30);
    o.session_recv_timeout = std::chrono::seconds(30);
    return o;
}

// Returns the frame bytes as a std::string so they can be appended after an HTTP answer.
std::string hello_frame_text(const std::string& json) {
    Bytes f = server_frame(0x81, to_bytes(json));
    return std::string(f.begin(), f.end());
}

// Answers the upgrade with `answer` (sent in one segment) and keeps the socket
// open until the client is done.
Result<ws7::Connected> against(const std::string& answer, std::string* request = nullptr,
                               const ws7::ConnectOptions& options = patient()) {
    // seen is written on the server thread and read on the test thread, so both accesses take mu.
    std::mutex mu;
    std::string seen;
    RawServer server([&](int fd) {
        std::string head = read_head(fd);
        {
            std::lock_guard lk(mu);
            seen = head;
        }
        send_text(fd, answer);
        read_all(fd);
    });
    auto r = ws7::connect(local(server.port()), options);
    // The connection is closed before the request is copied out, which lets the server handler's
    // read_all finish.
    if (r) ws7::close(*r->conn);
    if (request) {
        std::lock_guard lk(mu);
        *request = seen;
    }
    return r;
}

// The queues of a loopback connection's row in /proc/net/tcp: bytes not yet
// acknowledged and bytes not yet read by the program, for the socket whose
// local and remote ends are given.
std::optional<std::pair<unsigned long, unsigned long>> tcp_queues(const sockaddr_in& self, const sockaddr_in& peer) {
    // Formats an endpoint as /proc/net/tcp shows it: the raw s_addr word and the port in host
    // order, both as uppercase hex.
    const auto end = [](const sockaddr_in& a) { return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port)); };
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // Skips the header row.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues;
        row >> slot >> local >> remote >> state >> queues;
        const auto colon = queues.find(':');
        if (local != end(self) || remote != end(peer) || colon == std::string::npos) continue;
        // The queue column is "tx:rx" in hex: bytes sent but not yet acknowledged, then bytes
        // received but not yet read.
        return std::pair{std::stoul(queues.substr(0, colon), nullptr, 16), std::stoul(queues.substr(colon + 1), nullptr, 16)};
    }
    return std::nullopt;
}

// Waits (bounded) until the client has read everything the server sent on `fd`.
bool client_read_everything(int fd) {
    sockaddr_in self{}, peer{};
    socklen_t n = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) != 0) return false;
    n = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) return false;
    return eventually(
        [&] {
            // The server's row must have nothing unacknowledged, and the client's row nothing
            // unread. Polled every 5 ms up to kEventuallyLimit.
            const auto sent = tcp_queues(self, peer), received = tcp_queues(peer, self);
            return sent && received && sent->first == 0 && received->second == 0;
        },
        kEventuallyLimit, std::chrono::milliseconds(5));
}

// ---- over TLS, a server that ends with close_notify ----

// Reads from the TLS stream until `until` has arrived (bounded by the socket's time-out).
bool tls_read_until(SSL* ssl, std::string& got, std::string_view until) {
    std::array<char, 4096> buf;
    // Capped at 1000 reads; a failed read returns false at once.
    for (int i = 0; i < 1000 && got.find(until) == std::string::npos; ++i) {
        std::size_t n = 0;
        if (SSL_read_ex(ssl, buf.data(), buf.size(), &n) != 1) return false;
        got.append(buf.data(), n);
    }
    return got.find(until) != std::string::npos;
}

// The last bytes and the close notice leave held back together, so that the
// client reads them in one piece.
void last_words_and_close(SSL* ssl, int fd, const Bytes& last) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    std::size_t n = 0;
    SSL_write_ex(ssl, last.data(), last.size(), &n);
    SSL_shutdown(ssl);
    on = 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    ::shutdown(fd, SHUT_WR);
}

// The 101 answer followed by a hello text frame, as one buffer.
Bytes switching_and_hello() {
    Bytes b = to_bytes(kSwitching);
    const Bytes hello = server_frame(0x81, to_bytes(R"({"type":"hello","server":"T","version":"1"})"));
    b.insert(b.end(), hello.begin(), hello.end());
    return b;
}

test_tls::TlsServerOptions tls_versions(int version) {
    test_tls::TlsServerOptions o;
    // Pins both bounds so the server speaks exactly one TLS version.
    o.min_version = o.max_version = version;
    o.io_timeout = std::chrono::milliseconds(30000);
    return o;
}

}  // namespace

TEST(Ws7Connect, UpgradeRequestIsExact) {
    std::string request;
    auto r = against(std::string(kSwitching) + hello_frame_text(R"({"type":"hello"})"), &request);
    ASSERT_TRUE(r) << r.error();
    const std::string prefix = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:";
    ASSERT_EQ(request.rfind(prefix, 0), 0u) << request;
    const auto key_at = request.find("Sec-WebSocket-Key: ");
    ASSERT_NE(key_at, std::string::npos);
    // 19 is the length of "Sec-WebSocket-Key: ". The key must be 24 characters ending in "==", the
    // base64 form of 16 bytes.
    const std::string key = request.substr(key_at + 19, request.find("\r\n", key_at) - key_at - 19);
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    std::string expect_tail = "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: Palvero-Remote/0.1\r\n\r\n";
    EXPECT_NE(request.find(expect_tail), std::string::npos) << request;
}

// A build appears in the label only when it is a string. A non-string server name falls back to
// "servidor" followed by the version, or "?" when there is no version.
TEST(Ws7Connect, HelloLabels) {
    struct Case {
        const char* hello;
        const char* label;
    } cases[] = {
        {R"({"type":"hello","server":"R1","version":"2.0","build":"7"})", "R1 2.0 (build 7)"},
        {R"({"type":"hello","server":"R1","version":"2.0","build":7})", "R1 2.0"},
        {R"({"type":"hello"})", "servidor ?"},
        {R"({"server":1,"type":"hello","version":"3"})", "servidor 3"},
    };
    for (const auto& c : cases) {
        // Head and hello in one segment: the hello must stay buffered for the reader.
        auto r = against(std::string(kSwitching) + hello_frame_text(c.hello));
        ASSERT_TRUE(r) << c.hello << ": " << r.error();
        EXPECT_EQ(r->label, c.label);
    }
}

// A blank status line shows as an empty code. A 1000-character invalid message is quoted cut to
// 300 characters plus a marker. A 16,385-byte head with no terminator is refused.
TEST(Ws7Connect, RefusedAnswers) {
    const std::string big(1000, 'x');
    struct Case {
        std::string answer;
        std::string error;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "o servidor respondeu HTTP 200 em vez de 101"},
        {"\r\n\r\n", "o servidor respondeu HTTP  em vez de 101"},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n" + hello_frame_text(R"({"type":"welcome"})"),
         R"(o servidor não enviou hello: {"type":"welcome"})"},
        {std::string(kSwitching) + hello_frame_text("not json"), "mensagem inválida do servidor: not json"},
        {std::string(kSwitching) + hello_frame_text(big),
         "mensagem inválida do servidor: " + std::string(300, 'x') + "\xE2\x80\xA6"},
        {std::string(kSwitching) + [] {
             Bytes f = server_frame(0x82, Bytes{1, 2, 3});
             return std::string(f.begin(), f.end());
         }(),
         "o servidor enviou dados binários inesperados"},
        {std::string(16385, 'h'), "resposta inválida do servidor"},
    };
    for (const auto& c : cases) {
        auto r = against(c.answer);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

// The 20-byte status and header start are padded to exactly 16,384 bytes. The server waits until
// the client has read all of them before sending the terminator, so the client must read once more
// at the full size instead of failing.
TEST(Ws7Connect, HeadOfExactly16KiBGetsOneMoreRead) {
    // 16,384 bytes without the terminator, then the terminator in a later segment.
    RawServer server([](int fd) {
        read_head(fd);
        std::string head = "HTTP/1.1 101 OK\r\nX: " + std::string(16384 - 20, 'p');
        ASSERT_EQ(head.size(), 16384u);
        send_text(fd, head);
        // Only once the client has read all of it does the terminator follow.
        EXPECT_TRUE(client_read_everything(fd));
        send_text(fd, "\r\n\r\n" + hello_frame_text(R"({"type":"hello","version":"1"})"));
        read_all(fd);
    });
    auto r = ws7::connect(local(server.port()), patient());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->label, "servidor 1");
    ws7::close(*r->conn);
}

TEST(Ws7Connect, SilentServerTimesOut) {
    auto options = patient();
    // The server sends the 101 head but no hello, so the 300 ms session time-out decides the
    // result.
    options.session_recv_timeout = std::chrono::milliseconds(300);
    auto r = against(kSwitching, nullptr, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("tempo esgotado (", 0), 0u) << r.error();
}

// Uses the port of a server that has already been destroyed, so the connection attempt is refused.
TEST(Ws7Connect, ClosedPortIsRefused) {
    std::uint16_t port;
    {
        RawServer server([](int) {}, 0);
        port = server.port();
    }
    auto r = ws7::connect(local(port), patient());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("não foi possível conectar ao servidor (", 0), 0u) << r.error();
}

TEST(Ws7Connect, LocalhostFallsThroughToTheAddressThatAnswers) {
    // "localhost" may resolve to ::1 first; only 127.0.0.1 listens.
    RawServer server([](int fd) {
        read_head(fd);
        send_text(fd, std::string(kSwitching) + hello_frame_text(R"({"type":"hello","server":"L","version":"1"})"));
        read_all(fd);
    });
    auto r = ws7::connect(local(server.port(), "localhost"), patient());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->label, "L 1");
    ws7::close(*r->conn);
}

TEST(Ws7Connect, ConnectionCarriesMessagesAfterSetUp) {
    RawServer server([](int fd) {
        read_head(fd);
        send_text(fd, std::string(kSwitching) + hello_frame_text(R"({"type":"hello"})"));
        // Echo the first client frame back as text.
        Bytes wire;
        std::uint8_t buf[4096];
        // Collects bytes until one whole client frame decodes, then echoes its payload as a text
        // frame.
        while (client_frames(wire).empty()) {
            const long n = sockets::recv_some(fd, buf, sizeof buf);
            if (n <= 0) return;
            wire.insert(wire.end(), buf, buf + n);
        }
        send_bytes(fd, server_frame(0x81, client_frames(wire)[0].second));
        read_all(fd);
    });
    auto r = ws7::connect(local(server.port()), patient());
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(ws7::send_text(*r->conn, R"({"type":"ping","seq":1})"));
    auto t = ws7::read_text(*r->conn);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, R"({"type":"ping","seq":1})");
    ws7::close(*r->conn);
}

// Runs each case under TLS 1.2 and 1.3. In the first case the server sends the 101 answer, the
// hello and the close notice without reading the request. In the second it answers the client's
// first frame and then closes. In both, data that arrived together with the close notice must be
// delivered before the closure is reported.
TEST(Ws7Connect, OverTlsMessagesThatCameWithTheCloseNoticeAreReadFirst) {
    struct Case {
        const char* name;
        bool before_request;  // the server says all at once, without waiting for the upgrade request
    } cases[] = {{"upgrade answer, hello and close at once", true}, {"a message, then the close", false}};
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} TLS {:x}", c.name, version));
            auto options = tls_versions(version);
            options.handler = [&c](SSL* ssl, int fd) {
                if (c.before_request) return last_words_and_close(ssl, fd, switching_and_hello());
                std::string got;
                if (!tls_read_until(ssl, got, "\r\n\r\n")) return;
                const Bytes hello = switching_and_hello();
                std::size_t n = 0;
                SSL_write_ex(ssl, hello.data(), hello.size(), &n);
                // Waits for the client's first frame, then answers it and closes.
                std::array<char, 64> buf;
                if (SSL_read_ex(ssl, buf.data(), buf.size(), &n) != 1) return;
                last_words_and_close(ssl, fd, server_frame(0x81, to_bytes("last words")));
            };
            test_tls::TlsServer server(options);
            const std::string pin = server.pin();
            auto o = patient();
            // The client is given the server's pin as expected_pin.
            o.expected_pin = pin;
            auto r = ws7::connect(ServerAddress{"127.0.0.1", "/ws", server.port(), true}, o);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->label, "T 1");
            if (!c.before_request) {
                ASSERT_TRUE(ws7::send_text(*r->conn, R"({"type":"ping","seq":1})"));
                auto t = ws7::read_text(*r->conn);
                ASSERT_TRUE(t) << t.error();
                EXPECT_EQ(*t, "last words");
            }
            const WsMessage end = ws7::read_message(*r->conn);
            EXPECT_EQ(end.kind, WsMessage::Kind::Err);
            EXPECT_EQ(end.text, "o servidor fechou a conexão");
            ws7::close(*r->conn);
        }
    }
}
