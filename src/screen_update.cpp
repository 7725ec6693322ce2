#include "screen_update.h"

#include <mutex>
#include <utility>

#include "viewer_shared.h"

namespace net {

namespace {

// The frame counts once it is in the canvas, before the lock goes.
std::uint32_t compose_locked(ViewerShared& v, DecodedFrame frame) {
    std::lock_guard lk(v.canvas_mu);
    const std::uint32_t seq = codec::compose(std::move(frame), v.canvas, v.composed);
    v.frame_generation.fetch_add(1);
    return seq;
}

Result<std::uint32_t> decode_and_compose(ViewerShared& v, codec::CheckedFrame checked, std::uint64_t frame_memory) {
    codec::CanvasSize size;
    {
        std::lock_guard lk(v.canvas_mu);
        size = {v.canvas.width, v.canvas.height};
    }
    // Only this thread composes, so the size stays what it was just read as.
    if (codec::fits_beside(checked, size, frame_memory)) {
        auto frame = codec::decode_checked(std::move(checked), size, frame_memory);
        if (!frame) return fail(frame.error());
        return compose_locked(v, std::move(*frame));
    }
    // Too large to stand beside the canvas: decoded into it, the window
    // waiting for it meanwhile.
    std::lock_guard lk(v.canvas_mu);
    auto seq = codec::decode_into(checked, v.canvas, v.composed);
    if (seq) v.frame_generation.fetch_add(1);
    return seq;
}

}  // namespace

std::uint32_t apply_screen_update(ViewerShared& v, DecodedFrame frame) {
    const std::uint32_t seq = compose_locked(v, std::move(frame));
    // The window shows it now rather than at its next tick.
    viewer::wake_for_frame(v);
    return seq;
}

Result<std::uint32_t> decode_screen_frame(ViewerShared& v, ByteView message, std::uint64_t frame_memory) {
    auto checked = codec::check_frame(message);
    if (!checked) return fail(checked.error());
    auto seq = decode_and_compose(v, std::move(*checked), frame_memory);
    // The window shows it now rather than at its next tick.
    if (seq) viewer::wake_for_frame(v);
    return seq;
}

}  // namespace net
