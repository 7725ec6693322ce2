#pragma once
// TLS client for wss:// relays. The server is trusted by one rule: the SHA-256
// of its leaf certificate must equal the pinned digest. Handshake signatures
// are still verified by the library.
//
// OpenSSL works on memory buffers here: received bytes are handed in, records
// to send are collected, so the session's mutex is never held in recv or send.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bytes.h"
#include "lock_order.h"
#include "result.h"

struct x509_store_ctx_st;  // OpenSSL's X509_STORE_CTX

namespace tls_mac {

// The certificate verifier of the client configuration: any chain, name and
// date is accepted, because trust comes from the pin checked after the
// handshake. OpenSSL still verifies the handshake signature with the
// certificate's key.
struct PinnedLater {
    // "PinnedLater(...)" naming the crypto provider.
    static std::string debug_text();
    // The SSL verify callback; always accepts.
    static int verify(int preverify_ok, x509_store_ctx_st* store);
};

struct TlsSession {
    TlsSession();
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    OrderedMutex mu{LockRank::TlsSession};  // held only while OpenSSL works, never across a socket call
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The TLS step of connecting: server name, handshake on the connected blocking
// socket (its time-outs already set), flush, then the pin check. Nothing else
// is sent before the pin has matched. expected_pin: 64 lowercase hex digits.
Result<std::shared_ptr<TlsSession>> connect(int fd, std::string_view host, std::string_view expected_pin);

enum class StreamState { Open, Closed };

// With session.mu held. Takes all of `ciphertext` (left empty), appends every
// plaintext byte ready to `plaintext`, and says whether the server has closed
// the TLS stream. Closed can come together with new plaintext (data and
// close_notify in one flight): the caller delivers that data first.
// Replies the library owes the server (a TLS 1.3 key update) go out with the
// next write. Error: "falha ao decifrar ({})".
Result<StreamState> decrypt_into(TlsSession& session, Bytes& ciphertext, Bytes& plaintext);

// Encrypts under session->mu into `scratch`, releases the mutex, then sends.
// Records the session had already queued are sent ahead of the new ones; an
// empty plaintext just sends those. Without a session the plaintext is sent
// as it is.
// Errors: "falha ao cifrar ({})", "a conexão caiu ({})".
Status write(TlsSession* session, int fd, ByteView plaintext, Bytes& scratch);

}  // namespace tls_mac
