// Decoding and composing a fully changed 1920×1080 frame on the viewer
// against a direct TurboJPEG decompress of the same JPEG data, measured in
// the same run:
// - one whole-frame tile: throughput ratio, aim >= 0.9;
// - the same frame as 135 tiles of 128×128: throughput ratio, aim >= 0.9.
// The direct reference decompresses each JPEG into a buffer made beforehand
// and does nothing else.
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec.h"
#include "codec_encode.h"
#include "desktop_frame.h"
#include "le.h"

namespace {

// Wall time elapsed since `t`, in seconds, on the steady clock.
double seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One encoded tile: `rect` says where its pixels belong in the full frame, and `data` holds its
// JPEG bytes.
struct Jpeg {
    TileRect rect;
    Bytes data;
};

// One screen-frame message carrying these tiles.
Bytes frame_message(std::uint32_t seq, std::uint64_t w, std::uint64_t h, const std::vector<Jpeg>& tiles) {
    // Layout: one kind byte, then the sequence number in 4 bytes, width, height and tile count in
    // 2 bytes each, then per tile x, y, width and height (2 bytes each), the JPEG length (4 bytes)
    // and the JPEG itself. The sequence number sits at offset 1, which main relies on when it
    // renumbers a message in place.
    Bytes m{msgs::kind_byte(PeerMessageKind::ScreenFrame)};
    le::put(m, seq, 4);
    le::put(m, std::uint32_t(w), 2);
    le::put(m, std::uint32_t(h), 2);
    le::put(m, std::uint32_t(tiles.size()), 2);
    for (const auto& t : tiles) {
        le::put(m, std::uint32_t(t.rect.x), 2);
        le::put(m, std::uint32_t(t.rect.y), 2);
        le::put(m, std::uint32_t(t.rect.width), 2);
        le::put(m, std::uint32_t(t.rect.height), 2);
        le::put(m, std::uint32_t(t.data.size()), 4);
        m.insert(m.end(), t.data.begin(), t.data.end());
    }
    return m;
}

std::vector<Jpeg> encode(const bench::Canvas& c, const std::vector<TileRect>& rects) {
    // One compressor is reused for every rectangle at quality 70, and any failure ends the program
    // rather than returning a partial list.
    codec::Compressor comp;
    std::vector<Jpeg> out;
    for (const auto& r : rects) {
        auto j = codec::encode_jpeg(comp, c.pixels.data(), c.width * 4, r, 70);
        if (!j) {
            std::fprintf(stderr, "encode failed: %s\n", j.error().c_str());
            std::exit(1);
        }
        out.push_back({r, std::move(*j)});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
    constexpr std::uint64_t W = 1920, H = 1080;
    // Two different screens, alternated, so that every frame changes everything.
    const bench::Canvas screens[2] = {bench::desktop(W, H, 1), bench::desktop(W, H, 2)};

    // Per tile layout, it holds the JPEGs and ready messages for both screens. The two times keep
    // the best run seen, starting at 1e9 so the first measurement always replaces them.
    struct Case {
        const char* name;
        std::vector<Jpeg> jpegs[2];
        Bytes messages[2];
        double t_direct = 1e9, t_ours = 1e9;
    };
    Case cases[2];
    cases[0].name = "one whole-frame tile";
    cases[1].name = "135 tiles of 128x128";
    for (int s = 0; s < 2; ++s) {
        cases[0].jpegs[s] = encode(screens[s], {TileRect{0, 0, W, H}});
        cases[1].jpegs[s] = encode(screens[s], codec::tile_grid(W, H));
        for (auto& c : cases) c.messages[s] = frame_message(0, W, H, c.jpegs[s]);
    }

    tjhandle tj = tjInitDecompress();
    Bytes target(W * H * 4);
    // Each tile is decompressed straight into its place in `target`, using a row pitch of W*4 and
    // 4 bytes a pixel. For example, a tile at x=128, y=0 starts 512 bytes in.
    auto direct = [&](const std::vector<Jpeg>& jpegs) {
        for (const auto& j : jpegs) {
            const int w = int(j.rect.width), h = int(j.rect.height);
            unsigned char* to = target.data() + (j.rect.y * W + j.rect.x) * 4;
            if (tjDecompress2(tj, const_cast<unsigned char*>(j.data.data()), j.data.size(), to, w, int(W * 4), h,
                              TJPF_BGRX, 0) != 0) {
                std::fprintf(stderr, "direct decompress failed\n");
                std::exit(1);
            }
        }
    };

    FrameBuffer canvas;
    codec::ComposeHistory history;
    std::uint32_t seq = 0;
    // Three passes of `rounds` frames alternate the two screens with i % 2, so each frame differs
    // from the one before. Only the fastest time of each kind is kept.
    for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i < rounds; ++i) {
            for (auto& c : cases) {
                auto t = std::chrono::steady_clock::now();
                direct(c.jpegs[i % 2]);
                c.t_direct = std::min(c.t_direct, seconds(t));

                // Each message is numbered afresh, as the host would.
                Bytes& m = c.messages[i % 2];
                ++seq;
                // The sequence number is overwritten at offset 1 so each decode sees a new number.
                // Decoding and composing are timed together.
                le::store(m.data() + 1, seq, 4);
                t = std::chrono::steady_clock::now();
                auto frame = codec::decode_frame(m);
                if (!frame) return std::fprintf(stderr, "decode failed: %s\n", frame.error().c_str()), 1;
                codec::compose(std::move(*frame), canvas, history);
                c.t_ours = std::min(c.t_ours, seconds(t));
            }
        }
    }
    tjDestroy(tj);

    const double px = double(W * H);
    // Throughput is whole-frame pixels over the best time, so t_direct / t_ours is our throughput
    // over the direct one. For example, 10 ms direct and 11 ms ours gives 0.91.
    for (const auto& c : cases) {
        // The size shown is that of the first screen's message only.
        std::printf("%s (%zu bytes):\n", c.name, c.messages[0].size());
        std::printf("  direct decompress: %.2f ms, %.1f Mpx/s\n", c.t_direct * 1e3, px / c.t_direct / 1e6);
        std::printf("  decode + compose:  %.2f ms, %.1f Mpx/s\n", c.t_ours * 1e3, px / c.t_ours / 1e6);
        std::printf("  ratio decode+compose/direct throughput: %.2f (aim >= 0.9)\n", c.t_direct / c.t_ours);
    }
    return 0;
}
