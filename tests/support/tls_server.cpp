#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <stdexcept>

#include "sockets.h"

namespace test_tls {
namespace {

// Adapts an OpenSSL free function to unique_ptr's deleter, so each wrapped object is freed on
// every path, including the throws from die.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

[[noreturn]] void die(const char* what) { throw std::runtime_error(std::string("test TLS server: ") + what); }

PkeyPtr make_key(KeyKind kind) {
    PkeyPtr key(kind == KeyKind::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    if (!key) die("key generation");
    return key;
}

X509Ptr make_certificate(EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    if (!cert) die("X509_new");
    X509* x = cert.get();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Validity starts an hour back and ends a day ahead, so a client whose clock is up to an hour
    // behind still finds it valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    // The issuer is the subject and the certificate is signed with its own key, so it is
    // self-signed.
    X509_set_issuer_name(x, name);

    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    ExtPtr san(X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"));
    if (!san || X509_add_ext(x, san.get(), -1) != 1) die("subjectAltName");
    if (X509_sign(x, key, EVP_sha256()) <= 0) die("X509_sign");
    return cert;
}

std::string der_sha256_hex(X509* cert) {
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the DER buffer itself, hence the OPENSSL_free
    // below.
    const int len = i2d_X509(cert, &der);
    if (len <= 0) die("i2d_X509");
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int md_len = 0;
    const int ok = EVP_Digest(der, static_cast<std::size_t>(len), md.data(), &md_len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    if (ok != 1) die("EVP_Digest");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < md_len; ++i) {
        // High nibble then low nibble, so byte 0xa7 gives "a7" and a 32-byte digest gives 64
        // characters.
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 15]);
    }
    return out;
}

}  // namespace

TlsServer::TlsServer(TlsServerOptions options) : options_(std::move(options)) {
    sockets::ignore_sigpipe();  // OpenSSL writes to the socket with write()

    const PkeyPtr key = make_key(options_.key);
    const X509Ptr cert = make_certificate(key.get());
    pin_ = der_sha256_hex(cert.get());

    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_) die("SSL_CTX_new");
    SSL_CTX* ctx = ctx_.get();
    if (options_.max_version < TLS1_2_VERSION) {
        // Old protocol versions only work at the lowest security level.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    }
    if (SSL_CTX_set_min_proto_version(ctx, options_.min_version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, options_.max_version) != 1)
        die("protocol versions");
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
        die("certificate or key");

    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_.valid()) die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (::listen(listener_.get(), 8) != 0) die("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
    port_ = ntohs(addr.sin_port);

    // Started last, so the thread sees every member already set.
    thread_ = std::thread([this] { run(); });
}

TlsServer::~TlsServer() {
    stop_ = true;
    {
        // serve checks stop_ and publishes current_fd_ under this same lock, so either serve sees
        // stop_ and returns, or this shutdown reaches the connection it is serving.
        std::lock_guard lock(mu_);
        if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);  // wakes a blocked read
    }
    // run sees stop_ within one 50 ms poll and leaves its loop.
    thread_.join();
}

void TlsServer::run() {
    while (!stop_) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
    }
}

void TlsServer::serve(int raw_fd) {
    // conn closes the socket on every path, including the early return when stopping.
    UniqueFd conn(raw_fd);
    {
        std::lock_guard lock(mu_);
        if (stop_) return;
        current_fd_ = conn.get();
    }
    // The time-outs bound each blocking receive and send, so a quiet client holds the thread for
    // at most io_timeout per call.
    sockets::set_recv_timeout(conn.get(), options_.io_timeout);
    sockets::set_send_timeout(conn.get(), options_.io_timeout);

    std::array<char, 16384> buf;
    std::size_t app_bytes = 0;
    switch (options_.behaviour) {
        case Behaviour::CloseDuringHandshake:
            (void)sockets::recv_some(conn.get(), buf.data(), buf.size());
            break;
        case Behaviour::SilentDuringHandshake:
            while (!stop_ && sockets::recv_some(conn.get(), buf.data(), buf.size()) > 0) {
            }
            break;
        case Behaviour::Serve: {
            SslPtr ssl(SSL_new(ctx_.get()));
            if (!ssl || SSL_set_fd(ssl.get(), conn.get()) != 1) break;
            // A failed handshake ends the connection without adding to handshakes_, though
            // finished_ still counts it.
            if (SSL_accept(ssl.get()) != 1) break;
            {
                std::lock_guard lock(mu_);
                ++handshakes_;
                const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
                last_sni_ = sni ? sni : "";
            }
            if (options_.handler) options_.handler(ssl.get(), conn.get());
            std::size_t n = 0;
            while (!stop_ && SSL_read_ex(ssl.get(), buf.data(), buf.size(), &n) == 1) app_bytes += n;
            break;
        }
    }

    std::lock_guard lock(mu_);
    // current_fd_ is cleared before the socket is closed, both under the lock, so the destructor
    // never shuts down a descriptor number that may already be reused.
    current_fd_ = -1;
    conn.reset();
    app_bytes_ += app_bytes;
    ++finished_;
    changed_.notify_all();
}

bool TlsServer::wait_finished(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Returns false when limit passes before n connections have finished.
    return changed_.wait_for(lock, limit, [&] { return finished_ >= n; });
}

int TlsServer::finished() const {
    std::lock_guard lock(mu_);
    return finished_;
}

int TlsServer::handshakes() const {
    std::lock_guard lock(mu_);
    return handshakes_;
}

std::size_t TlsServer::app_bytes_received() const {
    std::lock_guard lock(mu_);
    return app_bytes_;
}

std::string TlsServer::last_sni() const {
    std::lock_guard lock(mu_);
    return last_sni_;
}

UniqueFd connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // An empty UniqueFd is returned when the socket cannot be made or the connection fails.
    if (!fd.valid()) return {};
    sockets::set_recv_timeout(fd.get(), timeout);
    sockets::set_send_timeout(fd.get(), timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

}  // namespace test_tls
