#include "net/tls_mac.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "sha256.h"
#include "sockets.h"

namespace tls_mac {
namespace {

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct OpensslFree {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

constexpr std::size_t kPlainPiece = 16384;
constexpr std::size_t kRecvChunk = 16384;

// The oldest queued OpenSSL error as text, or `fallback` when the queue is
// empty; the queue is cleared either way.
std::string openssl_error(std::string_view fallback) {
    const unsigned long e = ERR_peek_error();
    std::string text;
    if (e == 0) {
        text = fallback;
    } else if (const char* reason = ERR_reason_error_string(e)) {
        text = reason;
    } else {
        std::array<char, 256> buf{};
        ERR_error_string_n(e, buf.data(), buf.size());
        text = buf.data();
    }
    ERR_clear_error();
    return text;
}

struct ClientConfig {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
    std::string error;
};

ClientConfig make_client_config() {
    ClientConfig config;
    ERR_clear_error();
    config.ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!config.ctx) {
        config.error = openssl_error("SSL_CTX_new");
        return config;
    }
    SSL_CTX* ctx = config.ctx.get();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        config.error = openssl_error("versões do protocolo");
        config.ctx.reset();
        return config;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &PinnedLater::verify);
    return config;
}

// Built on the first wss:// connection, read-only afterwards. A function-local
// static is a once-only initialisation, and it is destroyed before OpenSSL's
// own exit handler runs, since OpenSSL registered that while building it.
const ClientConfig& client_config() {
    static const ClientConfig config = make_client_config();
    return config;
}

bool is_dns_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A host name as the DNS allows it: dot-separated labels of 1-63 letters,
// digits, '-' or '_' (no '-' at either end), 253 characters at most, one
// trailing dot allowed, and not all digits in the last label (that would be a
// mistyped IPv4 address).
bool is_dns_name(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    std::string_view last;
    while (true) {
        const std::size_t dot = host.find('.');
        const std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (const char c : label)
            if (!is_dns_label_char(c)) return false;
        last = label;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return last.find_first_not_of("0123456789") != std::string_view::npos;
}

bool is_ip_literal(const std::string& host) {
    if (host.find('\0') != std::string::npos) return false;
    in6_addr addr{};
    return ::inet_pton(AF_INET, host.c_str(), &addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

}  // namespace

struct TlsSession::Impl {
    std::unique_ptr<SSL, SslFree> ssl;
    BIO* in = nullptr;   // received ciphertext; owned by ssl
    BIO* out = nullptr;  // records to send; owned by ssl
};

TlsSession::TlsSession() : impl(std::make_unique<Impl>()) {}
TlsSession::~TlsSession() = default;

std::string PinnedLater::debug_text() {
    // The configuration never loads another provider than the library's default.
    return fmt::format("PinnedLater({}, default provider)", OpenSSL_version(OPENSSL_VERSION));
}

int PinnedLater::verify(int /*preverify_ok*/, x509_store_ctx_st* /*store*/) { return 1; }

namespace {

// Moves every byte the write BIO holds to the end of `out`.
void take_pending(TlsSession::Impl& s, Bytes& out) {
    const std::size_t pending = BIO_ctrl_pending(s.out);
    if (pending == 0) return;
    const std::size_t old = out.size();
    out.resize(old + pending);
    std::size_t got = 0;
    if (BIO_read_ex(s.out, out.data() + old, pending, &got) != 1) got = 0;
    out.resize(old + got);
}

Result<std::shared_ptr<TlsSession>> make_session(const std::string& host, bool send_sni) {
    const ClientConfig& config = client_config();
    if (!config.ctx) return fail(fmt::format("TLS: {}", config.error));

    ERR_clear_error();
    auto session = std::make_shared<TlsSession>();
    TlsSession::Impl& s = *session->impl;
    s.ssl.reset(SSL_new(config.ctx.get()));
    if (!s.ssl) return fail(fmt::format("TLS: {}", openssl_error("SSL_new")));

    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        return fail(fmt::format("TLS: {}", openssl_error("BIO_new")));
    }
    BIO_set_mem_eof_return(in, -1);  // an empty buffer means "more to come", never end of stream
    SSL_set_bio(s.ssl.get(), in, out);
    s.in = in;
    s.out = out;
    SSL_set_connect_state(s.ssl.get());

    if (send_sni) {
        std::string sni = host;
        if (sni.back() == '.') sni.pop_back();
        if (SSL_set_tlsext_host_name(s.ssl.get(), sni.c_str()) != 1)
            return fail(fmt::format("TLS: {}", openssl_error("SNI")));
    }
    return session;
}

Status handshake(TlsSession::Impl& s, int fd) {
    auto tls_failure = [](std::string_view why) {
        return fail(fmt::format("falha no TLS com o servidor ({})", why));
    };
    Bytes pending;
    std::array<std::uint8_t, kRecvChunk> buf;
    while (true) {
        ERR_clear_error();
        const int r = SSL_do_handshake(s.ssl.get());
        const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl.get(), r);
        if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
            const std::string why = openssl_error("erro de protocolo");
            // Let the server see our alert; the call fails anyway.
            pending.clear();
            take_pending(s, pending);
            if (!pending.empty()) (void)sockets::send_all(fd, pending);
            return tls_failure(why);
        }

        pending.clear();
        take_pending(s, pending);
        if (!pending.empty()) {
            const Status sent = sockets::send_all(fd, pending);
            if (!sent) {
                if (err == SSL_ERROR_NONE) return fail(fmt::format("a conexão caiu ({})", sent.error()));
                return tls_failure(sent.error());
            }
        }
        if (err == SSL_ERROR_NONE) return {};

        const long n = sockets::recv_some(fd, buf.data(), buf.size());
        if (n == 0) return tls_failure("conexão fechada pelo servidor");
        if (n < 0) return tls_failure(sockets::os_error(errno));
        std::size_t written = 0;
        if (BIO_write_ex(s.in, buf.data(), static_cast<std::size_t>(n), &written) != 1 ||
            written != static_cast<std::size_t>(n)) {
            return tls_failure(openssl_error("buffer de entrada"));
        }
    }
}

Status check_pin(TlsSession::Impl& s, std::string_view expected_pin) {
    X509* leaf = SSL_get0_peer_certificate(s.ssl.get());
    if (leaf == nullptr) return fail("o servidor não apresentou certificado");
    unsigned char* raw = nullptr;
    const int len = i2d_X509(leaf, &raw);
    const std::unique_ptr<unsigned char, OpensslFree> der(raw);
    if (len <= 0 || !der) return fail("o servidor não apresentou certificado");
    const std::string pin = sha256::hex(sha256::of(ByteView(der.get(), static_cast<std::size_t>(len))));
    // The computed text is always 64 lowercase hex digits, so an empty or
    // malformed expected pin can never match.
    if (pin != expected_pin)
        return fail("o certificado do servidor não confere: conexão recusada (servidor errado ou interceptação)");
    return {};
}

}  // namespace

Result<std::shared_ptr<TlsSession>> connect(int fd, std::string_view host_view, std::string_view expected_pin) {
    const std::string host(host_view);
    const bool ip = is_ip_literal(host);
    if (!ip && !is_dns_name(host)) return fail(fmt::format("nome de servidor inválido: {}", host));

    auto session = make_session(host, /*send_sni=*/!ip);
    if (!session) return fail(session.error());
    TlsSession& tls = **session;

    // Not shared with anyone yet, so the handshake runs without the mutex
    // (it waits in recv and send).
    if (auto st = handshake(*tls.impl, fd); !st) return fail(st.error());
    {
        std::lock_guard lock(tls.mu);
        if (auto st = check_pin(*tls.impl, expected_pin); !st) return fail(st.error());
    }
    return session;
}

Result<StreamState> decrypt_into(TlsSession& session, Bytes& ciphertext, Bytes& plaintext) {
    TlsSession::Impl& s = *session.impl;
    auto decrypt_failure = [](std::string_view why) { return fail(fmt::format("falha ao decifrar ({})", why)); };

    ERR_clear_error();
    if (!ciphertext.empty()) {
        std::size_t written = 0;
        const int ok = BIO_write_ex(s.in, ciphertext.data(), ciphertext.size(), &written);
        ciphertext.clear();
        if (ok != 1 || written == 0) return decrypt_failure(openssl_error("buffer de entrada cheio"));
    }

    while (true) {
        const std::size_t old = plaintext.size();
        plaintext.resize(old + kPlainPiece);
        std::size_t got = 0;
        ERR_clear_error();
        const int r = SSL_read_ex(s.ssl.get(), plaintext.data() + old, kPlainPiece, &got);
        plaintext.resize(old + (r == 1 ? got : 0));
        if (r == 1) continue;

        switch (SSL_get_error(s.ssl.get(), r)) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:  // a memory BIO takes every write; nothing to wait for
                return StreamState::Open;
            case SSL_ERROR_ZERO_RETURN:  // close_notify; the data before it is already appended
                return StreamState::Closed;
            case SSL_ERROR_SYSCALL:
                if (ERR_peek_error() == 0) return StreamState::Closed;  // end of stream
                return decrypt_failure(openssl_error("erro de sistema"));
            default:
                return decrypt_failure(openssl_error("erro de protocolo"));
        }
    }
}

Status write(TlsSession* session, int fd, ByteView plaintext, Bytes& scratch) {
    if (session == nullptr) {
        if (auto st = sockets::send_all(fd, plaintext); !st) return fail(fmt::format("a conexão caiu ({})", st.error()));
        return {};
    }
    {
        std::lock_guard lock(session->mu);
        TlsSession::Impl& s = *session->impl;
        scratch.clear();
        std::size_t done = 0;
        while (done < plaintext.size()) {
            std::size_t n = 0;
            ERR_clear_error();
            const int r = SSL_write_ex(s.ssl.get(), plaintext.data() + done, plaintext.size() - done, &n);
            if (r == 1 && n > 0) {
                done += n;
                continue;
            }
            // A memory BIO takes every record, so "try again" could only mean
            // a session waiting for input that only the reader supplies:
            // retrying here would spin, so it counts as a failure.
            return fail(fmt::format("falha ao cifrar ({})", openssl_error("a sessão não aceitou os dados")));
        }
        // Everything queued, including records the session wrote on its own
        // account, in the order the server must see them.
        take_pending(s, scratch);
    }
    if (scratch.empty()) return {};
    if (auto st = sockets::send_all(fd, scratch); !st) return fail(fmt::format("a conexão caiu ({})", st.error()));
    return {};
}

}  // namespace tls_mac
