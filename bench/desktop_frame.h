/*
 * Paints a synthetic desktop into a BGRA byte buffer. Canvas owns the pixels and clips every
 * write, mix blends colours, and text and window build strokes and rectangles on top. desktop
 * draws in a fixed order, so later parts cover earlier ones: the gradient, two windows, a shaded
 * panel and then the task bar. Every random choice comes from one mt19937 seeded by the caller, so
 * a seed and size always give the same bytes, but adding or reordering any draw changes every
 * later choice.
 */
#pragma once
// Desktop-like BGRA test pictures for the screen benchmarks: a wallpaper
// gradient, overlapping windows with title bars, lines of text-like strokes,
// a photo-like panel and a task bar. Deterministic for a seed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "bytes.h"

namespace bench {

// Pixels are stored row after row, four bytes each in B, G, R, A order, and every byte starts at
// 255.
struct Canvas {
    std::uint64_t width, height;
    Bytes pixels;

    Canvas(std::uint64_t w, std::uint64_t h) : width(w), height(h), pixels(w * h * 4, 255) {}

    // Points off the canvas are dropped silently, so shapes may hang over an edge. The colour is
    // 0xRRGGBB with its low byte stored first: 0x2B579A is stored as 9A, 57, 2B, FF.
    void put(std::int64_t x, std::int64_t y, std::uint32_t rgb) {
        if (x < 0 || y < 0 || x >= std::int64_t(width) || y >= std::int64_t(height)) return;
        auto* p = pixels.data() + (std::uint64_t(y) * width + std::uint64_t(x)) * 4;
        p[0] = rgb & 0xFF, p[1] = (rgb >> 8) & 0xFF, p[2] = (rgb >> 16) & 0xFF, p[3] = 255;
    }
    void fill(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::uint32_t rgb) {
        // The loop bounds are clipped to the canvas first, so a width or height of 0 or less draws
        // nothing and oversized rectangles cost no extra work.
        for (std::int64_t j = std::max<std::int64_t>(y, 0); j < std::min<std::int64_t>(y + h, height); ++j) {
            for (std::int64_t i = std::max<std::int64_t>(x, 0); i < std::min<std::int64_t>(x + w, width); ++i) put(i, j, rgb);
        }
    }
};

inline std::uint32_t mix(std::uint32_t a, std::uint32_t b, double t) {
    // Linear blend per channel, clamped and truncated: mix(0x000000, 0xFFFFFF, 0.5) gives 127.5,
    // stored as 0x7F in each channel.
    auto ch = [&](int s) {
        const double v = ((a >> s) & 0xFF) * (1 - t) + ((b >> s) & 0xFF) * t;
        return std::uint32_t(std::clamp(v, 0.0, 255.0)) << s;
    };
    return ch(16) | ch(8) | ch(0);
}

// Rows of glyph-like strokes on a page, as a text editor or browser shows.
inline void text(Canvas& c, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::mt19937& rng,
                 std::uint32_t ink = 0x202428) {
    // Lines are 18 pixels apart, and one is drawn only while it and 12 rows below it fit above y +
    // h. With h 26, the first line at y + 6 passes (18 < 26) and the next at y + 24 fails (36 ≥
    // 26).
    for (std::int64_t line = y + 6; line + 12 < y + h; line += 18) {
        std::int64_t cx = x + 8;
        // Each line stops a random amount short, up to a third of w, so the right edge looks
        // ragged; the + 1 keeps the modulus nonzero when w is small.
        const std::int64_t end = x + w - 8 - std::int64_t(rng() % (w / 3 + 1));
        while (cx < end) {
            const int word = 2 + int(rng() % 8);
            for (int g = 0; g < word && cx < end; ++g) {
                const int gw = 4 + int(rng() % 4);
                const int shape = int(rng() % 4);
                // Glyphs are 11 rows tall with a stem in their first column. Shape 0 is solid, the
                // other shapes get bars on rows 0, 5 and 10, and shape 2 adds a right stem.
                for (int k = 0; k < 11; ++k) {
                    if (shape == 0 || k % 5 == 0) c.fill(cx, line + k, gw, 1, ink);  // bars
                    c.put(cx, line + k, ink);                                        // stems
                    if (shape == 2) c.put(cx + gw - 1, line + k, ink);
                }
                if (shape == 3) c.fill(cx, line + 10, gw, 1, mix(ink, 0xFFFFFF, 0.5));  // antialiased edge
                cx += gw + 1;
            }
            cx += 5;
        }
    }
}

inline void window(Canvas& c, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::uint32_t title,
                   std::mt19937& rng, std::uint32_t page = 0xFFFFFF) {
    c.fill(x - 1, y - 1, w + 2, h + 2, 0x505050);  // border
    for (std::int64_t j = 0; j < 28; ++j) c.fill(x, y + j, w, 1, mix(title, 0xFFFFFF, j / 60.0));
    text(c, x + 4, y + 2, std::min<std::int64_t>(w / 3, 300), 26, rng, 0xFFFFFF);
    c.fill(x, y + 28, w, 24, 0xECECEC);  // toolbar
    for (std::int64_t b = x + 8; b + 18 < x + w / 2; b += 28) c.fill(b, y + 31, 18, 18, mix(title, 0xECECEC, 0.4));
    c.fill(x, y + 52, w, h - 52, page);
    text(c, x, y + 56, w - 16, h - 60, rng);
    c.fill(x + w - 12, y + 52, 12, h - 52, 0xDDDDDD);  // scroll bar
    c.fill(x + w - 10, y + 70, 8, 60, 0xA0A0A0);
}

// A 1920×1080 (or any size) desktop.
inline Canvas desktop(std::uint64_t w = 1920, std::uint64_t h = 1080, unsigned seed = 1) {
    Canvas c(w, h);
    std::mt19937 rng(seed);
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
            c.put(std::int64_t(x), std::int64_t(y),
                  mix(mix(0x1B3A5C, 0x6C8FB0, double(y) / double(h)), 0x3B6E4F, double(x) / double(w) * 0.4));
        }
    }
    const auto W = std::int64_t(w), H = std::int64_t(h);
    window(c, W / 20, H / 12, W / 2, H * 2 / 3, 0x2B579A, rng);
    window(c, W * 2 / 5, H / 5, W / 2, H / 2, 0x7A3E9D, rng);
    // A photo-like panel in the second window: smooth shading with grain.
    for (std::int64_t y = H / 5 + 80; y < H / 5 + 80 + H / 5; ++y) {
        for (std::int64_t x = W * 2 / 5 + 30; x < W * 2 / 5 + 30 + W / 6; ++x) {
            const double t = std::sin(x * 0.03) * 0.5 + 0.5, u = std::cos(y * 0.05) * 0.5 + 0.5;
            // The grain of -4..4 pulls each pixel toward white or black by at most 4/60. It uses
            // one random draw per pixel, so the panel's size shifts every later random choice.
            const int grain = int(rng() % 9) - 4;
            std::uint32_t px = mix(mix(0xD08040, 0x3070C0, t), 0x40A050, u);
            px = mix(px, grain > 0 ? 0xFFFFFF : 0x000000, std::abs(grain) / 60.0);
            c.put(x, y, px);
        }
    }
    c.fill(0, H - 40, W, 40, 0x202830);  // task bar
    for (std::int64_t b = 10; b < W / 3; b += 52) c.fill(b, H - 34, 40, 28, mix(0x3A7BD5, 0x202830, (b % 3) * 0.3));
    text(c, W - 140, H - 38, 130, 36, rng, 0xE0E0E0);
    return c;
}

}  // namespace bench
