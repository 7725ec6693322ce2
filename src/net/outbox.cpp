#include "net/outbox.h"

namespace net {

Status outbox_push(Outbox& out, std::uint8_t opcode, ByteView payload, bool bulk) {
    OutFrame frame{opcode, {}};
    if (payload.size() >= kSpareMinBytes) {
        std::lock_guard lk(out.mu);
        if (out.closed) return fail("conexão encerrada");
        for (auto it = out.spare.begin(); it != out.spare.end(); ++it) {
            if (it->capacity() >= payload.size()) {
                frame.payload = std::move(*it);
                out.spare.erase(it);
                break;
            }
        }
    }
    frame.payload.assign(payload.begin(), payload.end());
    {
        std::lock_guard lk(out.mu);
        if (out.closed) return fail("conexão encerrada");
        out.queued_bytes.fetch_add(frame.payload.size());
        (bulk ? out.bulk : out.normal).push_back(std::move(frame));
    }
    out.cv.notify_one();
    return {};
}

void outbox_recycle(Outbox& out, Bytes&& buffer) {
    if (buffer.capacity() < kSpareMinBytes) return;
    Bytes dropped;
    std::lock_guard lk(out.mu);
    if (out.closed || out.spare.size() >= kSpareMaxBuffers) {
        dropped = std::move(buffer);
        return;
    }
    out.spare.push_back(std::move(buffer));
}

void outbox_close(Outbox& out) {
    std::deque<OutFrame> normal, bulk;
    std::vector<Bytes> spare;
    {
        std::lock_guard lk(out.mu);
        out.closed = true;
        normal.swap(out.normal);
        bulk.swap(out.bulk);
        spare.swap(out.spare);
        out.queued_bytes.store(0);
    }
}

}  // namespace net
