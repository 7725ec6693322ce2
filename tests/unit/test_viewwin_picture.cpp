// The viewer window's picture of the remote screen: what a new frame copies
// into it, how it is shrunk for a small image, and how it is painted.
#include <gtest/gtest.h>

#include <cstring>

#include "canvas.h"
#include "mac/viewwin_picture.h"
#include "viewer_shared.h"

namespace {

using canvas_rig::Canvas;
using viewwin::ViewerPicture;

image::Surface in_memory(int w, int h) { return image::Surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)); }

void fill(FrameBuffer& c, const TileRect& r, std::uint32_t rgb) {
    for (std::uint64_t y = r.y; y < r.y + r.height; ++y)
        for (std::uint64_t x = r.x; x < r.x + r.width; ++x) std::memcpy(&c.pixels[(y * c.width + x) * 4], &rgb, 4);
}

void new_canvas(ViewerShared& v, std::uint64_t w, std::uint64_t h, std::uint32_t rgb) {
    std::lock_guard lk(v.canvas_mu);
    v.canvas.width = w;
    v.canvas.height = h;
    v.canvas.pixels.assign(w * h * 4, 0);
    fill(v.canvas, {0, 0, w, h}, rgb);
    v.canvas.changed.reset_to({0, 0, w, h});
}

// The picture painted 1:1 onto a canvas of its size.
std::unique_ptr<Canvas> shown(const ViewerPicture& p, int w, int h) {
    auto c = std::make_unique<Canvas>(w, h, 0x000000);
    p.paint(c->cr(), {0, 0, static_cast<double>(w), static_cast<double>(h)});
    return c;
}

TEST(ViewerPicture, ReductionAndFilterFollowTheScale) {
    const std::pair<double, int> reductions[] = {{1.0, 1}, {0.759, 1}, {0.5, 1}, {0.499, 2}, {0.25, 2},
                                                 {0.249, 4}, {0.125, 4}, {0.1, 8}, {0.001, 8}};
    for (auto [scale, k] : reductions) EXPECT_EQ(viewwin::reduction_for(scale), k) << scale;
    EXPECT_EQ(viewwin::filter_for(1, 1), CAIRO_FILTER_NEAREST);
    EXPECT_EQ(viewwin::filter_for(0.759, 0.7593), CAIRO_FILTER_BILINEAR);
    EXPECT_EQ(viewwin::filter_for(1, 0.99), CAIRO_FILTER_BILINEAR);
}

TEST(ViewerPicture, ANewFrameCopiesOnlyItsChangedTiles) {
    auto v = viewer::new_shared();
    ViewerPicture p;
    EXPECT_EQ(p.update(*v, 1, in_memory).outcome, ViewerPicture::Outcome::empty) << "no frame yet";
    EXPECT_TRUE(p.empty());

    new_canvas(*v, 256, 128, 0x102030);
    auto u = p.update(*v, 1, in_memory);
    ASSERT_EQ(u.outcome, ViewerPicture::Outcome::updated);
    EXPECT_EQ(u.changed, (std::vector<TileRect>{{0, 0, 256, 128}}));
    EXPECT_EQ(shown(p, 256, 128)->at(200, 100), 0x102030u);

    {
        std::lock_guard lk(v->canvas_mu);
        fill(v->canvas, {128, 0, 128, 64}, 0xAA0000);
        v->canvas.changed.add({128, 0, 128, 64});
        fill(v->canvas, {0, 64, 64, 64}, 0x00BB00);  // not said to have changed
    }
    u = p.update(*v, 1, in_memory);
    EXPECT_EQ(u.changed, (std::vector<TileRect>{{128, 0, 128, 64}}));
    auto c = shown(p, 256, 128);
    EXPECT_EQ(c->at(130, 10), 0xAA0000u);
    EXPECT_EQ(c->at(10, 70), 0x102030u) << "only the changed tiles are copied";

    u = p.update(*v, 1, in_memory);
    EXPECT_EQ(u.outcome, ViewerPicture::Outcome::updated);
    EXPECT_TRUE(u.changed.empty()) << "nothing new";

    // A new size, or a new reduction, takes the whole canvas again.
    new_canvas(*v, 64, 32, 0x0000CC);
    {
        std::lock_guard lk(v->canvas_mu);
        (void)v->canvas.changed.take();
    }
    EXPECT_EQ(p.update(*v, 1, in_memory).changed, (std::vector<TileRect>{{0, 0, 64, 32}}));
    EXPECT_EQ(p.update(*v, 2, in_memory).changed, (std::vector<TileRect>{{0, 0, 64, 32}}));
    EXPECT_EQ(p.reduce(), 2);
    EXPECT_EQ(shown(p, 32, 16)->at(31, 15), 0x0000CCu);

    // No surface to be had: nothing to paint, and the next try starts anew.
    const auto refuse = [](int, int) { return image::Surface(); };
    EXPECT_EQ(p.update(*v, 4, refuse).outcome, ViewerPicture::Outcome::empty);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(p.update(*v, 4, in_memory).changed, (std::vector<TileRect>{{0, 0, 64, 32}}));

    {
        std::lock_guard lk(v->canvas_mu);
        v->canvas = FrameBuffer{};
    }
    EXPECT_EQ(p.update(*v, 1, in_memory).outcome, ViewerPicture::Outcome::empty);
}

TEST(ViewerPicture, AShrunkPictureAveragesWholeBlocks) {
    // 5 × 3 pixels, blue channel = x + 10 y, green = 100, red = 200.
    FrameBuffer c;
    c.width = 5;
    c.height = 3;
    c.pixels.resize(5 * 3 * 4);
    for (std::uint64_t y = 0; y < 3; ++y)
        for (std::uint64_t x = 0; x < 5; ++x) fill(c, {x, y, 1, 1}, 200u << 16 | 100u << 8 | (x + 10 * y));
    std::vector<unsigned char> out(3 * 2 * 4, 0xEE);
    viewwin::copy_reduced(c, {0, 0, 5, 3}, 2, out.data(), 3 * 4);
    // Blocks: (0..1, 0..1), (2..3, 0..1), (4, 0..1); (0..1, 2), (2..3, 2), (4, 2).
    const int blue[6] = {6 /* 0,1,10,11 → 5.5 */, 8 /* 2,3,12,13 → 7.5 */, 9 /* 4,14 */, 21 /* 20.5 */, 23, 24};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[static_cast<std::size_t>(i) * 4], blue[i]) << "block " << i;
        EXPECT_EQ(out[static_cast<std::size_t>(i) * 4 + 1], 100) << "block " << i;
        EXPECT_EQ(out[static_cast<std::size_t>(i) * 4 + 2], 200) << "block " << i;
    }

    // A changed pixel inside a block copies its whole block.
    auto v = viewer::new_shared();
    new_canvas(*v, 6, 4, 0x000000);
    ViewerPicture p;
    ASSERT_EQ(p.update(*v, 2, in_memory).outcome, ViewerPicture::Outcome::updated);
    {
        std::lock_guard lk(v->canvas_mu);
        fill(v->canvas, {3, 1, 1, 1}, 0xFFFFFF);
        v->canvas.changed.add({3, 1, 1, 1});
    }
    EXPECT_EQ(p.update(*v, 2, in_memory).changed, (std::vector<TileRect>{{2, 0, 2, 2}}));
    const auto s = shown(p, 3, 2);
    EXPECT_EQ(s->at(1, 0), 0x404040u) << "one white pixel in four";
    EXPECT_EQ(s->at(0, 0), 0x000000u);
}

// A surface the picture does not count as memory of its own, as an X pixmap:
// the picture then goes there through its staging copy.
image::Surface elsewhere(int w, int h) { return image::Surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)); }

// A picture larger than the staging allowance goes through a copy of a few
// rows, band after band, and still shows every pixel; one within it has a
// copy of all its rows.
TEST(ViewerPicture, APictureLargerThanItsStagingGoesThroughItInBands) {
    auto v = viewer::new_shared();
    new_canvas(*v, 64, 32, 0x102030);
    {
        std::lock_guard lk(v->canvas_mu);
        for (std::uint64_t y = 0; y < 32; ++y) fill(v->canvas, {0, y, 64, 1}, static_cast<std::uint32_t>(y * 8) << 8);
    }
    ViewerPicture banded(64 * 4 * 5);
    ASSERT_EQ(banded.update(*v, 1, elsewhere).outcome, ViewerPicture::Outcome::updated);
    EXPECT_EQ(banded.staging_rows(), 5);
    auto c = shown(banded, 64, 32);
    for (int y = 0; y < 32; ++y) EXPECT_EQ(c->at(y * 2, y), static_cast<std::uint32_t>(y * 8) << 8) << "row " << y;

    // Changed tiles, one taller than the copy, reach the picture too.
    {
        std::lock_guard lk(v->canvas_mu);
        fill(v->canvas, {8, 2, 8, 20}, 0xAA0000);
        v->canvas.changed.add({8, 2, 8, 20});
        fill(v->canvas, {40, 30, 4, 2}, 0x0000BB);
        v->canvas.changed.add({40, 30, 4, 2});
    }
    ASSERT_EQ(banded.update(*v, 1, elsewhere).outcome, ViewerPicture::Outcome::updated);
    c = shown(banded, 64, 32);
    EXPECT_EQ(c->at(8, 2), 0xAA0000u);
    EXPECT_EQ(c->at(15, 21), 0xAA0000u);
    EXPECT_EQ(c->at(16, 21), static_cast<std::uint32_t>(21 * 8) << 8);
    EXPECT_EQ(c->at(43, 31), 0x0000BBu);

    // Shrunk by 2 the picture is 32 × 16 and its bands hold whole blocks.
    ViewerPicture halved(32 * 4 * 3);
    ASSERT_EQ(halved.update(*v, 2, elsewhere).outcome, ViewerPicture::Outcome::updated);
    EXPECT_EQ(halved.staging_rows(), 3);
    EXPECT_EQ(shown(halved, 32, 16)->at(5, 5), 0xAA0000u);
    EXPECT_EQ(shown(halved, 32, 16)->at(20, 15), 0x0000BBu);

    ViewerPicture whole;
    ASSERT_EQ(whole.update(*v, 1, elsewhere).outcome, ViewerPicture::Outcome::updated);
    EXPECT_EQ(whole.staging_rows(), 32);
}

// The window chose the reduction for the size it laid out; a canvas that
// changed size since is left for the next call, not made into a picture at
// a reduction meant for another size.
TEST(ViewerPicture, ACanvasOfAnotherSizeThanLaidOutIsLeftForTheNextCall) {
    auto v = viewer::new_shared();
    new_canvas(*v, 64, 32, 0x102030);
    ViewerPicture p;
    EXPECT_EQ(p.update(*v, 1, in_memory, std::pair<std::uint64_t, std::uint64_t>{16, 16}).outcome,
              ViewerPicture::Outcome::again);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(p.update(*v, 1, in_memory, std::pair<std::uint64_t, std::uint64_t>{64, 32}).outcome,
              ViewerPicture::Outcome::updated);
    EXPECT_FALSE(p.empty());
}

}  // namespace
