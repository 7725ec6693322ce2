#pragma once
// The viewer's frame path: one screen-frame message checked, decoded and
// composed into the viewer's canvas, one way or the other, on the session
// worker's thread.
#include <cstdint>

#include "bytes.h"
#include "codec.h"
#include "result.h"

struct ViewerShared;

namespace net {

// Composes a decoded frame into the viewer's canvas, then wakes the window;
// its sequence number.
std::uint32_t apply_screen_update(ViewerShared& v, DecodedFrame frame);

// Checks, decodes and composes one screen-frame message into the viewer's
// canvas; its sequence number, or the decoding error. The canvas and a frame
// decoded beside it stay within `frame_memory` together; a frame that would
// not is decoded straight into the canvas instead.
Result<std::uint32_t> decode_screen_frame(ViewerShared& v, ByteView message,
                                          std::uint64_t frame_memory = codec::FRAME_MEMORY);

}  // namespace net
