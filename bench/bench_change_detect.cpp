// Change detection as the stream has it: the capture stores an unchanged
// 1920×1080 desktop frame into its slot, comparing it with the frame held
// there (the tiles that differ would join the slot's mask, which the encoder
// is told), against one plain memcmp of the whole frame, measured in the same
// run. Prints the time ratio (the aim: at most 1.5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture_frame.h"
#include "desktop_frame.h"

namespace {

template <class F>
double best_of(int rounds, F&& f) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto t = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    constexpr std::uint64_t W = 1920, H = 1080;
    const auto frame = bench::desktop(W, H, 1);
    // Two separate buffers, as the slot's frame and the grab's are.
    capture::FrameSlot slot;
    if (!capture::store_frame(slot, frame.pixels.data(), W * 4, W, H)) return std::fprintf(stderr, "no frame\n"), 1;
    const Bytes now = frame.pixels;

    volatile std::size_t sink = 0;
    double detect = 0, plain = 0;
    // Interleaved so that both see the same machine state.
    for (int pass = 0; pass < 3; ++pass) {
        detect = best_of(rounds, [&] { sink = sink + capture::store_frame(slot, now.data(), W * 4, W, H); });
        plain = best_of(rounds, [&] { sink = sink + (std::memcmp(slot.pixels.data(), now.data(), now.size()) == 0); });
    }
    if (slot.counter != 1) return std::fprintf(stderr, "an unchanged frame was stored\n"), 1;
    std::printf("unchanged 1920x1080: change detection %.3f ms, memcmp %.3f ms\n", detect * 1e3, plain * 1e3);
    std::printf("ratio detection/memcmp: %.2f (aim <= 1.5)\n", detect / plain);
    return 0;
}
