// Change detection of an unchanged 1920×1080 desktop frame against one plain
// memcmp of the whole frame, measured in the same run. Prints the time ratio
// (the aim: at most 1.5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec_encode.h"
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
    const auto frame = bench::desktop(1920, 1080, 1);
    // Two separate buffers, as the encoder's previous frame and the new one are.
    EncoderState state;
    state.previous = frame.pixels;
    state.width = frame.width;
    state.height = frame.height;
    const Bytes now = frame.pixels;

    volatile std::size_t sink = 0;
    double detect = 0, plain = 0;
    // Interleaved so that both see the same machine state.
    for (int pass = 0; pass < 3; ++pass) {
        detect = best_of(rounds, [&] { sink = sink + codec::changed_tiles(state, 1920, 1080, now).size(); });
        plain = best_of(rounds, [&] { sink = sink + (std::memcmp(state.previous.data(), now.data(), now.size()) == 0); });
    }
    std::printf("unchanged 1920x1080: change detection %.3f ms, memcmp %.3f ms\n", detect * 1e3, plain * 1e3);
    std::printf("ratio detection/memcmp: %.2f (aim <= 1.5)\n", detect / plain);
    return 0;
}
