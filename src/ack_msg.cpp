/*
 * Builds and reads the frame acknowledgement: the statistics form is the 5-byte form with seven
 * bytes appended, and parse_ack_stats reads them back at fixed offsets.
 */
#include "ack_msg.h"

#include "le.h"
#include "peer_kind.h"

namespace stream {

Bytes ack_message(std::uint32_t seq) {
    Bytes out{msgs::kind_byte(PeerMessageKind::FrameAck)};
    le::put(out, seq, 4);
    return out;
}

Bytes ack_message_with_stats(std::uint32_t seq, std::uint8_t decode_ms, std::uint8_t present_ms,
                             std::uint16_t view_width, std::uint16_t view_height) {
    Bytes out = ack_message(seq);
    out.insert(out.end(), {kAckHasStats, decode_ms, present_ms});
    le::put(out, view_width, 2);
    le::put(out, view_height, 2);
    return out;
}

AckStats parse_ack_stats(ByteView m) {
    // A short message, one of another kind, or one without the flag gives the all-zero AckStats,
    // whose present is false.
    if (m.size() < kAckWithStatsSize || !msgs::is_kind(m, PeerMessageKind::FrameAck) || m[5] != kAckHasStats) return {};
    return AckStats{true, le::u16(m, 8), le::u16(m, 10), m[6], m[7]};
}

}  // namespace stream
