#pragma once
// TLS client for wss:// relays. The server is trusted by one rule: the SHA-256
// of its leaf certificate must equal the pinned digest. Handshake signatures
// are still verified by the library.
//
// OpenSSL works on memory buffers here: received bytes are handed in, records
// to send are collected, so the session's mutex is never held in recv or send.
#include <memory>
#include <mutex>
#include <string_view>

#include "bytes.h"
#include "result.h"

namespace tls_mac {

struct TlsSession {
    TlsSession();
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    std::mutex mu;  // held only while OpenSSL works, never across a socket call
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
// the TLS stream. Error: "falha ao decifrar ({})".
Result<StreamState> decrypt_into(TlsSession& session, Bytes& ciphertext, Bytes& plaintext);

// Encrypts under session->mu into `scratch`, releases the mutex, then sends.
// Without a session the plaintext is sent as it is.
// Errors: "falha ao cifrar ({})", "a conexão caiu ({})".
Status write(TlsSession* session, int fd, ByteView plaintext, Bytes& scratch);

}  // namespace tls_mac
