#pragma once
// A loopback TLS server for tests: a fresh self-signed certificate
// (CN=localhost, SAN DNS:localhost and IP:127.0.0.1) made in memory, one
// connection served at a time on its own thread, every wait bounded.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fd.h"

namespace test_tls {

enum class KeyKind { EcP256, Rsa2048 };

enum class Behaviour {
    Serve,              // handshake, then the handler, then read until the client goes
    CloseDuringHandshake,  // read the ClientHello, then close the TCP connection
    SilentDuringHandshake, // read the ClientHello, then say nothing until the client goes
};

struct TlsServerOptions {
    KeyKind key = KeyKind::EcP256;
    int min_version = TLS1_2_VERSION;
    int max_version = TLS1_3_VERSION;
    Behaviour behaviour = Behaviour::Serve;
    // Runs after a completed handshake, on the server thread; the socket has
    // the io_timeout for receive and send.
    std::function<void(SSL*, int fd)> handler;
    std::chrono::milliseconds io_timeout{2000};
};

class TlsServer {
public:
    explicit TlsServer(TlsServerOptions options = {});
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // SHA-256 of the certificate's DER, 64 lowercase hex digits (OpenSSL's own SHA256).
    std::string pin() const { return pin_; }

    // Waits until `n` connections have been served to the end (bounded).
    bool wait_finished(int n, std::chrono::milliseconds limit = std::chrono::seconds(5));

    int finished() const;
    int handshakes() const;
    // Application bytes read after the handler returned, over all connections.
    std::size_t app_bytes_received() const;
    // Server name the client sent in the last completed handshake ("" for none).
    std::string last_sni() const;

private:
    void run();
    void serve(int fd);

    TlsServerOptions options_;
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_{nullptr, SSL_CTX_free};
    std::string pin_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    int finished_ = 0;
    int handshakes_ = 0;
    std::size_t app_bytes_ = 0;
    std::string last_sni_;
    int current_fd_ = -1;  // the connection being served, for the destructor to shut down

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A TCP connection to 127.0.0.1:port with both socket time-outs set.
UniqueFd connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace test_tls
