/*
 * Tests the drawing helpers on a cairo canvas, and the image helpers for pixel buffers, PNG files
 * and window snapshots. Each draw test paints onto a fresh canvas_rig Canvas, which is white
 * unless another background is given. It then checks pixels with at, near, channel and brightness,
 * or with the ink_box around drawn pixels, so assertions rest on where ink lands rather than on
 * exact antialiasing. The image tests round-trip BGRA buffers through cgimage_from_bgra, write_png
 * and surface_from_png inside a TempDir. The window snapshot runs GTK in a child process on its
 * own virtual X server.
 */
#include "mac/draw.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canvas.h"
#include "eventually.h"
#include "mac/image.h"
#include "temp_dir.h"
#include "temp_home.h"
#include "xserver.h"

namespace fs = std::filesystem;

namespace {

using draw::Align;
using draw::Color;
using draw::Font;
using draw::Rect;
using draw::Weight;

using canvas_rig::brightness;
using canvas_rig::Canvas;
using canvas_rig::channel;
using canvas_rig::near;

}  // namespace

TEST(Draw, StrokeStaysInsideTheRectangle) {
    // A pixel to read and the colour expected there.
    struct Probe {
        int x, y;
        Color want;
    };
    struct Case {
        const char* what;
        Rect rect;
        double line_width;
        std::vector<Probe> probes;
    } cases[] = {
        {"width 2",
         {10, 10, 40, 20},
         2,
         {{9, 20, 0xFFFFFF}, {10, 20, 0}, {11, 20, 0}, {12, 20, 0xFFFFFF},
          {47, 20, 0xFFFFFF}, {48, 20, 0}, {49, 20, 0}, {50, 20, 0xFFFFFF},
          {30, 9, 0xFFFFFF}, {30, 10, 0}, {30, 29, 0}, {30, 30, 0xFFFFFF}, {30, 20, 0xFFFFFF}}},
        // The path of (245, 274, 305, 34) at width 1.2 is (245.6, 274.6, 303.8, 32.8):
        // the outer pixels are fully covered and nothing spills past them.
        {"width 1.2 on the input box",
         {245, 274, 305, 34},
         1.2,
         {{244, 290, 0xFFFFFF}, {245, 290, 0}, {549, 290, 0}, {550, 290, 0xFFFFFF},
          {400, 273, 0xFFFFFF}, {400, 274, 0}, {400, 307, 0}, {400, 308, 0xFFFFFF}}},
    };
    // The stroke lies inside the rectangle's edge. At width 2 on x 10 to 50 it covers columns
    // 10-11 and 48-49, leaving 9, 12, 47 and 50 white. Rows 10 and 29 are likewise covered, and
    // the centre (30, 20) stays empty.
    for (const auto& c : cases) {
        Canvas canvas(600, 320);
        // Radius 0 draws square corners, so the probes measure only how far the stroke reaches.
        draw::stroke_round_rect(canvas.cr(), 0x000000, c.rect, 0, c.line_width);
        for (const auto& p : c.probes) {
            // One step of fixed-point rounding is no spill.
            EXPECT_TRUE(near(canvas.at(p.x, p.y), p.want, 1)) << c.what << " at " << p.x << "," << p.y;
        }
    }
}

TEST(Draw, RoundedCornersAreCut) {
    Canvas canvas(100, 100, 0x000000);
    draw::fill_round_rect(canvas.cr(), 0xFFFFFF, {10, 10, 60, 40}, 10);
    EXPECT_EQ(canvas.at(10, 10), 0x000000u);  // the corner pixel is outside the arc
    EXPECT_EQ(canvas.at(10, 30), 0xFFFFFFu);
    EXPECT_EQ(canvas.at(40, 10), 0xFFFFFFu);
    draw::fill_round_rect(canvas.cr(), 0xFFFFFF, {10, 60, 20, 20}, 0);
    EXPECT_EQ(canvas.at(10, 60), 0xFFFFFFu);  // radius 0: square
}

TEST(Draw, GradientRunsFromTheStartColourDownToDarkRed) {
    struct Case {
        const char* what;
        Color start;
        bool as_button;
        bool pressed;
    } cases[] = {
        {"brand red", 0xE11B2E, false, false},
        {"any start colour", 0x00FF00, false, false},
        {"button", 0xE11B2E, true, false},
        {"pressed button is flat", 0xB41222, true, true},
    };
    for (const auto& c : cases) {
        Canvas canvas(60, 100);
        const Rect r{0, 0, 60, 100};
        // draw::button takes no colour, so its cases name the top colour the test expects it to
        // use: 0xE11B2E unpressed and 0xB41222 pressed.
        if (c.as_button) draw::button(canvas.cr(), "Salvar", c.pressed, r);
        else draw::gradient_round_rect(canvas.cr(), c.start, r);
        // Row 0 must match the start colour and row 99 kGradientEnd, each within 3 per channel.
        EXPECT_TRUE(near(canvas.at(30, 0), c.start, 3)) << c.what;
        EXPECT_TRUE(near(canvas.at(30, 99), draw::kGradientEnd, 3)) << c.what;
        // Halfway down lies halfway between the ends.
        for (int shift : {16, 8, 0}) {
            // For each channel shift, the expected value is the mean of the two end colours. Row
            // 50 of 0 to 99 lies about halfway, so a linear gradient comes within 4 of it.
            const int mid = (channel(c.start, shift) + channel(draw::kGradientEnd, shift)) / 2;
            EXPECT_NEAR(channel(canvas.at(2, 50), shift), mid, 4) << c.what;
        }
    }
}

TEST(Draw, OneLineTextIsPlacedByAlignment) {
    const Font font{15, Weight::regular};
    const std::string text = "Conectar";
    // text_width gives the advance. The bounds keep the expected positions below meaningful inside
    // the 200-wide rectangle.
    const double tw = draw::text_width(text, font);
    ASSERT_GT(tw, 40);
    ASSERT_LT(tw, 100);
    const Rect r{20, 10, 200, 30};
    struct Case {
        Align align;
        // Where the advance should start. For center with a tw of 60, that is 20 + (200 - 60) / 2
        // = 90. For right, the advance ends at 220.
        double left;
    } cases[] = {
        {Align::left, r.x},
        {Align::center, r.x + (r.width - tw) / 2},
        {Align::right, r.x + r.width - tw},
    };
    for (const auto& c : cases) {
        Canvas canvas(260, 50);
        draw::text_in_rect(canvas.cr(), text, font, 0x000000, c.align, r);
        auto box = canvas.ink_box();
        ASSERT_TRUE(box);
        // The ink lies within the measured advance: painter and hit tests agree.
        EXPECT_GE(box->left, c.left - 1) << int(c.align);
        // Glyph side bearings let ink start up to 3 pixels after the advance and end up to 4
        // before it. One pixel of slack the other way absorbs antialiasing.
        EXPECT_LE(box->left, c.left + 3) << int(c.align);
        EXPECT_LE(box->right, c.left + tw + 1) << int(c.align);
        EXPECT_GE(box->right, c.left + tw - 4) << int(c.align);
        // Vertically inside the rectangle, around its middle.
        EXPECT_GE(box->top, r.y);
        EXPECT_LE(box->bottom, r.y + r.height);
        // Half the height is 15, so the middle of the ink must lie within 4 of y 25.
        EXPECT_NEAR((box->top + box->bottom) / 2.0, r.y + r.height / 2, 4);
    }
}

TEST(Draw, WidthsGrowWithSizeAndWeight) {
    const std::string text = "Conexões Recentes";
    const double regular = draw::text_width(text, {15, Weight::regular});
    EXPECT_GT(draw::text_width(text, {16, Weight::regular}), regular);
    EXPECT_GT(draw::text_width(text, {15, Weight::bold}), regular);
    // Only GE is required, so a semibold no wider than regular still passes.
    EXPECT_GE(draw::text_width(text, {15, Weight::semibold}), regular);
    EXPECT_EQ(draw::text_width("", {15, Weight::regular}), 0);
    // Measured as one line: a line break does not make the text narrower.
    EXPECT_GE(draw::text_width("Conexões\nRecentes", {15, Weight::regular}),
              draw::text_width("Conexões", {15, Weight::regular}));
    // The measured height of one line must exceed the font size of 15.
    EXPECT_GT(draw::text_size(text, {15, Weight::regular}).height, 15);
}

TEST(Draw, OverflowStartsAtTheLeftEdgeAndEndsInAnEllipsis) {
    const Font font{15, Weight::regular};
    // Forty M's are over twice the 150-pixel width (asserted next), so every alignment must cut
    // the text.
    const std::string text(40, 'M');
    const Rect r{20, 10, 150, 30};
    ASSERT_GT(draw::text_width(text, font), 2 * r.width);
    // The advance of the single ellipsis character, U+2026, bounds where the last glyph of the cut
    // text starts.
    const double ellipsis = draw::text_width("\u2026", font);
    ASSERT_GT(ellipsis, 5);
    for (Align align : {Align::left, Align::center, Align::right}) {
        Canvas canvas(260, 50);
        draw::text_in_rect(canvas.cr(), text, font, 0x000000, align, r);
        auto box = canvas.ink_box();
        ASSERT_TRUE(box);
        // Overflowing text starts at r.x for every alignment, so center and right do not push it
        // off the left of the rectangle.
        EXPECT_LE(box->left, r.x + 3) << int(align);
        EXPECT_GE(box->left, r.x) << int(align);
        EXPECT_LE(box->right, r.x + r.width + 1) << int(align);
        // Ink must reach within the ellipsis width plus 12 of the right edge, so the cut is not
        // made far too early.
        EXPECT_GT(box->right, r.x + r.width - ellipsis - 12) << int(align);
        // The last glyph is three dots on the baseline, not the top of another M.
        auto tail = canvas.ink_box(static_cast<int>(box->right - ellipsis + 3), box->right);
        ASSERT_TRUE(tail);
        EXPECT_GT(tail->top, box->top + (box->bottom - box->top) / 2) << int(align);
        // The first 8 columns reach the full ink height, so the line begins with an M rather than
        // an ellipsis.
        auto head = canvas.ink_box(box->left, box->left + 8);
        ASSERT_TRUE(head);
        EXPECT_LE(head->top, box->top + 1);
    }
}

TEST(Draw, WrappedTextStaysInItsRectangle) {
    const Rect r{10, 10, 100, 40};
    const std::string text =
        "Nenhum computador salvo ainda. Em Conexões Recentes, clique com o botão direito num computador.";
    Canvas canvas(200, 120);
    // A 13-point sentence in a 100x40 box is far longer than one line of 100 pixels.
    draw::wrapped_text(canvas.cr(), text, {13, Weight::regular}, 0x000000, r);
    auto box = canvas.ink_box();
    ASSERT_TRUE(box);
    EXPECT_GE(box->left, r.x);
    EXPECT_LE(box->right, r.x + r.width);
    EXPECT_GE(box->top, r.y);
    // One pixel short of the bottom edge, so no wrapped line spills into the row below.
    EXPECT_LE(box->bottom, r.y + r.height - 1);
    // More than one line is drawn: there is ink in the lower half as well.
    bool lower = false;
    // Scans rows 32 to 49 across the whole canvas. Ink there shows that a second line was drawn.
    for (int y = static_cast<int>(r.y + 22); y < r.y + r.height && !lower; ++y)
        for (int x = 0; x < canvas.width() && !lower; ++x) lower = canvas.ink(x, y);
    EXPECT_TRUE(lower);
}

TEST(Draw, ABlockWrapsIntoItsLinesAndIsCutOnlyBeyondThem) {
    const Font font{13, Weight::regular};
    const struct {
        std::string text;
        int max_lines, lines;
        bool cut;
    } cases[] = {
        {"curto", 2, 1, false},
        {"Permita a Gravação de Tela e a Acessibilidade para receber suporte neste computador.", 2, 2, false},
        // A word wider than the line breaks inside itself rather than being cut.
        {"/home/ana.souza/Library/Application-Support/Palvero-Remote/settings.json", 2, 2, false},
        {"Permita a Gravação de Tela e a Acessibilidade para receber suporte neste computador.", 1, 1, true},
        {std::string(300, 'm'), 3, 3, true},
        {"uma\nlinha", 2, 1, false},  // a line break from outside starts no line of its own
    };
    // The long single word breaks inside itself to fill two lines without a cut. The 300 m's
    // overflow three lines and are cut. The embedded newline stays within one line.
    for (const auto& c : cases) {
        // Wraps at width 300 into at most max_lines. The result gives the lines used, whether an
        // ellipsis cut the text, and the size.
        const draw::Block b = draw::text_block(c.text, font, 300, c.max_lines);
        EXPECT_EQ(b.lines, c.lines) << c.text;
        EXPECT_EQ(b.ellipsized, c.cut) << c.text;
        EXPECT_LE(b.size.width, 300) << c.text;
        Canvas canvas(340, 80);
        // Draws into a 300x60 rectangle at (20, 10), the same width as the measurement, so the ink
        // must stay within x 20 to 320.
        draw::text_block_in_rect(canvas.cr(), c.text, font, 0x000000, {20, 10, 300, 60}, c.max_lines);
        const auto box = canvas.ink_box();
        ASSERT_TRUE(box) << c.text;
        EXPECT_GE(box->left, 20) << c.text;
        EXPECT_LE(box->right, 320) << c.text;
        // Centred on the rectangle's height.
        EXPECT_NEAR((box->top + box->bottom) / 2.0, 40, 4) << c.text;
        // The ink can be no taller than the measured block, so the measurement and the drawing
        // agree.
        EXPECT_LE(box->bottom - box->top, b.size.height) << c.text;
    }
}

TEST(Draw, TextFromOutsideIsDrawnAsPlainText) {
    const Font font{15, Weight::regular};
    // Markup would hide the tags; invalid bytes and NULs must not stop the text.
    EXPECT_GT(draw::text_width("<b>x</b>", font), draw::text_width("x", font) * 4);
    // Built with length 3, the string keeps its NUL, and the text after it must still add width.
    EXPECT_GT(draw::text_width(std::string("a\0b", 3), font), draw::text_width("ab", font));
    // 0xFF is not valid UTF-8. A result wider than "ab" shows something is drawn in its place and
    // b is kept.
    EXPECT_GT(draw::text_width("a\xFF" "b", font), draw::text_width("ab", font));
    Canvas canvas(200, 40);
    // An invalid byte and a tag in one string must still give ink.
    draw::text_in_rect(canvas.cr(), "a\xFF<i>b", font, 0x000000, Align::left, {0, 0, 200, 40});
    EXPECT_TRUE(canvas.ink_box());
}

TEST(Draw, CardShadowFallsBelowTheCard) {
    struct Case {
        Rect card;
        int probe_x;
    } cases[] = {
        {{50, 50, 200, 100}, 150},
        {{50, 50, 100, 200}, 100},  // another size: its own shadow, not the cached one
        {{50, 50, 200, 100}, 150},  // and the first size again, now from the cache
    };
    // The third case repeats the first size after a different one, so any shadow kept from an
    // earlier call must still match its card's size.
    for (const auto& c : cases) {
        Canvas canvas(400, 320);
        draw::card(canvas.cr(), c.card);
        const int bottom = static_cast<int>(c.card.y + c.card.height);
        const int top = static_cast<int>(c.card.y);
        const int mid_y = (top + bottom) / 2;
        EXPECT_EQ(canvas.at(c.probe_x, mid_y), 0xFFFFFFu);                        // the card is white
        // The border colour appears at the card's own left column, so the border is drawn inside
        // the rectangle.
        EXPECT_EQ(canvas.at(static_cast<int>(c.card.x), mid_y), 0xE3E6EBu);       // its border, inside it
        EXPECT_LT(canvas.at(c.probe_x, bottom + 1), 0xFFFFFFu);                   // shadow just below
        // Just below the card is darker than 3 pixels above it, so the shadow falls downward
        // rather than evenly around.
        EXPECT_LT(brightness(canvas.at(c.probe_x, bottom + 1)), brightness(canvas.at(c.probe_x, top - 3)));
        // Brightness above 3 * 0xE0 keeps the shadow faint.
        EXPECT_GT(brightness(canvas.at(c.probe_x, bottom + 1)), 3 * 0xE0);        // and a faint one
        EXPECT_EQ(canvas.at(c.probe_x, bottom + 20), 0xFFFFFFu);                  // gone further down
    }
}

TEST(Draw, PageHeaderDrawsItsCardAndTexts) {
    Canvas canvas(940, 712);
    // page_header takes no rectangle, so the positions checked below are fixed by the function on
    // this 940x712 canvas.
    draw::page_header(canvas.cr(), "Configurações", "Os ajustes deste computador.");
    // The card's border colour is expected at (220, 400).
    EXPECT_EQ(canvas.at(220, 400), 0xE3E6EBu);
    // Title ink within columns 244 to 888 must fall between rows 194 and 238.
    auto title = canvas.ink_box(244, 888);
    ASSERT_TRUE(title);
    EXPECT_GE(title->top, 194);
    EXPECT_LE(title->bottom, 238);
}

TEST(Image, BgraPixelsSurviveAPngRoundTrip) {
    // Blue, green, red, then a byte that must be ignored.
    const Bytes pixels = {
        0x10, 0x20, 0x30, 0x99, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x7F,
        0x00, 0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
    };
    // Expected colours by row, then column, written as 0xRRGGBB. Reading back masks off the fourth
    // byte.
    const Color want[2][3] = {{0x302010, 0x0000FF, 0x00FF00}, {0xFF0000, 0xFFFFFF, 0x000000}};
    auto s = image::cgimage_from_bgra(pixels, 3, 2);
    ASSERT_TRUE(s);
    // RGB24 has no alpha, which matches the fourth input byte being ignored.
    EXPECT_EQ(cairo_image_surface_get_format(s.get()), CAIRO_FORMAT_RGB24);

    testing_support::TempDir dir;
    const fs::path png = dir.path() / "tela.png";
    ASSERT_TRUE(image::write_png(s.get(), png));
    const std::string bytes = testing_support::slurp(png);
    auto back = image::surface_from_png(as_bytes(bytes));
    ASSERT_TRUE(back);
    ASSERT_EQ(cairo_image_surface_get_width(back.get()), 3);
    ASSERT_EQ(cairo_image_surface_get_height(back.get()), 2);
    // Cairo requires a flush before its pixel data is read directly.
    cairo_surface_flush(back.get());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            const unsigned char* row =
                cairo_image_surface_get_data(back.get()) + y * cairo_image_surface_get_stride(back.get());
            std::uint32_t v;
            // memcpy reads one native-endian 32-bit pixel without an unaligned access. Cairo
            // stores RGB24 as 0x00RRGGBB in such a word, hence the mask.
            std::memcpy(&v, row + 4 * x, 4);
            EXPECT_EQ(v & 0xFFFFFF, want[y][x]) << x << "," << y;
        }
    int files = 0;
    // Only tela.png may remain, so write_png must leave no other file in the folder.
    for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1);  // no temporary file left behind
}

TEST(Image, ShortOrEmptyPixelBuffersGiveNoImage) {
    struct Case {
        std::uint32_t w, h;
        std::size_t bytes;
        bool image;
    } cases[] = {
        {0, 1, 4, false},          {1, 0, 4, false},       {2, 2, 15, false},
        {2, 2, 16, true},          {2, 2, 20, true},       {40000, 1, 160000, false},
        {65536, 65536, 16, false},  // w*4*h would overflow 32 bits
    };
    // Each image needs w * h * 4 bytes, so 2x2 needs 16: 15 is refused, and 16 or 20 are accepted.
    // Zero width or height gives no image. 40000x1 is refused even though its 160000 bytes
    // suffice.
    for (const auto& c : cases) {
        const Bytes pixels(c.bytes, 0x55);
        // The result is a handle, so it is tested for being non-null.
        EXPECT_EQ(static_cast<bool>(image::cgimage_from_bgra(pixels, c.w, c.h)), c.image)
            << c.w << "x" << c.h << " from " << c.bytes;
    }
}

TEST(Image, WritePngReplacesTheFileOrLeavesItAlone) {
    testing_support::TempDir dir;
    const fs::path png = dir.path() / "main-home.png";
    // A null surface is reported as success, yet no file is written.
    EXPECT_TRUE(image::write_png(nullptr, png));
    EXPECT_FALSE(fs::exists(png));

    const Bytes one(4, 0x80);
    auto small = image::cgimage_from_bgra(one, 1, 1);
    // The 1x1 file is written first, then replaced by the 5x4 one.
    ASSERT_TRUE(image::write_png(small.get(), png));
    const Bytes many(4 * 5 * 4, 0x40);
    auto bigger = image::cgimage_from_bgra(many, 5, 4);
    ASSERT_TRUE(image::write_png(bigger.get(), png));
    auto back = image::surface_from_png(as_bytes(testing_support::slurp(png)));
    ASSERT_TRUE(back);
    // Width 5 read back shows the second write replaced the first.
    EXPECT_EQ(cairo_image_surface_get_width(back.get()), 5);

    // A missing parent folder makes the write fail.
    EXPECT_FALSE(image::write_png(bigger.get(), dir.path() / "missing" / "x.png"));
}

TEST(Image, BytesThatAreNoPngGiveNoPicture) {
    const Bytes pixels(4 * 4 * 4, 0x33);
    auto s = image::cgimage_from_bgra(pixels, 4, 4);
    testing_support::TempDir dir;
    ASSERT_TRUE(image::write_png(s.get(), dir.path() / "a.png"));
    const std::string png = testing_support::slurp(dir.path() / "a.png");
    ASSERT_TRUE(image::surface_from_png(as_bytes(png)));
    // The inputs are empty, plain text, only the first 8 bytes, half the file, and the file with
    // its first six bytes swapped for a GIF header. None of them may decode.
    const std::string cases[] = {"", "not a picture", png.substr(0, 8), png.substr(0, png.size() / 2),
                                 "GIF89a" + png.substr(6)};
    for (const auto& bytes : cases) EXPECT_FALSE(image::surface_from_png(as_bytes(bytes))) << bytes.size();
}

TEST(Image, PicturesAreScaledIntoTheirRectangle) {
    const Bytes red = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF,
                       0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
    // All four pixels are opaque red, read back as 0xFF0000.
    auto picture = image::cgimage_from_bgra(red, 2, 2);
    Canvas canvas(60, 60);
    // Stretched into 20x30 at (10, 10), the picture must cover columns 10 to 29 and rows 10 to 39.
    // The probes just outside stay white.
    image::draw_picture(canvas.cr(), picture, {10, 10, 20, 30});
    EXPECT_EQ(canvas.at(10, 10), 0xFF0000u);
    EXPECT_EQ(canvas.at(29, 39), 0xFF0000u);
    EXPECT_EQ(canvas.at(9, 20), 0xFFFFFFu);
    EXPECT_EQ(canvas.at(30, 20), 0xFFFFFFu);
    EXPECT_EQ(canvas.at(20, 40), 0xFFFFFFu);
    image::draw_picture(canvas.cr(), nullptr, {0, 0, 60, 60});  // absent: nothing
    EXPECT_EQ(canvas.at(40, 50), 0xFFFFFFu);
}

TEST(Image, TheProgramCarriesEveryPictureAtItsSize) {
    const image::Icons& icons = image::load_icons();
    // The same address on a second call shows both calls return one shared set.
    EXPECT_EQ(&icons, &image::load_icons());  // decoded once
    struct Case {
        const char* what;
        cairo_surface_t* picture;
        int w, h;
    } cases[] = {
        {"sidebar 0", icons.sidebar[0].get(), 28, 28},
        {"sidebar 1", icons.sidebar[1].get(), 28, 28},
        {"sidebar 2", icons.sidebar[2].get(), 28, 30},
        {"sidebar 3", icons.sidebar[3].get(), 28, 28},
        {"sidebar 4", icons.sidebar[4].get(), 28, 28},
        {"logo", icons.logo.get(), 100, 98},
        {"wide header", icons.header_wide.get(), 431, 141},
        {"second header", icons.header_second.get(), 263, 89},
        {"sidebar foot", icons.sidebar_foot.get(), 165, 115},
        {"maker", icons.maker_logo.get(), 120, 50},
        {"ID badge", icons.id_badge.get(), 93, 90},
        {"copy", icons.copy.get(), 33, 30},
        {"connect card", icons.connect_card.get(), 30, 30},
        {"ID box", icons.id_box.get(), 26, 23},
        {"password box", icons.password_box.get(), 24, 24},
        {"security", icons.security.get(), 44, 48},
        {"row menu", icons.row_menu.get(), 20, 26},
        {"security left", icons.security_left.get(), 262, 120},
        {"security right", icons.security_right.get(), 194, 112},
    };
    // Each picture must be present and have exactly its listed pixel size.
    for (const auto& c : cases) {
        ASSERT_NE(c.picture, nullptr) << c.what;
        EXPECT_EQ(cairo_image_surface_get_width(c.picture), c.w) << c.what;
        EXPECT_EQ(cairo_image_surface_get_height(c.picture), c.h) << c.what;
        // Something is drawn in every picture.
        Canvas canvas(c.w, c.h, 0x808080);
        image::draw_picture(canvas.cr(), c.picture, {0, 0, double(c.w), double(c.h)});
        bool changed = false;
        for (int y = 0; y < c.h && !changed; ++y)
            for (int x = 0; x < c.w && !changed; ++x) changed = canvas.at(x, y) != 0x808080;
        EXPECT_TRUE(changed) << c.what;
    }
}

namespace {

// Red on top and blue below, so a snapshot stored upside down is detected. Returning TRUE stops
// other draw handlers.
gboolean paint_halves(GtkWidget* widget, cairo_t* cr, gpointer) {
    const int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    draw::fill_round_rect(cr, 0xFF0000, {0, 0, double(w), h / 2.0}, 0);
    draw::fill_round_rect(cr, 0x0000FF, {0, h / 2.0, double(w), h / 2.0}, 0);
    return TRUE;
}

// Prints the reason to stderr and returns code, so each failure ends the child with its own exit
// code.
int why(int code, const char* what) {
    std::fprintf(stderr, "snapshot: %s\n", what);
    return code;
}

// Runs in a process of its own (GTK binds to one display for good): a window
// on a private virtual X server, red above and blue below, photographed.
int snapshot_on_private_display() {
    auto x = testing_support::XServer::start(false, "640x480x24");
    if (!x) return why(10, "no Xvfb came up");
    ::setenv("DISPLAY", x->name().c_str(), 1);
    // Limits GDK to X11 so it uses the Xvfb display.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return why(11, "GTK did not start");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, 120, 80);
    g_signal_connect(area, "draw", G_CALLBACK(paint_halves), nullptr);
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_widget_show_all(window);
    // Runs pending events and polls every 10 ms until the area is mapped and allocated 120x80,
    // giving up after kEventuallyLimit.
    const bool shown = testing_support::eventually(
        [&] {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            return gtk_widget_get_mapped(area) && gtk_widget_get_allocated_width(area) == 120 &&
                   gtk_widget_get_allocated_height(area) == 80;
        },
        testing_support::kEventuallyLimit, std::chrono::milliseconds(10));
    if (!shown) return why(12, "the window was not shown at 120x80");

    testing_support::TempDir dir;
    const fs::path png = dir.path() / "main-home.png";
    if (!image::snapshot_window(window, png)) return why(13, "snapshot_window failed");
    auto back = image::surface_from_png(as_bytes(testing_support::slurp(png)));
    if (!back) return why(14, "the snapshot is no PNG");
    if (cairo_image_surface_get_width(back.get()) != 120 || cairo_image_surface_get_height(back.get()) != 80) return why(15, "the snapshot has the wrong size");
    cairo_surface_flush(back.get());
    auto pixel = [&](int px, int py) {
        std::uint32_t v;
        std::memcpy(&v, cairo_image_surface_get_data(back.get()) + py * cairo_image_surface_get_stride(back.get()) + 4 * px, 4);
        return v & 0xFFFFFF;
    };
    // Pixel (60, 5) lies in the red top half and (60, 74) in the blue bottom half.
    if (pixel(60, 5) != 0xFF0000 || pixel(60, 74) != 0x0000FF) return why(16, "the snapshot is not upright");  // upright

    GtkWidget* empty = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const fs::path none = dir.path() / "viewer.png";
    // A window with no child that was never shown must report success yet write no file.
    if (!image::snapshot_window(empty, none) || fs::exists(none)) return why(17, "a window without content gave a file");  // no content: no file
    return 0;
}

}  // namespace

TEST(Image, SnapshotOfAWindowIsUprightAtItsSize) {
    if (!testing_support::XServer::available()) GTEST_SKIP() << "no Xvfb";
    // The threadsafe style runs the test binary again for the child instead of forking the current
    // process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit skips destructors and atexit handlers, so the exit code is exactly the value returned.
    EXPECT_EXIT(std::_Exit(snapshot_on_private_display()), ::testing::ExitedWithCode(0), "");
}
