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
#include "net/ws_message.h"
#include "result.h"

namespace net {

inline constexpr std::uint8_t kOpText = 1;
inline constexpr std::uint8_t kOpBinary = 2;
inline constexpr std::uint8_t kOpClose = 8;
inline constexpr std::uint8_t kOpPing = 9;
inline constexpr std::uint8_t kOpPong = 10;

struct OutFrame {
    std::uint8_t opcode = 0;
    Bytes payload;
};

struct Outbox {
    std::mutex error_sender_mu;
    Sender<WsMessage> error_sender;  // the session's incoming channel, used once on a write failure

    std::condition_variable cv;
    std::mutex mu;  // guards the queues and the two flags below
    std::deque<OutFrame> normal;
    std::deque<OutFrame> bulk;
    bool closed = false;
    bool stop_when_empty = false;

    // Payload buffers of written large frames, reused by later pushes so a
    // stream of screen frames does not fault in fresh pages for every frame.
    std::vector<Bytes> spare;

    std::atomic<std::uint64_t> queued_bytes{0};  // payload bytes queued and not yet written
    std::atomic<bool> broken{false};             // the writer failed; set once
};

inline constexpr std::size_t kSpareMinBytes = 64 * 1024;
inline constexpr std::size_t kSpareMaxBuffers = 4;

// Error "conexão encerrada" once the outbox is closed.
Status outbox_push(Outbox& out, std::uint8_t opcode, ByteView payload, bool bulk);
// Drops everything queued and refuses later pushes. Does not wake the writer.
void outbox_close(Outbox& out);
// Hands a written frame's buffer back for reuse (the writer calls it).
void outbox_recycle(Outbox& out, Bytes&& buffer);

}  // namespace net
