// The viewer's frame path: both ways of decoding a frame end with the frame
// in the canvas and the window woken.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "codec.h"
#include "codec_encode.h"
#include "screen_update.h"
#include "viewer_shared.h"

namespace {

// Makes a w × h picture of four bytes per pixel with every byte set to shade, then sets each
// fourth byte (index 3, 7, 11, …) to 255; a 128 × 100 picture is 51,200 bytes.
Bytes picture(std::uint64_t w, std::uint64_t h, std::uint8_t shade) {
    Bytes px(w * h * 4, shade);
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    return px;
}

// A bound that a 128 × 100 canvas and a whole new picture beside it exceed.
constexpr std::uint64_t kSmallMemory = 64 << 10;

TEST(ScreenUpdate, BothWaysOfDecodingWakeTheWindowOnceTheFrameCounts) {
    EncoderState enc;
    enc.threads = 1;
    std::vector<Bytes> frames;
    for (std::uint8_t shade : {40, 200}) {
        // Frame ids run 1 and then 2, from frames.size() + 1; with NO_LIMIT and an empty TileMask
        // each whole picture must come out as exactly one message.
        auto m = codec::encode_changes(enc, static_cast<std::uint32_t>(frames.size() + 1), 128, 100,
                                       picture(128, 100, shade), codec::NO_LIMIT, TileMask());
        ASSERT_TRUE(m && m->size() == 1);
        frames.push_back(std::move(m->front()));
    }
    auto v = viewer::new_shared();
    struct Wake {
        bool canvas_free;
        std::uint64_t generation;
    };
    std::vector<Wake> wakes;
    // The waker checks canvas_mu with try_lock and releases it at once, so it records whether the
    // canvas was free when the window was woken without holding the lock.
    viewer::set_frame_waker(*v, [&] {
        const bool free = v->canvas_mu.try_lock();
        if (free) v->canvas_mu.unlock();
        wakes.push_back({free, v->frame_generation.load()});
    });
    // Returns true when the checked frame does not fit beside the current canvas within
    // kSmallMemory, the case in which it goes straight into the canvas; the canvas size is read
    // under canvas_mu.
    const auto straight_in = [&](const Bytes& m) {
        const auto checked = codec::check_frame(m);
        std::lock_guard lk(v->canvas_mu);
        return checked && !codec::fits_beside(*checked, {v->canvas.width, v->canvas.height}, kSmallMemory);
    };

    ASSERT_FALSE(straight_in(frames[0])) << "the first frame is decoded beside the empty canvas";
    // Each decode is expected to return the new frame count: 1 for the first frame, then 2.
    ASSERT_EQ(net::decode_screen_frame(*v, frames[0], kSmallMemory), 1u);
    ASSERT_TRUE(straight_in(frames[1])) << "the second does not fit beside it";
    ASSERT_EQ(net::decode_screen_frame(*v, frames[1], kSmallMemory), 2u);

    ASSERT_EQ(wakes.size(), 2u) << "a frame decoded straight into the canvas wakes the window too";
    for (std::size_t i = 0; i < wakes.size(); ++i) {
        EXPECT_TRUE(wakes[i].canvas_free) << "the window may take the canvas at once";
        EXPECT_EQ(wakes[i].generation, i + 1) << "woken once the frame counts";
    }
    std::lock_guard lk(v->canvas_mu);
    // The first canvas byte may be up to 4 away from the shade 200 that was encoded.
    EXPECT_NEAR(v->canvas.pixels[0], 200, 4) << "the second picture is in the canvas";
}

}  // namespace
