// Encoding 1920×1080 desktop frames at quality 70 on the calling thread, as
// the screen loop does (told by the capture what changed), against direct
// TurboJPEG compresses of the same pixels, measured in the same run:
// - a fully changed frame (one whole-frame tile) against one compress of the
//   frame: throughput ratio, aim >= 0.9;
// - 30% of the tiles changed (tile path) against a compress of each changed
//   tile: throughput ratio, aim >= 0.8.
// The same paths with helper threads are shown apart, as speed-ups over the
// calling thread alone.
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture_frame.h"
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
    // What changed from a to b, as the capture finds it.
    capture::FrameSlot probe;
    (void)capture::store_frame(probe, a.pixels.data(), W * 4, W, H);
    probe.changed = TileMask::none(W, H);
    (void)capture::store_frame(probe, b.pixels.data(), W * 4, W, H);
    const TileMask told = probe.changed;
    std::vector<TileRect> changed;
    std::uint64_t changed_pixels = 0;
    for (const auto& t : codec::tile_grid(W, H)) {
        if (!told.has(t.x / TILE_SIZE, t.y / TILE_SIZE)) continue;
        changed.push_back(t);
        changed_pixels += t.width * t.height;
    }

    // References: one compress of the whole frame, and one of each changed
    // tile, straight from BGRX with the frame's pitch.
    tjhandle tj = tjInitCompress();
    unsigned long cap = tjBufSize(int(W), int(H), TJSAMP_444);
    unsigned char* buf = tjAlloc(int(cap));
    auto compress = [&](const Bytes& px, const TileRect& r) {
        unsigned long size = cap;
        tjCompress2(tj, px.data() + (r.y * W + r.x) * 4, int(r.width), int(W * 4), int(r.height), TJPF_BGRX, &buf,
                    &size, TJSAMP_444, 70, TJFLAG_NOREALLOC);
        return std::size_t{size};
    };
    const TileRect frame{0, 0, W, H};

    struct Path {
        EncoderState whole, tiles;
        double t_whole = 1e9, t_tiles = 1e9;
        std::size_t bytes_whole = 0, bytes_tiles = 0;
    };
    Path paths[2];  // the calling thread only, and helper threads as the machine allows
    paths[0].whole.threads = paths[0].tiles.threads = 1;
    for (auto& p : paths) {
        (void)codec::encode_changes(p.whole, 0, W, H, a.pixels, codec::NO_LIMIT, TileMask());
        (void)codec::encode_changes(p.tiles, 0, W, H, a.pixels, codec::NO_LIMIT, TileMask());
    }
    double t_direct = 1e9, t_direct_tiles = 1e9;
    std::size_t bytes_direct = 0, bytes_direct_tiles = 0;
    for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i < rounds; ++i) {
            auto t = std::chrono::steady_clock::now();
            bytes_direct = compress(i % 2 ? other.pixels : a.pixels, frame);
            t_direct = std::min(t_direct, seconds(t));
            // The tiles the tile path encodes in this round, one compress each.
            const Bytes& now = i % 2 ? a.pixels : b.pixels;
            t = std::chrono::steady_clock::now();
            std::size_t sum = 0;
            for (const auto& r : changed) sum += compress(now, r);
            t_direct_tiles = std::min(t_direct_tiles, seconds(t));
            bytes_direct_tiles = sum;
            for (auto& p : paths) {
                // Alternating pictures: every call sees a fully changed frame.
                t = std::chrono::steady_clock::now();
                auto r = codec::encode_changes(p.whole, std::uint32_t(i), W, H, i % 2 ? other.pixels : a.pixels,
                                               codec::NO_LIMIT, TileMask());
                p.t_whole = std::min(p.t_whole, seconds(t));
                if (!r || r->size() != 1) return std::fprintf(stderr, "whole-frame encode failed\n"), 1;
                p.bytes_whole = r->front().size();

                // a → b → a …: the same 42 tiles change every time.
                t = std::chrono::steady_clock::now();
                auto s = codec::encode_changes(p.tiles, std::uint32_t(i), W, H, now, codec::NO_LIMIT, told);
                p.t_tiles = std::min(p.t_tiles, seconds(t));
                if (!s || s->size() != 1) return std::fprintf(stderr, "tile encode failed\n"), 1;
                p.bytes_tiles = s->front().size();
            }
        }
    }
    tjFree(buf);
    tjDestroy(tj);

    const double px = double(W * H);
    const double tile_px = double(changed_pixels);
    std::printf("direct compress 1920x1080 q70: %.2f ms, %zu bytes, %.1f Mpx/s\n", t_direct * 1e3, bytes_direct,
                px / t_direct / 1e6);
    std::printf("direct compress of the %zu changed tiles, one each: %.2f ms, %zu bytes, %.1f Mpx/s\n",
                changed.size(), t_direct_tiles * 1e3, bytes_direct_tiles, tile_px / t_direct_tiles / 1e6);
    const Path& one = paths[0];
    const Path& many = paths[1];
    std::printf("calling thread only:\n");
    std::printf("  whole-frame path: %.2f ms, %zu bytes, %.1f Mpx/s\n", one.t_whole * 1e3, one.bytes_whole,
                px / one.t_whole / 1e6);
    std::printf("  tile path, %zu of 135 tiles (%.0f%%): %.2f ms, %zu bytes, %.1f Mpx/s\n", changed.size(),
                100.0 * double(changed.size()) / 135, one.t_tiles * 1e3, one.bytes_tiles, tile_px / one.t_tiles / 1e6);
    std::printf("  ratio whole-frame path/direct frame compress: %.2f (aim >= 0.9)\n", t_direct / one.t_whole);
    std::printf("  ratio tile path/direct compress of the same tiles: %.2f (aim >= 0.8)\n",
                t_direct_tiles / one.t_tiles);
    std::printf("with helper threads:\n");
    std::printf("  whole-frame path: %.2f ms, %zu bytes, %.1f Mpx/s, %.2fx the calling thread only\n",
                many.t_whole * 1e3, many.bytes_whole, px / many.t_whole / 1e6, one.t_whole / many.t_whole);
    std::printf("  tile path: %.2f ms, %zu bytes, %.1f Mpx/s, %.2fx the calling thread only\n", many.t_tiles * 1e3,
                many.bytes_tiles, tile_px / many.t_tiles / 1e6, one.t_tiles / many.t_tiles);
    return 0;
}
