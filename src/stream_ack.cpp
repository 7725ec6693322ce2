// Frame acknowledgements: the viewer's two message forms and the host's reading of them.
#include <algorithm>

#include "stream.h"

namespace stream {

namespace {

constexpr std::uint8_t kFrameAck = 2;

void put_le(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes ack_message(std::uint32_t seq) {
    Bytes out{kFrameAck};
    put_le(out, seq, 4);
    return out;
}

Bytes ack_message_with_stats(std::uint32_t seq, std::uint8_t decode_ms, std::uint8_t present_ms,
                             std::uint16_t view_width, std::uint16_t view_height) {
    Bytes out = ack_message(seq);
    out.insert(out.end(), {1, decode_ms, present_ms});
    put_le(out, view_width, 2);
    put_le(out, view_height, 2);
    return out;
}

AckStats parse_ack_stats(ByteView m) {
    if (m.size() < 12 || m[0] != kFrameAck || m[5] != 1) return {};
    return AckStats{true, static_cast<std::uint16_t>(m[8] | m[9] << 8), static_cast<std::uint16_t>(m[10] | m[11] << 8),
                    m[6], m[7]};
}

void on_frame_ack(StreamShared& s, std::uint32_t seq, const AckStats& stats) {
    // Will also retire the frames in flight and hand the round trip to the
    // tuner; for now only the send window learns of the acknowledgement.
    (void)stats;
    {
        std::lock_guard lk(s.acked_mu);
        s.acked_seq = std::max(s.acked_seq, seq);
    }
    signal(s);
}

}  // namespace stream
