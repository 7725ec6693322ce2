#pragma once
// The small set of drawing operations the hand-painted windows are made of,
// on Cairo and Pango. Coordinates are pixels of a top-left-origin surface;
// sizes of fonts are absolute pixel sizes. Texts are always set as plain text
// (never markup): many of them come from peers, the relay or files.
//
// Nothing is kept between calls except the blurred card-shadow masks, one per
// card size, on the calling thread.
#include <cairo.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "mac/colours.h"

namespace draw {

using Color = colours::Color;

struct Rgb {
    double r = 0, g = 0, b = 0;  // 0..1
};
Rgb color(Color c);
void set_color(cairo_t* cr, Color c);

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// The one family every text is set in, so that widths are the same on every
// machine that has the font.
inline constexpr const char* kFontFamily = "DejaVu Sans";

// regular = weight 0, semibold = 0.3, bold = 0.4 in the painter's tables.
enum class Weight { regular, semibold, bold };

struct Font {
    double size = 13;  // pixels
    Weight weight = Weight::regular;
};

enum class Align { left = 0, center = 1, right = 2 };

inline constexpr Color kGradientEnd = colours::kRedDark;

// Radius 0 gives square corners; the radius is capped at half the shorter side.
void fill_round_rect(cairo_t* cr, Color c, const Rect& r, double radius);
// Stroked inside the rectangle: the path is inset by half the line width on
// every side, so the stroke's outer edge is the rectangle's edge.
void stroke_round_rect(cairo_t* cr, Color c, const Rect& r, double radius, double line_width);
void fill_circle(cairo_t* cr, Color c, double cx, double cy, double radius);
void line(cairo_t* cr, Color c, double x1, double y1, double x2, double y2, double width);

struct Size {
    double width = 0, height = 0;
};
// The size of a text as one line; what the painter and the hit tests measure.
Size text_size(std::string_view text, const Font& font);
double text_width(std::string_view text, const Font& font);

// The part of a text that `lines` lines of that width could show: the text
// itself, or its start and "…". Pango keeps a line's width in 1/1024 pixel
// in an int, so a line of some 200 000 characters comes out 0 wide (and is
// then neither placed nor cut), and laying out a megabyte takes half a
// second: the drawing operations hand Pango only this part, and a painter
// cuts a text from outside with it before working on it.
std::string shown_part(std::string_view text, const Font& font, double width, int lines = 1);

// One line, vertically centred on the rectangle; a text wider than the
// rectangle starts at its left edge whatever the alignment and ends in "…".
void text_in_rect(cairo_t* cr, std::string_view text, const Font& font, Color c, Align align, const Rect& r);
// Wrapped at word boundaries from the top of the rectangle; what does not fit
// is cut off.
void wrapped_text(cairo_t* cr, std::string_view text, const Font& font, Color c, const Rect& r);
// The size of a text as wrapped_text sets it in that width.
Size wrapped_size(std::string_view text, const Font& font, double width);

// A text wrapped into a width at word boundaries (inside a word only where
// the word alone is wider than the line), in at most `max_lines` lines.
struct Block {
    Size size;
    int lines = 0;
    bool ellipsized = false;  // it needed more lines: the last one ends in "…"
};
Block text_block(std::string_view text, const Font& font, double width, int max_lines);
// That block, drawn vertically centred on the rectangle and as wide as it.
void text_block_in_rect(cairo_t* cr, std::string_view text, const Font& font, Color c, const Rect& r,
                        int max_lines);

// Radius 9, `start` at the top fading to kGradientEnd at the bottom.
void gradient_round_rect(cairo_t* cr, Color start, const Rect& r);
// The red button; flat dark red while pressed; white centred label.
void button(cairo_t* cr, std::string_view label, bool pressed, const Rect& r);
// White rounded card (radius 16) with a soft shadow below and a light border.
void card(cairo_t* cr, const Rect& r);
// The card and the title and subtitle of a list, settings or help page.
void page_header(cairo_t* cr, std::string_view title, std::string_view subtitle);

// A borderless entry placed in the window's GtkFixed at (x, y, width,
// kTextFieldHeight), font 15 regular, text in colours::kMainText. Defined with the application's controls
// (draw_controls.cpp), since it is made by appkit::make_control.
inline constexpr double kTextFieldHeight = 22;
GtkWidget* style_text_field(GtkWidget* parent_fixed, const char* class_name, const std::string& placeholder,
                            void* target, bool with_action, int tag, double x, double y, double width);

}  // namespace draw
