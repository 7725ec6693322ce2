/*
 * Queues a relay connection's outgoing frames for its writer thread, counting queued bytes and
 * binary messages per run and keeping up to four large payload buffers for reuse. A push copies
 * prefix and payload into one buffer, taking a spare when one is big enough. The writer then calls
 * outbox_written to uncount each frame and outbox_recycle to hand its buffer back. Once
 * outbox_close has run, pushes fail and buffers handed back are freed.
 */
#include "net/outbox.h"

namespace net {

namespace {

// Control traffic has no counter, so callers skip counting on null.
std::atomic<std::uint64_t>* counter_of(Outbox& out, Traffic traffic) {
    switch (traffic) {
        case Traffic::Session: return &out.queued_session;
        case Traffic::Transfer: return &out.queued_transfers;
        case Traffic::Control: break;
    }
    return nullptr;
}

Status push(Outbox& out, std::uint8_t opcode, Traffic traffic, ByteView prefix, ByteView payload, bool bulk) {
    OutFrame frame{opcode, traffic, {}};
    const std::size_t size = prefix.size() + payload.size();
    // Only frames of at least kSpareMinBytes look for a spare, and the first one large enough is
    // taken: a 70000-byte frame can take a buffer of capacity 131072.
    if (size >= kSpareMinBytes) {
        std::lock_guard lk(out.mu);
        if (out.closed) return fail("conexão encerrada");
        for (auto it = out.spare.begin(); it != out.spare.end(); ++it) {
            if (it->capacity() >= size) {
                frame.payload = std::move(*it);
                out.spare.erase(it);
                break;
            }
        }
    }
    // The copy runs outside the lock, so `closed` is checked again below in case the outbox was
    // closed meanwhile.
    frame.payload.reserve(size);
    frame.payload.assign(prefix.begin(), prefix.end());
    frame.payload.insert(frame.payload.end(), payload.begin(), payload.end());
    {
        std::lock_guard lk(out.mu);
        if (out.closed) return fail("conexão encerrada");
        out.queued_bytes.fetch_add(frame.payload.size());
        if (auto* n = counter_of(out, traffic)) n->fetch_add(1);
        (bulk ? out.bulk : out.normal).push_back(std::move(frame));
    }
    out.cv.notify_one();
    return {};
}

}  // namespace

Status outbox_push(Outbox& out, std::uint8_t opcode, ByteView payload, bool bulk) {
    return push(out, opcode, Traffic::Control, {}, payload, bulk);
}

Status outbox_push(Outbox& out, Traffic traffic, ByteView prefix, ByteView payload, bool bulk) {
    return push(out, kOpBinary, traffic, prefix, payload, bulk);
}

void outbox_written(Outbox& out, Traffic traffic, std::size_t bytes) {
    out.queued_bytes.fetch_sub(bytes);
    if (auto* n = counter_of(out, traffic)) n->fetch_sub(1);
}

void outbox_recycle(Outbox& out, Bytes&& buffer) {
    if (buffer.capacity() < kSpareMinBytes) return;
    // Declared before the lock guard, so a dropped buffer is freed only after the lock is
    // released.
    Bytes dropped;
    std::lock_guard lk(out.mu);
    if (out.closed || out.spare.size() >= kSpareMaxBuffers) {
        dropped = std::move(buffer);
        return;
    }
    out.spare.push_back(std::move(buffer));
}

void outbox_close(Outbox& out) {
    // The queues and spares are swapped into locals so their memory is freed after the lock is
    // released.
    std::deque<OutFrame> normal, bulk;
    std::vector<Bytes> spare;
    {
        std::lock_guard lk(out.mu);
        out.closed = true;
        normal.swap(out.normal);
        bulk.swap(out.bulk);
        spare.swap(out.spare);
        out.queued_bytes.store(0);
        out.queued_session.store(0);
        out.queued_transfers.store(0);
    }
}

}  // namespace net
