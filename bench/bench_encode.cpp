// Encoding 1920×1080 desktop frames at quality 70 against one direct
// TurboJPEG compress of the same pixels, measured in the same run:
// - a fully changed frame (one whole-frame tile): throughput ratio, aim >= 0.9;
// - 30% of the tiles changed (tile path): per-pixel throughput ratio, aim >= 0.8;
// - the tile path on the calling thread alone against one direct compress of
//   each of the same changed tiles: time ratio, aim >= 0.9.
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec_encode.h"
#include "desktop_frame.h"

namespace {

double seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
    constexpr std::uint64_t W = 1920, H = 1080;
    const auto a = bench::desktop(W, H, 1);
    const auto other = bench::desktop(W, H, 2);  // a fully changed screen

    // The same screen with one window's page redrawn: 7 × 6 = 42 of 135 tiles.
    auto b = a;
    {
        std::mt19937 rng(9);
        bench::Canvas page(W, H);
        page.pixels = a.pixels;
        page.fill(3 * 128, 2 * 128, 7 * 128, 6 * 128, 0xF4F6F8);
        bench::text(page, 3 * 128, 2 * 128, 7 * 128, 6 * 128, rng);
        b.pixels = page.pixels;
    }
    EncoderState probe;
    probe.previous = a.pixels, probe.width = W, probe.height = H;
    const auto changed = codec::changed_tiles(probe, W, H, b.pixels);
    std::uint64_t changed_pixels = 0;
    for (const auto& t : changed) changed_pixels += t.width * t.height;

    // Reference: one compress of the whole frame, straight from BGRX with its pitch.
    tjhandle tj = tjInitCompress();
    unsigned long cap = tjBufSize(int(W), int(H), TJSAMP_444);
    unsigned char* buf = tjAlloc(int(cap));
    auto direct = [&](const Bytes& px) {
        unsigned long size = cap;
        tjCompress2(tj, px.data(), int(W), int(W * 4), int(H), TJPF_BGRX, &buf, &size, TJSAMP_444, 70,
                    TJFLAG_NOREALLOC);
        return size;
    };

    struct Path {
        EncoderState whole, tiles;
        double t_whole = 1e9, t_tiles = 1e9;
        std::size_t bytes_whole = 0, bytes_tiles = 0;
    };
    Path paths[2];  // helper threads as the machine allows, and none
    paths[1].whole.threads = paths[1].tiles.threads = 1;
    for (auto& p : paths) (void)codec::encode_frame(p.tiles, 0, W, H, a.pixels);  // tiles' previous frame: a
    // Reference for the tile path: the same changed tiles, each compressed
    // straight from the frame, nothing else (no detection, no copy, no message).
    auto direct_tiles = [&](const Bytes& px) {
        std::size_t total = 0;
        for (const auto& t : changed) {
            unsigned long size = cap;
            const unsigned char* src = px.data() + (t.y * W + t.x) * 4;
            tjCompress2(tj, src, int(t.width), int(W * 4), int(t.height), TJPF_BGRX, &buf, &size, TJSAMP_444, 70,
                        TJFLAG_NOREALLOC);
            total += size;
        }
        return total;
    };
    double t_direct = 1e9, t_direct_tiles = 1e9;
    std::size_t bytes_direct = 0, bytes_direct_tiles = 0;
    for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i < rounds; ++i) {
            auto t = std::chrono::steady_clock::now();
            bytes_direct = direct(i % 2 ? other.pixels : a.pixels);
            t_direct = std::min(t_direct, seconds(t));
            t = std::chrono::steady_clock::now();
            bytes_direct_tiles = direct_tiles(i % 2 ? a.pixels : b.pixels);
            t_direct_tiles = std::min(t_direct_tiles, seconds(t));
            for (auto& p : paths) {
                // Alternating pictures: every call sees a fully changed frame.
                t = std::chrono::steady_clock::now();
                auto r = codec::encode_frame(p.whole, std::uint32_t(i), W, H, i % 2 ? other.pixels : a.pixels);
                p.t_whole = std::min(p.t_whole, seconds(t));
                if (!r || r->size() != 1) return std::fprintf(stderr, "whole-frame encode failed\n"), 1;
                p.bytes_whole = r->front().size();

                // a → b → a …: the same 42 tiles change every time.
                t = std::chrono::steady_clock::now();
                auto s = codec::encode_frame(p.tiles, std::uint32_t(i), W, H, i % 2 ? a.pixels : b.pixels);
                p.t_tiles = std::min(p.t_tiles, seconds(t));
                if (!s || s->size() != 1) return std::fprintf(stderr, "tile encode failed\n"), 1;
                p.bytes_tiles = s->front().size();
            }
        }
    }
    tjFree(buf);
    tjDestroy(tj);

    const double px = double(W * H);
    std::printf("direct compress 1920x1080 q70: %.2f ms, %zu bytes, %.1f Mpx/s\n", t_direct * 1e3, bytes_direct,
                px / t_direct / 1e6);
    std::printf("direct compress of the %zu changed tiles one by one: %.2f ms, %zu bytes\n", changed.size(),
                t_direct_tiles * 1e3, bytes_direct_tiles);
    for (int k = 0; k < 2; ++k) {
        const auto& p = paths[k];
        std::printf("%s:\n", k == 0 ? "with helper threads" : "calling thread only");
        std::printf("  whole-frame path: %.2f ms, %zu bytes, %.1f Mpx/s\n", p.t_whole * 1e3, p.bytes_whole,
                    px / p.t_whole / 1e6);
        std::printf("  tile path, %zu of 135 tiles (%.0f%%): %.2f ms, %zu bytes, %.1f Mpx/s\n", changed.size(),
                    100.0 * double(changed.size()) / 135, p.t_tiles * 1e3, p.bytes_tiles,
                    double(changed_pixels) / p.t_tiles / 1e6);
        std::printf("  ratio whole-frame/direct throughput: %.2f (aim >= 0.9)\n", t_direct / p.t_whole);
        std::printf("  ratio tile-path/direct per-pixel throughput: %.2f (aim >= 0.8)\n",
                    (double(changed_pixels) / p.t_tiles) / (px / t_direct));
        if (k == 1) {
            std::printf("  ratio direct-tiles/tile-path time: %.2f (aim >= 0.9)\n", t_direct_tiles / p.t_tiles);
        }
    }
    return 0;
}
