/*
 * Tests the client side of TLS: tls_mac::connect runs a handshake on an already connected socket
 * and accepts the server only if its certificate matches a pin string, tls_mac::write encrypts
 * plaintext onto the socket through a caller-owned scratch buffer, and tls_mac::decrypt_into turns
 * received ciphertext into plaintext under the session's mutex and reports whether the stream is
 * still Open or Closed. A local TlsServer supplies the port and the pin, counts handshakes,
 * finished connections and application bytes, and can run a handler per connection with its SSL
 * object and socket. Failures come back as Result values whose texts are compared literally or by
 * prefix.
 */
#include "net/tls_mac.h"

#include <sys/socket.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "sockets.h"
#include "tls_server.h"

using namespace std::chrono_literals;
using test_tls::Behaviour;
using test_tls::KeyKind;
using test_tls::TlsServer;
using test_tls::TlsServerOptions;
using tls_mac::StreamState;
using tls_mac::TlsSession;

namespace {

// The single text connect gives for any pin that does not match, whatever form the wrong pin
// takes.
const std::string kMismatch =
    "o certificado do servidor não confere: conexão recusada (servidor errado ou interceptação)";

// Server options limited to one protocol range and key kind, EC P-256 unless told otherwise;
// versions(TLS1_2_VERSION, TLS1_2_VERSION) gives a server that speaks only TLS 1.2.
TlsServerOptions versions(int min, int max, KeyKind key = KeyKind::EcP256) {
    TlsServerOptions o;
    o.key = key;
    o.min_version = min;
    o.max_version = max;
    return o;
}

// Receives and decrypts until `want` plaintext bytes are there or the stream
// ends; every receive is bounded by the socket's time-out.
Result<StreamState> read_plain(int fd, TlsSession& session, Bytes& plain, std::size_t want) {
    // One receive takes at most 64 KiB; the loop below keeps going until `want` is reached.
    std::vector<std::uint8_t> buf(65536);
    Bytes cipher;
    // The 1000-round cap bounds the loop even when each receive returns something; reaching it
    // short of `want` still returns Open, so callers compare plain.size() themselves.
    for (int i = 0; i < 1000 && plain.size() < want; ++i) {
        const long n = sockets::recv_some(fd, buf.data(), buf.size());
        // A return of 0 is the peer's TCP end and becomes "eof"; a negative one carries the OS
        // text for errno.
        if (n <= 0) return fail(n == 0 ? "eof" : sockets::os_error(errno));
        cipher.assign(buf.begin(), buf.begin() + n);
        // decrypt_into expects the session mutex held; the lock lasts one round only, so it is not
        // held across the next blocking receive.
        std::lock_guard lock(session.mu);
        auto st = tls_mac::decrypt_into(session, cipher, plain);
        // Each call is expected to take all the ciphertext it is given, so a record split over two
        // receives must be carried inside the session until the rest arrives.
        EXPECT_TRUE(cipher.empty());
        // An error, or Closed, ends the read at once; plain keeps whatever was decrypted before
        // it.
        if (!st || *st == StreamState::Closed) return st;
    }
    return StreamState::Open;
}

// Reads exactly n application bytes on the server side.
bool server_read(SSL* ssl, std::string& out, std::size_t n) {
    // 16 KiB is the largest plaintext a single TLS record holds.
    std::array<char, 16384> buf;
    while (out.size() < n) {
        std::size_t got = 0;
        // Asking for at most the bytes still missing keeps out at exactly n; any failed read
        // returns false with out holding only part.
        if (SSL_read_ex(ssl, buf.data(), std::min(buf.size(), n - out.size()), &got) != 1) return false;
        out.append(buf.data(), got);
    }
    return true;
}

}  // namespace

// Four servers (TLS 1.3 and 1.2, each with an EC and an RSA key) meet five spellings of the host;
// the pin alone decides, so a name the certificate lacks still connects.
TEST(TlsMac, PinnedServerIsAcceptedUnderAnyValidName) {
    struct Host {
        const char* host;
        const char* sni;  // what the server must see; IP literals carry none
    };
    const Host hosts[] = {
        {"127.0.0.1", ""},
        {"localhost", "localhost"},
        {"::1", ""},
        {"relay.palvero.com.br", "relay.palvero.com.br"},  // not in the certificate: names are not judged
        {"LocalHost.", "LocalHost"},
    };
    const TlsServerOptions servers[] = {
        versions(TLS1_3_VERSION, TLS1_3_VERSION),
        versions(TLS1_2_VERSION, TLS1_2_VERSION),
        versions(TLS1_3_VERSION, TLS1_3_VERSION, KeyKind::Rsa2048),
        versions(TLS1_2_VERSION, TLS1_2_VERSION, KeyKind::Rsa2048),
    };
    for (const auto& options : servers) {
        TlsServer server(options);
        int n = 0;
        for (const auto& h : hosts) {
            SCOPED_TRACE(testing::Message() << h.host << " max version " << options.max_version);
            // A fresh connection per host, so each handshake's SNI is seen on its own.
            UniqueFd fd = test_tls::connect_loopback(server.port());
            ASSERT_TRUE(fd.valid());
            auto session = tls_mac::connect(fd.get(), h.host, server.pin());
            ASSERT_TRUE(session) << session.error();
            ASSERT_NE(*session, nullptr);
            // Closing the client lets the server end this connection; wait_finished counts
            // finished connections across the whole loop, hence ++n.
            fd.reset();
            ASSERT_TRUE(server.wait_finished(++n));
            // IP literals send no SNI, and the trailing dot of "LocalHost." is dropped while its
            // case is kept.
            EXPECT_EQ(server.last_sni(), h.sni);
        }
    }
}

// Every wrong pin must fail with kMismatch and the server must never receive an application byte.
TEST(TlsMac, PinMismatchIsRefusedBeforeAnyApplicationByte) {
    TlsServer server;
    const std::string good = server.pin();
    std::string upper = good;
    // The upper-cased copy of the right pin must be refused too, so the comparison is
    // case-sensitive.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    TlsServer other;
    // Besides another server's pin and the empty one: the right pin with a newline added, cut to
    // 63 characters, and 64 zeros.
    const std::string wrong_pins[] = {
        other.pin(), "", upper, good + "\n", good.substr(0, 63), std::string(64, '0'),
    };
    int n = 0;
    for (const auto& pin : wrong_pins) {
        SCOPED_TRACE(pin);
        UniqueFd fd = test_tls::connect_loopback(server.port());
        ASSERT_TRUE(fd.valid());
        auto session = tls_mac::connect(fd.get(), "localhost", pin);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), kMismatch);
        fd.reset();
        ASSERT_TRUE(server.wait_finished(++n));
    }
    // The handshakes themselves succeeded: the refusal came from the pin alone.
    EXPECT_EQ(server.handshakes(), n);
    // Zero bytes after the handshake show the client sent nothing once the pin failed.
    EXPECT_EQ(server.app_bytes_received(), 0u);
}

// A server that closes, one that stays silent, and one limited to TLS 1.1 must each fail during
// the handshake with a text that starts with the shared prefix.
TEST(TlsMac, HandshakeFailuresAreReported) {
    struct Case {
        const char* name;
        TlsServerOptions options;
        std::string expected_prefix;
    };
    TlsServerOptions closing;
    closing.behaviour = Behaviour::CloseDuringHandshake;
    TlsServerOptions silent;
    silent.behaviour = Behaviour::SilentDuringHandshake;
    const Case cases[] = {
        {"server closes", closing, "falha no TLS com o servidor (conexão fechada pelo servidor)"},
        {"server silent past the receive time-out", silent, "falha no TLS com o servidor ("},
        {"TLS 1.1 only", versions(TLS1_1_VERSION, TLS1_1_VERSION), "falha no TLS com o servidor ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(c.options);
        // The 300 ms receive time-out on the socket is what ends the silent case quickly.
        UniqueFd fd = test_tls::connect_loopback(server.port(), 300ms);
        ASSERT_TRUE(fd.valid());
        auto session = tls_mac::connect(fd.get(), "localhost", server.pin());
        ASSERT_FALSE(session);
        // rfind(prefix, 0) == 0 is a starts-with test.
        EXPECT_EQ(session.error().rfind(c.expected_prefix, 0), 0u) << session.error();
        // The closing parenthesis shows the detail after the prefix is always wrapped.
        EXPECT_EQ(session.error().back(), ')');
        // No completed handshake on the server side for any of the three.
        EXPECT_EQ(server.handshakes(), 0);
    }
}

// Guards the case above: the TLS 1.1 server really speaks TLS 1.1, so the
// refusal comes from the client's minimum version.
TEST(TlsMac, TheTls11ServerAcceptsAnOldClient) {
    // Without this check, the TLS 1.1 case above could pass merely because the test server failed
    // to start TLS 1.1.
    TlsServer server(versions(TLS1_1_VERSION, TLS1_1_VERSION));
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(ctx);
    // Security level 0 and the matching cipher list let OpenSSL offer what TLS 1.1 needs.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx.get(), TLS1_1_VERSION), 1);
    ASSERT_EQ(SSL_CTX_set_max_proto_version(ctx.get(), TLS1_1_VERSION), 1);
    UniqueFd fd = test_tls::connect_loopback(server.port());
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd.get());
    // Some OpenSSL builds drop TLS 1.1 entirely; then the guard cannot run and is skipped.
    if (SSL_connect(ssl.get()) != 1) GTEST_SKIP() << "this OpenSSL cannot speak TLS 1.1 at all";
    EXPECT_EQ(SSL_version(ssl.get()), TLS1_1_VERSION);
}

// Each bad name must be refused with its own text echoed, and nothing may reach the socket.
TEST(TlsMac, InvalidServerNamesAreRejectedBeforeAnyTraffic) {
    const std::string hosts[] = {
        "a b", "", " ", "[::1]", "localhost:443", "-bad.example", "bad-.example", "a..b", ".", "ex!mple.com",
        "ünicode.com", "127.0.0.1 ", "1.2.3.256", std::string("127.0.0.1\0.evil", 15), std::string(64, 'a') + ".com",
        std::string(254, 'a'),
    };
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        int sv[2];
        // A socket pair gives a peer on which anything connect wrote would be readable.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        UniqueFd mine(sv[0]), peer(sv[1]);
        // The pin is never looked at, since the name is judged first.
        auto session = tls_mac::connect(mine.get(), host, std::string(64, 'a'));
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), "nome de servidor inválido: " + host);
        char c;
        // A non-blocking recv returning -1 with EAGAIN proves the peer has nothing to read.
        EXPECT_EQ(::recv(peer.get(), &c, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
}

// Both versions, with 5 bytes and with 100,000, which spans several records of at most 16 KiB
// each.
TEST(TlsMac, DataTravelsBothWays) {
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (const std::size_t size : {std::size_t{5}, std::size_t{100'000}}) {
            SCOPED_TRACE(testing::Message() << "version " << version << " size " << size);
            TlsServerOptions options = versions(version, version);
            std::string seen;
            options.handler = [&](SSL* ssl, int) {
                if (!server_read(ssl, seen, size)) return;
                std::string reply = seen;
                // e.g. "abc" comes back as "bcd".
                for (char& c : reply) c = static_cast<char>(c + 1);  // proves the reply is the server's
                std::size_t n = 0;
                SSL_write_ex(ssl, reply.data(), reply.size(), &n);
            };
            TlsServer server(options);
            UniqueFd fd = test_tls::connect_loopback(server.port());
            auto session = tls_mac::connect(fd.get(), "localhost", server.pin());
            ASSERT_TRUE(session) << session.error();

            std::string sent(size, '\0');
            // A repeating pattern; byte 25 is 'a' + 25 % 23 = 'c'.
            for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>('a' + i % 23);
            Bytes scratch{1, 2, 3};  // stale contents must not leak onto the wire
            // write must send exactly `sent` encrypted, whatever scratch held.
            ASSERT_TRUE(tls_mac::write(session->get(), fd.get(), as_bytes(sent), scratch));

            Bytes plain;
            auto st = read_plain(fd.get(), **session, plain, size);
            ASSERT_TRUE(st) << st.error();
            EXPECT_EQ(*st, StreamState::Open);
            ASSERT_EQ(plain.size(), size);
            // Each byte must be one above what was sent, as the handler made it.
            for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(plain[i], static_cast<std::uint8_t>(sent[i] + 1)) << i;
            fd.reset();
            ASSERT_TRUE(server.wait_finished(1));
            // The server saw exactly what was sent.
            EXPECT_EQ(seen, sent);
        }
    }
}

TEST(TlsMac, DataFollowedByCloseNotifyInOneFlightIsKept) {
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        TlsServerOptions options = versions(version, version);
        // The handler writes, sends close_notify with SSL_shutdown, then the TCP FIN, so all three
        // can arrive together.
        options.handler = [](SSL* ssl, int fd) {
            const std::string last = "last words";
            std::size_t n = 0;
            SSL_write_ex(ssl, last.data(), last.size(), &n);
            SSL_shutdown(ssl);
            ::shutdown(fd, SHUT_WR);
        };
        TlsServer server(options);
        UniqueFd fd = test_tls::connect_loopback(server.port());
        auto session = tls_mac::connect(fd.get(), "127.0.0.1", server.pin());
        ASSERT_TRUE(session) << session.error();

        // Collect everything up to the TCP end, then decrypt it in one call.
        Bytes cipher;
        std::array<std::uint8_t, 4096> buf;
        // Reads until recv returns 0 at the TCP end, at most 100 rounds.
        for (int i = 0; i < 100; ++i) {
            const long n = sockets::recv_some(fd.get(), buf.data(), buf.size());
            ASSERT_GE(n, 0) << sockets::os_error(errno);
            if (n == 0) break;
            cipher.insert(cipher.end(), buf.begin(), buf.begin() + n);
        }
        Bytes plain;
        TlsSession& tls = **session;
        std::lock_guard lock(tls.mu);
        // One call must give back both the data and Closed; the data before close_notify is not
        // lost.
        auto st = tls_mac::decrypt_into(tls, cipher, plain);
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(*st, StreamState::Closed);
        EXPECT_TRUE(cipher.empty());
        EXPECT_EQ(as_text(plain), "last words");

        // Asking again stays closed and adds nothing.
        st = tls_mac::decrypt_into(tls, cipher, plain);
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(*st, StreamState::Closed);
        EXPECT_EQ(as_text(plain), "last words");
    }
}

// The server asks for a key update, writes "k", and sets answered only if it then reads "ping" and
// can write "pong".
TEST(TlsMac, KeyUpdateFromTheServerIsAnsweredWithTheNextWrite) {
    TlsServerOptions options = versions(TLS1_3_VERSION, TLS1_3_VERSION);
    bool answered = false;
    options.handler = [&](SSL* ssl, int) {
        std::size_t n = 0;
        if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return;
        SSL_write_ex(ssl, "k", 1, &n);
        std::string got;
        if (!server_read(ssl, got, 4) || got != "ping") return;
        answered = SSL_write_ex(ssl, "pong", 4, &n) == 1;
    };
    TlsServer server(options);
    UniqueFd fd = test_tls::connect_loopback(server.port());
    auto session = tls_mac::connect(fd.get(), "localhost", server.pin());
    ASSERT_TRUE(session) << session.error();

    Bytes plain;
    // Reading "k" also takes in the key update message that came before it.
    auto st = read_plain(fd.get(), **session, plain, 1);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(as_text(plain), "k");
    Bytes scratch;
    // This write is the client's next one after the key update request.
    ASSERT_TRUE(tls_mac::write(session->get(), fd.get(), as_bytes("ping"), scratch));
    plain.clear();
    st = read_plain(fd.get(), **session, plain, 4);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(as_text(plain), "pong");
    fd.reset();
    ASSERT_TRUE(server.wait_finished(1));
    EXPECT_TRUE(answered);
}

// A record header for 32 bytes of application data followed by 32 filler bytes, which cannot pass
// the session's integrity check.
TEST(TlsMac, ForgedRecordFailsToDecrypt) {
    TlsServer server;
    UniqueFd fd = test_tls::connect_loopback(server.port());
    auto session = tls_mac::connect(fd.get(), "localhost", server.pin());
    ASSERT_TRUE(session) << session.error();
    Bytes forged = {0x17, 0x03, 0x03, 0x00, 0x20};
    forged.resize(5 + 0x20, 0x5a);
    Bytes plain;
    TlsSession& tls = **session;
    std::lock_guard lock(tls.mu);
    auto st = tls_mac::decrypt_into(tls, forged, plain);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("falha ao decifrar (", 0), 0u) << st.error();
    // The forged bytes are consumed even though they failed, and no plaintext appears.
    EXPECT_TRUE(forged.empty());
    EXPECT_TRUE(plain.empty());
}

// With a null session, write sends the bytes as they are.
TEST(TlsMac, WriteWithoutSessionSendsPlaintextAndReportsALostConnection) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    UniqueFd mine(sv[0]), peer(sv[1]);
    Bytes scratch;
    ASSERT_TRUE(tls_mac::write(nullptr, mine.get(), as_bytes("GET / HTTP/1.1\r\n"), scratch));
    std::array<char, 64> buf{};
    const long n = ::recv(peer.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf.data(), n > 0 ? n : 0), "GET / HTTP/1.1\r\n");

    peer.reset();
    // Without ignoring SIGPIPE, writing to the closed peer would end the process instead of
    // returning EPIPE.
    sockets::ignore_sigpipe();
    auto st = tls_mac::write(nullptr, mine.get(), as_bytes("x"), scratch);
    ASSERT_FALSE(st);
    // The lost-connection text wraps the OS text for EPIPE.
    EXPECT_EQ(st.error(), "a conexão caiu (" + sockets::os_error(EPIPE) + ")");
}

TEST(TlsMac, VerifierDebugTextNamesTheProvider) {
    // debug_text must read "PinnedLater(...)" with something between the parentheses.
    const std::string text = tls_mac::PinnedLater::debug_text();
    EXPECT_EQ(text.rfind("PinnedLater(", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("PinnedLater()").size());
    EXPECT_EQ(text.back(), ')');
}
