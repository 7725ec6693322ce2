#include "net/outbox.h"

namespace net {

Status outbox_push(Outbox& out, std::uint8_t opcode, ByteView payload, bool bulk) {
    OutFrame frame{opcode, Bytes(payload.begin(), payload.end())};
    {
        std::lock_guard lk(out.mu);
        if (out.closed) return fail("conexão encerrada");
        out.queued_bytes.fetch_add(frame.payload.size());
        (bulk ? out.bulk : out.normal).push_back(std::move(frame));
    }
    out.cv.notify_one();
    return {};
}

void outbox_close(Outbox& out) {
    std::deque<OutFrame> normal, bulk;
    {
        std::lock_guard lk(out.mu);
        out.closed = true;
        normal.swap(out.normal);
        bulk.swap(out.bulk);
        out.queued_bytes.store(0);
    }
}

}  // namespace net
