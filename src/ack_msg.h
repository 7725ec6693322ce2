#pragma once
// The frame acknowledgement: the viewer's two forms and the statistics the
// host reads from the longer one.
#include <cstdint>

#include "bytes.h"

namespace stream {

// The statistics a viewer may add to an acknowledgement; all 0 when absent.
struct AckStats {
    bool present = false;
    std::uint16_t view_width = 0;
    std::uint16_t view_height = 0;
    std::uint8_t decode_ms = 0;
    std::uint8_t present_ms = 0;
    bool operator==(const AckStats&) const = default;
};

inline constexpr std::size_t kAckSize = 5;
inline constexpr std::size_t kAckWithStatsSize = 12;
// Byte 5 of the 12-byte form: the statistics follow.
inline constexpr std::uint8_t kAckHasStats = 1;

// 2 and the sequence number: 5 bytes.
Bytes ack_message(std::uint32_t seq);
// The 12-byte form: 2, sequence number, 1, decode ms, present ms, view width, view height.
Bytes ack_message_with_stats(std::uint32_t seq, std::uint8_t decode_ms, std::uint8_t present_ms,
                             std::uint16_t view_width, std::uint16_t view_height);
// Present only for 12 bytes or more with byte 5 equal to 1.
AckStats parse_ack_stats(ByteView message);

}  // namespace stream
