/*
 * Draws shapes with Cairo and text with Pango. Every text call builds a fresh layout through
 * make_layout, which fixes the font family and font options, so a text measured without a surface
 * (null cairo_t) and the same text drawn come out the same width. Long texts are cut by shown_part
 * before Pango sees them. Each drawing call wraps its changes in a Saved guard, so the source,
 * line width, path and clip go back to what the caller had. The only state kept across calls is
 * the per-thread cache of blurred shadow masks, which card reuses for each integer card size.
 */
#include "draw.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "utf8.h"

namespace draw {

namespace {

// Releases the reference held by a Pango context or layout when its unique_ptr goes out of scope.
struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
using ContextPtr = std::unique_ptr<PangoContext, GObjectUnref>;
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectUnref>;

// Each deleter below pairs a Cairo or Pango object with its own free function, so the unique_ptrs
// in this file release it on every return path.
struct FontDescriptionFree {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
struct FontOptionsFree {
    void operator()(cairo_font_options_t* o) const { cairo_font_options_destroy(o); }
};
struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct PatternDestroy {
    void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;

// Saves the Cairo state for one operation so none of it leaks into the next.
class Saved {
public:
    // Construction pushes the state and destruction pops it, so the guard must live until the last
    // drawing call in the scope that should see the changed state.
    explicit Saved(cairo_t* cr) : cr_(cr) { cairo_save(cr_); }
    ~Saved() { cairo_restore(cr_); }
    // Copying is deleted because a copy would restore the same cairo_t a second time.
    Saved(const Saved&) = delete;
    Saved& operator=(const Saved&) = delete;

private:
    cairo_t* cr_;
};

// Regular, and any value outside the three cases, falls through to normal weight.
PangoWeight pango_weight(Weight w) {
    switch (w) {
        case Weight::semibold: return PANGO_WEIGHT_SEMIBOLD;
        case Weight::bold: return PANGO_WEIGHT_BOLD;
        case Weight::regular: break;
    }
    return PANGO_WEIGHT_NORMAL;
}

// Pango wants valid UTF-8 without NULs; texts from outside may be neither.
std::string clean_text(std::string_view text) {
    // Invalid UTF-8 goes through utf8::lossy; valid input is copied unchanged.
    std::string out = utf8::valid(text) ? std::string(text) : utf8::lossy(text);
    std::string::size_type pos = 0;
    // Each NUL is replaced by a three-byte sequence, and pos jumps past the inserted bytes to
    // resume the scan. For example, the 3-byte "a\0b" becomes 5 bytes.
    while ((pos = out.find('\0', pos)) != std::string::npos) {
        out.replace(pos, 1, "\xEF\xBF\xBD");
        pos += 3;
    }
    return out;
}

// Every option fixed, with unhinted metrics: the width of a text is then the
// same whether it is measured for a hit test or laid out on any surface.
std::unique_ptr<cairo_font_options_t, FontOptionsFree> fixed_font_options() {
    std::unique_ptr<cairo_font_options_t, FontOptionsFree> o(cairo_font_options_create());
    cairo_font_options_set_antialias(o.get(), CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_subpixel_order(o.get(), CAIRO_SUBPIXEL_ORDER_RGB);
    cairo_font_options_set_hint_style(o.get(), CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(o.get(), CAIRO_HINT_METRICS_OFF);
    return o;
}

// cr may be null for measuring only.
LayoutPtr make_layout(cairo_t* cr, std::string_view text, const Font& font, bool one_line) {
    // A new context for each layout, so nothing from one call's target surface carries into the
    // next.
    ContextPtr ctx(pango_font_map_create_context(pango_cairo_font_map_get_default()));
    pango_cairo_context_set_font_options(ctx.get(), fixed_font_options().get());
    // Only when drawing does the context take the cairo_t's state. Measured layouts (cr null) are
    // built without it.
    if (cr != nullptr) pango_cairo_update_context(cr, ctx.get());
    LayoutPtr layout(pango_layout_new(ctx.get()));

    std::unique_ptr<PangoFontDescription, FontDescriptionFree> desc(pango_font_description_new());
    pango_font_description_set_family(desc.get(), kFontFamily);
    pango_font_description_set_weight(desc.get(), pango_weight(font.weight));
    // The absolute size is in Pango units, so 13 px becomes 13312. Sizes under 0.5, including zero
    // and negatives, are raised to 0.5.
    pango_font_description_set_absolute_size(desc.get(), std::max(font.size, 0.5) * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), desc.get());

    const std::string clean = clean_text(text);
    pango_layout_set_text(layout.get(), clean.data(), static_cast<int>(clean.size()));
    // A line break in a one-line text stays on the line instead of starting another.
    if (one_line) pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    return layout;
}

// Converts Pango units to pixels. For example, a width of 51200 units gives 50.0.
Size layout_size(PangoLayout* layout) {
    int w = 0, h = 0;
    pango_layout_get_size(layout, &w, &h);
    return {static_cast<double>(w) / PANGO_SCALE, static_cast<double>(h) / PANGO_SCALE};
}

// Converts pixels to Pango units, rounded to the nearest unit. For example, 10.3 px gives
// lround(10547.2) = 10547.
int to_pango(double v) { return static_cast<int>(std::lround(v * PANGO_SCALE)); }

// Starts a new path so a caller's leftover path is not filled as well. The radius is clamped to
// half the shorter side: a 40x20 rectangle with radius 16 gets radius 10, which makes its short
// sides full semicircles.
void round_rect_path(cairo_t* cr, const Rect& r, double radius) {
    cairo_new_path(cr);
    radius = std::clamp(radius, 0.0, std::min(r.width, r.height) / 2);
    // A zero radius, or a negative one clamped to zero, gives a plain rectangle.
    if (radius <= 0) {
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        return;
    }
    constexpr double pi = std::numbers::pi;
    const double right = r.x + r.width, bottom = r.y + r.height;
    // The corner arcs run clockwise in y-down space from the top-right. Each cairo_arc joins its
    // start to the previous end with a straight line, which draws the sides, and close_path draws
    // the top edge back to the first arc.
    cairo_new_sub_path(cr);
    cairo_arc(cr, right - radius, r.y + radius, radius, -pi / 2, 0);
    cairo_arc(cr, right - radius, bottom - radius, radius, 0, pi / 2);
    cairo_arc(cr, r.x + radius, bottom - radius, radius, pi / 2, pi);
    cairo_arc(cr, r.x + radius, r.y + radius, radius, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

// Only positive width and height count. The drawing calls return without touching cr for anything
// else.
bool drawable(const Rect& r) { return r.width > 0 && r.height > 0; }

// The card shadow: a black shape blurred by radius 7 (Gaussian sigma 3.5),
// 3 pixels lower than the card, at 7% opacity.
constexpr double kShadowSigma = 3.5;
constexpr double kShadowDrop = 3;
constexpr double kShadowAlpha = 0.07;
constexpr double kCardRadius = 16;
constexpr int kShadowPad = 12;  // > 3 sigma: room for the blur around the shape
// When the cache holds this many sizes, it is emptied whole rather than trimmed.
constexpr std::size_t kShadowCacheMax = 32;

// Blurs an A8 surface in place with a separable Gaussian: a horizontal pass into b, then a
// vertical pass back into the pixels.
void blur_alpha(cairo_surface_t* s, double sigma) {
    // Cairo needs a flush before its pixels are read directly, and mark_dirty after they are
    // written.
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s);
    const int h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    unsigned char* data = cairo_image_surface_get_data(s);

    // The kernel reaches ceil(3 sigma) on each side. Sigma 3.5 gives radius 11 and 23 taps, which
    // fits inside kShadowPad of 12.
    const int radius = static_cast<int>(std::ceil(3 * sigma));
    std::vector<double> kernel(2 * radius + 1);
    double sum = 0;
    for (int i = -radius; i <= radius; ++i) sum += kernel[i + radius] = std::exp(-(i * i) / (2 * sigma * sigma));
    // Normalised so the weights sum to 1, so a fully covered area keeps its value of 255.
    for (auto& k : kernel) k /= sum;

    // The pixels are copied into doubles indexed y*w+x, while the surface rows are addressed
    // through stride.
    std::vector<double> a(static_cast<std::size_t>(w) * h), b(a.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) a[y * w + x] = data[y * stride + x];
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double v = 0;
            for (int i = -radius; i <= radius; ++i) {
                const int xx = x + i;
                // Taps outside the surface are skipped. For the card mask the shape sits 12 pixels
                // in, so the skipped pixels would be zero anyway.
                if (xx >= 0 && xx < w) v += kernel[i + radius] * a[y * w + xx];
            }
            b[y * w + x] = v;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double v = 0;
            for (int i = -radius; i <= radius; ++i) {
                const int yy = y + i;
                if (yy >= 0 && yy < h) v += kernel[i + radius] * b[yy * w + x];
            }
            // The value is rounded and clamped to 0..255 before it is stored back as a byte.
            data[y * stride + x] = static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
        }
    cairo_surface_mark_dirty(s);
}

// Fills the card shape opaque on an A8 surface grown by kShadowPad on every side, then blurs it.
// For example, a 100x50 card gives a 124x74 mask. Returns null if Cairo could not create the
// surface.
SurfacePtr make_shadow_mask(int w, int h) {
    SurfacePtr mask(cairo_image_surface_create(CAIRO_FORMAT_A8, w + 2 * kShadowPad, h + 2 * kShadowPad));
    if (cairo_surface_status(mask.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    {
        // The cairo_t is destroyed at the end of the block, before the blur reads the pixels.
        std::unique_ptr<cairo_t, CairoDestroy> c(cairo_create(mask.get()));
        cairo_set_source_rgba(c.get(), 0, 0, 0, 1);
        round_rect_path(c.get(), {double(kShadowPad), double(kShadowPad), double(w), double(h)}, kCardRadius);
        cairo_fill(c.get());
    }
    blur_alpha(mask.get(), kShadowSigma);
    return mask;
}

// Per-thread cache keyed by integer size. The returned pointer is owned by the cache and stays
// valid only until a later miss clears the cache, so callers use it at once.
cairo_surface_t* shadow_mask(int w, int h) {
    thread_local std::map<std::pair<int, int>, SurfacePtr> cache;
    const auto key = std::make_pair(w, h);
    if (auto it = cache.find(key); it != cache.end()) return it->second.get();
    // The cache is cleared entirely when full, before the new entry is added.
    if (cache.size() >= kShadowCacheMax) cache.clear();
    auto mask = make_shadow_mask(w, h);
    cairo_surface_t* raw = mask.get();
    // A failed mask is not cached, so the next call with the same size tries again.
    if (raw != nullptr) cache.emplace(key, std::move(mask));
    return raw;
}

}  // namespace

// Unpacks 0xRRGGBB into channels from 0 to 1, ignoring bits above 24. For example, 0x80FF00 gives
// about (0.502, 1.0, 0.0).
Rgb color(Color c) {
    return {((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0};
}

void set_color(cairo_t* cr, Color c) {
    const Rgb v = color(c);
    cairo_set_source_rgb(cr, v.r, v.g, v.b);
}

// Skipped for empty rectangles. Saved restores the source, so the colour does not carry into the
// caller's drawing.
void fill_round_rect(cairo_t* cr, Color c, const Rect& r, double radius) {
    if (!drawable(r)) return;
    Saved saved(cr);
    set_color(cr, c);
    round_rect_path(cr, r, radius);
    cairo_fill(cr);
}

// The path is inset by half the line width. For example, a 100x40 rectangle with a 2-pixel line
// gives a 98x38 path at (x+1, y+1). Nothing is drawn when the line width is not positive or the
// inset leaves no area.
void stroke_round_rect(cairo_t* cr, Color c, const Rect& r, double radius, double line_width) {
    const double half = line_width / 2;
    const Rect inset{r.x + half, r.y + half, r.width - line_width, r.height - line_width};
    if (line_width <= 0 || !drawable(inset)) return;
    Saved saved(cr);
    set_color(cr, c);
    cairo_set_line_width(cr, line_width);
    round_rect_path(cr, inset, radius);
    cairo_stroke(cr);
}

// A full arc from 0 to 2 pi; a radius that is not positive draws nothing.
void fill_circle(cairo_t* cr, Color c, double cx, double cy, double radius) {
    if (radius <= 0) return;
    Saved saved(cr);
    set_color(cr, c);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, radius, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
}

// new_path discards any path the caller left, so only this segment is stroked.
void line(cairo_t* cr, Color c, double x1, double y1, double x2, double y2, double width) {
    if (width <= 0) return;
    Saved saved(cr);
    set_color(cr, c);
    cairo_set_line_width(cr, width);
    cairo_new_path(cr);
    cairo_move_to(cr, x1, y1);
    cairo_line_to(cr, x2, y2);
    cairo_stroke(cr);
}

// Measured without a surface, using the same one-line layout settings that text_in_rect draws
// with.
Size text_size(std::string_view text, const Font& font) {
    auto layout = make_layout(nullptr, text, font, true);
    return layout_size(layout.get());
}

double text_width(std::string_view text, const Font& font) { return text_size(text, font).width; }

// Eight characters to the font's size is more than the narrowest letters
// fill; the slack is for marks over them.
std::string shown_part(std::string_view text, const Font& font, double width, int lines) {
    // ems is how many font sizes the width spans, rounded up. For example, width 200 at size 13
    // gives ceil(15.38) = 16, so one line reaches 8*16+64 = 192 characters.
    const double ems = std::ceil(std::max(width, 1.0) / std::max(font.size, 0.5));
    const std::size_t reach = static_cast<std::size_t>(std::max(lines, 1)) * (8 * static_cast<std::size_t>(ems) + 64);
    std::size_t end = 0;
    // Counts characters, not bytes. Each step advances one UTF-8 sequence, and at least one byte,
    // so a bad lead byte cannot stall the loop.
    for (std::size_t n = 0; end < text.size() && n < reach; ++n)
        end += std::max<std::size_t>(utf8::sequence_length(text, end), 1);
    // The whole text when it ends within reach. Otherwise the first reach characters with a
    // three-byte marker appended.
    if (end >= text.size()) return std::string(text);
    return std::string(text.substr(0, end)) + "\xE2\x80\xA6";
}

void text_in_rect(cairo_t* cr, std::string_view text, const Font& font, Color c, Align align, const Rect& r) {
    // Empty text or a width that is not positive draws nothing.
    if (text.empty() || r.width <= 0) return;
    auto layout = make_layout(cr, shown_part(text, font, r.width, 1), font, true);
    const Size size = layout_size(layout.get());
    // dw caps the width at the rectangle's. For example, a text 80 wide in a 100-wide rectangle,
    // centred, gets x = r.x + 10. A text 150 wide gets dw = 100, so x = r.x for every alignment.
    const double dw = std::min(size.width, r.width);
    double x = r.x;
    if (align == Align::center) x = r.x + (r.width - dw) / 2;
    if (align == Align::right) x = r.x + r.width - dw;

    // The layout width is dw plus one pixel: a text no wider than that is unchanged, and a wider
    // one is ellipsized at its end.
    pango_layout_set_width(layout.get(), to_pango(dw + 1));
    pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
    Saved saved(cr);
    set_color(cr, c);
    cairo_new_path(cr);
    // The height was measured before the width was set. Single paragraph mode keeps it one line,
    // so centring uses that line's height.
    cairo_move_to(cr, x, r.y + (r.height - size.height) / 2);
    pango_cairo_show_layout(cr, layout.get());
}

namespace {

// Without single paragraph mode, line breaks start new lines. Wrapping falls back to characters
// for a word wider than the line.
LayoutPtr wrapped_layout(cairo_t* cr, std::string_view text, const Font& font, double width) {
    auto layout = make_layout(cr, text, font, false);
    pango_layout_set_width(layout.get(), to_pango(width));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    return layout;
}

}  // namespace

// Empty text or a width that is not positive gives 0x0 without laying anything out.
Size wrapped_size(std::string_view text, const Font& font, double width) {
    if (text.empty() || width <= 0) return {};
    auto layout = wrapped_layout(nullptr, text, font, width);
    return layout_size(layout.get());
}

// Drawing starts at the rectangle's top-left corner.
void wrapped_text(cairo_t* cr, std::string_view text, const Font& font, Color c, const Rect& r) {
    if (text.empty() || !drawable(r)) return;
    auto layout = wrapped_layout(cr, text, font, r.width);
    Saved saved(cr);
    cairo_new_path(cr);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    // The clip cuts lines beyond r's height. The clip sits inside the Saved scope, so the caller's
    // clip returns afterwards.
    cairo_clip(cr);
    set_color(cr, c);
    cairo_move_to(cr, r.x, r.y);
    pango_cairo_show_layout(cr, layout.get());
}

namespace {

// Cut by shown_part for max_lines, in single paragraph mode. The negative height asks Pango for at
// most that many lines, with the last one ellipsized. A max_lines below 1 counts as 1.
LayoutPtr block_layout(cairo_t* cr, std::string_view text, const Font& font, double width, int max_lines) {
    auto layout = make_layout(cr, shown_part(text, font, width, max_lines), font, true);
    pango_layout_set_width(layout.get(), to_pango(std::max(width, 1.0)));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_height(layout.get(), -std::max(max_lines, 1));
    pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
    return layout;
}

}  // namespace

// Measured without a surface. The size, line count and ellipsis flag come from the same layout
// that text_block_in_rect draws for that width.
Block text_block(std::string_view text, const Font& font, double width, int max_lines) {
    auto layout = block_layout(nullptr, text, font, width, max_lines);
    Block b;
    b.size = layout_size(layout.get());
    b.lines = pango_layout_get_line_count(layout.get());
    b.ellipsized = pango_layout_is_ellipsized(layout.get());
    return b;
}

void text_block_in_rect(cairo_t* cr, std::string_view text, const Font& font, Color c, const Rect& r,
                        int max_lines) {
    if (text.empty() || !drawable(r)) return;
    auto layout = block_layout(cr, text, font, r.width, max_lines);
    const Size size = layout_size(layout.get());
    Saved saved(cr);
    set_color(cr, c);
    cairo_new_path(cr);
    // Centred on the block's own height. A block taller than r starts above r.y, since this call
    // does not clip.
    cairo_move_to(cr, r.x, r.y + (r.height - size.height) / 2);
    pango_cairo_show_layout(cr, layout.get());
}

// A vertical linear gradient: the x coordinates are 0 because only y varies. The first stop is at
// r's top and the last at its bottom; the corner radius is fixed at 9.
void gradient_round_rect(cairo_t* cr, Color start, const Rect& r) {
    if (!drawable(r)) return;
    std::unique_ptr<cairo_pattern_t, PatternDestroy> g(cairo_pattern_create_linear(0, r.y, 0, r.y + r.height));
    const Rgb a = color(start), b = color(kGradientEnd);
    cairo_pattern_add_color_stop_rgb(g.get(), 0, a.r, a.g, a.b);
    cairo_pattern_add_color_stop_rgb(g.get(), 1, b.r, b.g, b.b);
    Saved saved(cr);
    cairo_set_source(cr, g.get());
    round_rect_path(cr, r, 9);
    cairo_fill(cr);
}

// Pressed passes kGradientEnd as the start, so both stops match and the fill is flat.
void button(cairo_t* cr, std::string_view label, bool pressed, const Rect& r) {
    gradient_round_rect(cr, pressed ? kGradientEnd : colours::kRed, r);
    text_in_rect(cr, label, {15, Weight::semibold}, colours::kWhite, Align::center, r);
}

// The size is rounded to whole pixels for the mask cache. For example, 300.4x199.6 becomes
// 300x200.
void card(cairo_t* cr, const Rect& r) {
    if (!drawable(r)) return;
    const int w = static_cast<int>(std::lround(r.width));
    const int h = static_cast<int>(std::lround(r.height));
    // A size that rounds to 0, or a failed mask, skips the shadow; the card itself is still drawn.
    if (cairo_surface_t* mask = w > 0 && h > 0 ? shadow_mask(w, h) : nullptr) {
        Saved saved(cr);
        cairo_set_source_rgba(cr, 0, 0, 0, kShadowAlpha);
        // The mask is shifted kShadowPad up and left so its shape lines up with r, then
        // kShadowDrop lower. kShadowAlpha scales the blurred coverage.
        cairo_mask_surface(cr, mask, r.x - kShadowPad, r.y - kShadowPad + kShadowDrop);
    }
    // The fill comes after the shadow and the border after the fill, so the border sits on top of
    // both.
    fill_round_rect(cr, colours::kWhite, r, kCardRadius);
    stroke_round_rect(cr, colours::kBorder, r, kCardRadius, 1);
}

// The title and subtitle sit 24 px inside the card and are 644 wide, which is the card's width
// minus 48. The subtitle shrinks in 0.5 px steps from 13 while it is wider than 644, but never
// below 11.5; past that it is ellipsized.
void page_header(cairo_t* cr, std::string_view title, std::string_view subtitle) {
    card(cr, {220, 176, 692, 446});
    text_in_rect(cr, title, {18, Weight::bold}, colours::kMainText, Align::left, {244, 194, 644, 24});
    // A subtitle a little too long for the pinned font is set smaller rather than cut.
    Font small{13, Weight::regular};
    while (small.size > 11.5 && text_width(subtitle, small) > 644) small.size -= 0.5;
    text_in_rect(cr, subtitle, small, colours::kSecondaryText, Align::left, {244, 220, 644, 18});
}

}  // namespace draw
