#pragma once
// The two outgoing queues of a relay connection. Senders only queue; the
// connection's writer thread sends, always emptying the normal queue before
// it takes anything from the bulk queue (screen and video frames).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "bytes.h"
#include "channel.h"
#include "lock_order.h"
#include "net/ws_message.h"
#include "result.h"

namespace net {

inline constexpr std::uint8_t kOpText = 1;
inline constexpr std::uint8_t kOpBinary = 2;
inline constexpr std::uint8_t kOpClose = 8;
inline constexpr std::uint8_t kOpPing = 9;
inline constexpr std::uint8_t kOpPong = 10;

// Which ordered run a queued binary message belongs to, so the send path
// knows when the relay holds none of it and a move to the link keeps order.
enum class Traffic : std::uint8_t { Control, Session, Transfer };

struct OutFrame {
    std::uint8_t opcode = 0;
    Traffic traffic = Traffic::Control;
    Bytes payload;
};

struct Outbox {
    OrderedMutex error_sender_mu{LockRank::ErrorSender};
    Sender<WsMessage> error_sender;  // the session's incoming channel, used once on a write failure

    std::condition_variable_any cv;
    OrderedMutex mu{LockRank::Outbox};  // guards the queues and the two flags below
    std::deque<OutFrame> normal;
    std::deque<OutFrame> bulk;
    bool closed = false;
    bool stop_when_empty = false;

    // Payload buffers of written large frames, reused by later pushes so a
    // stream of screen frames does not fault in fresh pages for every frame.
    std::vector<Bytes> spare;

    std::atomic<std::uint64_t> queued_bytes{0};  // payload bytes queued and not yet written
    // Binary messages queued and not yet written, by run.
    std::atomic<std::uint64_t> queued_session{0};
    std::atomic<std::uint64_t> queued_transfers{0};
    std::atomic<bool> broken{false};             // the writer failed; set once
};

inline constexpr std::size_t kSpareMinBytes = 64 * 1024;
inline constexpr std::size_t kSpareMaxBuffers = 4;

// Error "conexão encerrada" once the outbox is closed.
Status outbox_push(Outbox& out, std::uint8_t opcode, ByteView payload, bool bulk);
// The same for a binary message of a run, sent as prefix + payload (the
// prefix is the relay's envelope, when there is one).
Status outbox_push(Outbox& out, Traffic traffic, ByteView prefix, ByteView payload, bool bulk);
// The writer has written a frame of this run and size: uncount it.
void outbox_written(Outbox& out, Traffic traffic, std::size_t bytes);
// Drops everything queued and refuses later pushes. Does not wake the writer.
void outbox_close(Outbox& out);
// Hands a written frame's buffer back for reuse (the writer calls it).
void outbox_recycle(Outbox& out, Bytes&& buffer);

}  // namespace net
