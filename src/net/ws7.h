#pragma once
// WebSocket client for the relay: frames, the connection record with its
// writer thread, connection set-up, reading and the binary send path.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "bytes.h"
#include "channel.h"
#include "fd.h"
#include "lock_order.h"
#include "net/connect_options.h"
#include "net/lane.h"
#include "net/outbox.h"
#include "net/tls_mac.h"
#include "net/ws_message.h"
#include "p2p.h"
#include "result.h"
#include "server_address.h"

namespace ws7 {

inline constexpr std::size_t kMaxMessage = 4 * 1024 * 1024;  // 4 MiB, frame or whole message
// A message the relay path cannot carry: the viewer would drop its connection.
inline constexpr std::string_view kTooLargeForRelay = "mensagem grande demais para o servidor";
// A run of messages (a file) bound to a direct link that has ended.
inline constexpr std::string_view kLinkEnded = "a conexão direta caiu";
inline constexpr std::size_t kReceiveBuffer = 65536;
inline constexpr std::size_t kMaxResponseHead = 16384;

// One complete masked client frame with FIN set.
Bytes encode_frame(std::uint8_t opcode, ByteView payload);
// The header alone (at most 14 bytes) for an n-byte payload, with a fresh
// mask also returned in `mask`; the payload is masked separately.
std::size_t encode_header(std::uint8_t opcode, std::size_t n, std::uint8_t out[14], std::uint8_t mask[4]);
// XOR with the 4-byte mask, starting at mask byte (offset mod 4).
void apply_mask(std::uint8_t* data, std::size_t n, const std::uint8_t mask[4], std::size_t offset = 0);

struct WriteSocket {
    OrderedMutex mu{LockRank::WriteSocket};  // held while one frame is written
    UniqueFd fd;
};

struct ReadSide {
    UniqueFd fd;
    std::shared_ptr<tls_mac::TlsSession> tls;
    Bytes ciphertext;
    Bytes plaintext;
    std::size_t read_pos = 0;
    Bytes recv_buf = Bytes(kReceiveBuffer, 0);
    bool tls_closed = false;  // the server closed the TLS stream; report it once the data is used up
};

struct WsConnection {
    WsConnection() = default;
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;
    // Releasing the last reference lets the writer send what is queued, then end.
    ~WsConnection();

    std::shared_ptr<WriteSocket> write_socket;
    std::shared_ptr<net::Outbox> outbox;
    OrderedMutex read_mu{LockRank::WsRead};  // held for the whole of one read_message
    ReadSide read;
    std::shared_ptr<tls_mac::TlsSession> tls;
    OrderedMutex link_mu{LockRank::WsLink};
    std::shared_ptr<p2p::DirectLink> link;
    OrderedMutex route_mu{LockRank::WsRoute};  // makes choosing the relay and queueing there one step
    // Runs of ordered messages (transfers) on the relay that have not ended.
    std::shared_ptr<std::atomic<std::uint32_t>> relay_runs = std::make_shared<std::atomic<std::uint32_t>>(0);
    UniqueFd socket;
};

struct Connected {
    std::shared_ptr<WsConnection> conn;
    std::string label;  // "R1 2.0 (build 7)"
};

// Resolve, connect, TLS with the pin (wss), upgrade, writer thread, hello.
Result<Connected> connect(const ServerAddress& address, const ConnectOptions& options = {});

// Wraps an already connected (and, with tls, handshaken) socket in a
// connection record with its writer running: no upgrade, no hello. For
// tests over socket pairs.
Result<std::shared_ptr<WsConnection>> adopt(UniqueFd socket, std::shared_ptr<tls_mac::TlsSession> tls);

// Blocks until one whole message arrived or the read failed (Err).
WsMessage read_message(WsConnection& conn);
// Text, or the error; a binary message is "o servidor enviou dados binários inesperados".
Result<std::string> read_text(WsConnection& conn);
Result<Bytes> read_exact(ReadSide& rs, std::size_t n);
Status fill_read_buffer(ReadSide& rs);

void set_error_sender(WsConnection& conn, Sender<WsMessage> sender);
void writer_thread(std::shared_ptr<net::Outbox> outbox, std::shared_ptr<WriteSocket> ws,
                   std::shared_ptr<tls_mac::TlsSession> tls);

// Close frame (1000) unless a frame is being written or the writer failed,
// then shutdown of the socket.
void close(WsConnection& conn);

// Queues a text message (opcode 1) on the normal queue.
Status send_text(WsConnection& conn, std::string_view text);
// One peer message of the session's traffic: over the attached direct link
// once it carries that traffic, else to the relay (bulk queue for screen and
// video frames). `relay_prefix` (the relay's slot envelope) goes in front of
// the message on the relay only. A message above kMaxMessage is never put
// on the relay: kTooLargeForRelay, nothing queued.
Status send_binary(WsConnection& conn, ByteView message, ByteView relay_prefix = {});
bool is_bulk(ByteView message);

// True when the session's traffic goes over the link now.
bool direct_link_up(WsConnection& conn);
// Bytes waiting to be written: the relay's outbox plus an open attached link.
std::uint64_t queued_bytes(WsConnection& conn);
// A link is attached and open but waits to take over until the session's
// messages still queued for the relay have been written.
bool link_waiting(WsConnection& conn);
// The attached link, if any.
std::shared_ptr<p2p::DirectLink> direct_link(WsConnection& conn);
void set_direct_link(WsConnection& conn, std::shared_ptr<p2p::DirectLink> link);
// Empties the slot only if it still holds `expected`: an old link ending must
// not detach a newer one.
void clear_direct_link(WsConnection& conn, const std::shared_ptr<p2p::DirectLink>& expected);

// The path of one run of messages that must arrive in order (a file, a batch
// of files): chosen when the run starts and kept to its end.
// The session's path now, except that while an earlier transfer is still
// under way or waiting on the relay a new one goes there too.
Lane open_lane(WsConnection& conn);
// False once the link of a direct lane has ended; a relay lane stays open.
bool lane_open(WsConnection& conn, const Lane& lane);
// Over the lane's own path only; kLinkEnded once its link ended.
Status send_binary(WsConnection& conn, const Lane& lane, ByteView message, ByteView relay_prefix = {});

}  // namespace ws7
