// Frame acknowledgements and the send window: the host's bookkeeping of
// frames in flight, and the wait before each frame.
#include <algorithm>

#include "net/ws7.h"
#include "stream.h"

namespace stream {

namespace {

// Unsigned distance, as sequence numbers grow; negative differences count as 0.
std::uint32_t outstanding(std::uint32_t last_sent, std::uint32_t acked) {
    return last_sent > acked ? last_sent - acked : 0;
}

void forget_in_flight(StreamShared& s, std::uint32_t last_sent) {
    s.acked_seq = last_sent;  // caller holds acked_mu
    std::lock_guard lk(s.in_flight_mu);
    s.in_flight.clear();
}

}  // namespace

void on_frame_ack(StreamShared& s, std::uint32_t seq, const AckStats& stats) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> rtt;
    {
        std::lock_guard lk(s.in_flight_mu);
        while (!s.in_flight.empty() && s.in_flight.front().seq <= seq) {
            if (s.in_flight.front().seq == seq) {
                rtt = std::max(now - s.in_flight.front().sent_at, std::chrono::steady_clock::duration::zero());
            }
            s.in_flight.pop_front();
        }
    }
    if (rtt) {
        std::lock_guard lk(s.rtt_mu);
        s.rtt_samples.push_back(RttSample{stats, *rtt});
    }
    std::lock_guard lk(s.acked_mu);
    s.acked_seq = std::max(s.acked_seq, seq);
    s.wake.notify_one();
}

void note_sent(StreamShared& s, std::uint32_t seq, std::chrono::steady_clock::time_point at) {
    std::lock_guard lk(s.in_flight_mu);
    if (s.in_flight.size() >= StreamShared::MAX_IN_FLIGHT) s.in_flight.pop_front();
    s.in_flight.push_back(InFlightFrame{at, seq});
}

std::vector<RttSample> take_rtt_samples(StreamShared& s) {
    std::lock_guard lk(s.rtt_mu);
    return std::exchange(s.rtt_samples, {});
}

std::chrono::steady_clock::duration wait_send_window(StreamShared& s, const std::function<std::uint64_t()>& queued,
                                                     std::uint32_t last_sent, std::uint32_t window,
                                                     std::chrono::steady_clock::duration ack_deadline) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto deadline = start + ack_deadline;
    std::unique_lock lk(s.acked_mu);
    for (;;) {
        if (s.resync.exchange(false)) forget_in_flight(s, last_sent);
        if (s.stopped) break;
        const std::uint64_t q = queued();
        if (outstanding(last_sent, s.acked_seq) < window && q <= MAX_QUEUED_BYTES) break;
        const auto now = clock::now();
        if (q > 0) {
            // A slow link, not lost acknowledgements: keep waiting as long as bytes are queued.
            deadline = std::max(deadline, now + ack_deadline);
            s.wake.wait_for(lk, QUEUE_POLL);
        } else if (now >= deadline) {
            forget_in_flight(s, last_sent);
            break;
        } else {
            s.wake.wait_until(lk, deadline);
        }
    }
    return clock::now() - start;
}

std::chrono::steady_clock::duration wait_send_window(StreamShared& s, ws7::WsConnection& conn, std::uint32_t last_sent,
                                                     std::uint32_t window) {
    return wait_send_window(
        s,
        [&conn] {
            // A frame joining the relay's queue now would keep a new link waiting for ever on a busy relay.
            const std::uint64_t q = ws7::queued_bytes(conn);
            return ws7::link_waiting(conn) ? std::max<std::uint64_t>(q, MAX_QUEUED_BYTES + 1) : q;
        },
        last_sent, window);
}

}  // namespace stream
