// Draws the program's pictures with Cairo and writes them as a C++ source that
// holds each one's PNG bytes, looked up by name at run time:
//
//   make_pictures OUT.cpp [PNG_FOLDER]
//
// With a folder, every picture is also written there as NAME.png for a look.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double pi = std::numbers::pi;

struct Rgb {
    double r, g, b;
};
constexpr Rgb hex(unsigned v) { return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0}; }

const Rgb kRed = hex(0xE11B2E);
const Rgb kDarkRed = hex(0xB41222);
const Rgb kInk = hex(0x20252B);
const Rgb kGrey = hex(0x979DA8);
const Rgb kSecondary = hex(0x5B616B);
const Rgb kSidebarGlyph = hex(0xDCE0E8);
const Rgb kTint = hex(0xFDECEE);

void rgb(cairo_t* cr, Rgb c, double a = 1) { cairo_set_source_rgba(cr, c.r, c.g, c.b, a); }

void round_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
    cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

void red_gradient(cairo_t* cr, double y0, double y1) {
    cairo_pattern_t* g = cairo_pattern_create_linear(0, y0, 0, y1);
    cairo_pattern_add_color_stop_rgb(g, 0, kRed.r, kRed.g, kRed.b);
    cairo_pattern_add_color_stop_rgb(g, 1, kDarkRed.r, kDarkRed.g, kDarkRed.b);
    cairo_set_source(cr, g);
    cairo_pattern_destroy(g);
}

void pen(cairo_t* cr, Rgb c, double width, double alpha = 1) {
    rgb(cr, c, alpha);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
}

void dot(cairo_t* cr, double x, double y, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x, y, r, 0, 2 * pi);
    cairo_fill(cr);
}

// A monitor outline with its stand, in the current pen.
void monitor(cairo_t* cr, double x, double y, double w, double h, double r) {
    round_rect(cr, x, y, w, h, r);
    cairo_move_to(cr, x + w / 2, y + h);
    cairo_line_to(cr, x + w / 2, y + h + h * 0.25);
    cairo_move_to(cr, x + w * 0.3, y + h + h * 0.3);
    cairo_line_to(cr, x + w * 0.7, y + h + h * 0.3);
    cairo_stroke(cr);
}

// Two opposite arrows, the sign of a remote connection.
void arrows(cairo_t* cr, double cx, double cy, double w, double gap) {
    const double head = w * 0.28;
    cairo_move_to(cr, cx - w / 2, cy - gap);
    cairo_line_to(cr, cx + w / 2, cy - gap);
    cairo_rel_line_to(cr, -head, -head);
    cairo_move_to(cr, cx + w / 2, cy + gap);
    cairo_line_to(cr, cx - w / 2, cy + gap);
    cairo_rel_line_to(cr, head, head);
    cairo_stroke(cr);
}

void shield(cairo_t* cr, double x, double y, double w, double h) {
    cairo_new_sub_path(cr);
    cairo_move_to(cr, x + w / 2, y);
    cairo_curve_to(cr, x + w * 0.72, y + h * 0.1, x + w * 0.86, y + h * 0.12, x + w, y + h * 0.12);
    cairo_curve_to(cr, x + w, y + h * 0.6, x + w * 0.8, y + h * 0.85, x + w / 2, y + h);
    cairo_curve_to(cr, x + w * 0.2, y + h * 0.85, x, y + h * 0.6, x, y + h * 0.12);
    cairo_curve_to(cr, x + w * 0.14, y + h * 0.12, x + w * 0.28, y + h * 0.1, x + w / 2, y);
    cairo_close_path(cr);
}

void padlock(cairo_t* cr, double cx, double top, double w, double h, Rgb body, Rgb hole, double line) {
    pen(cr, body, line);
    cairo_new_path(cr);
    cairo_arc(cr, cx, top + w * 0.32, w * 0.32, pi, 2 * pi);
    cairo_line_to(cr, cx + w * 0.32, top + h * 0.45);
    cairo_move_to(cr, cx - w * 0.32, top + w * 0.32);
    cairo_line_to(cr, cx - w * 0.32, top + h * 0.45);
    cairo_stroke(cr);
    rgb(cr, body);
    round_rect(cr, cx - w / 2, top + h * 0.42, w, h * 0.58, w * 0.12);
    cairo_fill(cr);
    rgb(cr, hole);
    dot(cr, cx, top + h * 0.66, w * 0.09);
    cairo_rectangle(cr, cx - w * 0.04, top + h * 0.66, w * 0.08, h * 0.18);
    cairo_fill(cr);
}

// --- sidebar icons: light line art on a clear background -------------------

void sidebar_home(cairo_t* cr) {
    pen(cr, kSidebarGlyph, 2.2);
    cairo_move_to(cr, 3.5, 13.5);
    cairo_line_to(cr, 14, 4.5);
    cairo_line_to(cr, 24.5, 13.5);
    cairo_move_to(cr, 7, 11.5);
    cairo_line_to(cr, 7, 23.5);
    cairo_line_to(cr, 21, 23.5);
    cairo_line_to(cr, 21, 11.5);
    cairo_move_to(cr, 11.5, 23.5);
    cairo_line_to(cr, 11.5, 17);
    cairo_line_to(cr, 16.5, 17);
    cairo_line_to(cr, 16.5, 23.5);
    cairo_stroke(cr);
}

void sidebar_recent(cairo_t* cr) {
    pen(cr, kSidebarGlyph, 2.2);
    cairo_arc(cr, 14, 14, 10, 0, 2 * pi);
    cairo_stroke(cr);
    cairo_move_to(cr, 14, 8);
    cairo_line_to(cr, 14, 14);
    cairo_line_to(cr, 18.5, 16.5);
    cairo_stroke(cr);
}

void sidebar_saved(cairo_t* cr) {  // 28x30
    pen(cr, kSidebarGlyph, 2.2);
    cairo_move_to(cr, 7.5, 5);
    cairo_line_to(cr, 20.5, 5);
    cairo_line_to(cr, 20.5, 26);
    cairo_line_to(cr, 14, 20.5);
    cairo_line_to(cr, 7.5, 26);
    cairo_close_path(cr);
    cairo_stroke(cr);
}

void sidebar_settings(cairo_t* cr) {
    pen(cr, kSidebarGlyph, 2.0);
    const int teeth = 8;
    for (int i = 0; i < teeth * 4; ++i) {
        const double a = i * 2 * pi / (teeth * 4) - pi / 2;
        const double r = (i % 4 == 0 || i % 4 == 1) ? 11 : 8.2;
        const double x = 14 + r * std::cos(a), y = 14 + r * std::sin(a);
        if (i == 0) cairo_move_to(cr, x, y);
        else cairo_line_to(cr, x, y);
    }
    cairo_close_path(cr);
    cairo_stroke(cr);
    cairo_arc(cr, 14, 14, 3.4, 0, 2 * pi);
    cairo_stroke(cr);
}

void sidebar_help(cairo_t* cr) {
    pen(cr, kSidebarGlyph, 2.2);
    cairo_arc(cr, 14, 14, 10.5, 0, 2 * pi);
    cairo_stroke(cr);
    cairo_arc(cr, 14, 11, 3.6, -pi, pi * 0.35);
    cairo_curve_to(cr, 15, 14.5, 14, 15, 14, 17);
    cairo_stroke(cr);
    rgb(cr, kSidebarGlyph);
    dot(cr, 14, 20.8, 1.4);
}

// --- logos and header pictures ---------------------------------------------

void logo(cairo_t* cr) {  // 100x98
    red_gradient(cr, 1, 97);
    round_rect(cr, 2, 1, 96, 96, 24);
    cairo_fill(cr);
    pen(cr, {1, 1, 1}, 5.5);
    monitor(cr, 20, 22, 60, 40, 6);
    pen(cr, {1, 1, 1}, 4.5);
    arrows(cr, 50, 42, 30, 6.5);
}

void header_wide(cairo_t* cr) {  // 431x141: rings spreading from the top right
    cairo_push_group(cr);
    for (int i = 0; i < 9; ++i) {
        pen(cr, i % 2 ? hex(0xE3E6EB) : kRed, i % 2 ? 10 : 1.6, i % 2 ? 0.55 : 0.16);
        cairo_new_path(cr);
        cairo_arc(cr, 431, -10, 50 + 48 * i, 0, 2 * pi);
        cairo_stroke(cr);
    }
    cairo_pop_group_to_source(cr);
    cairo_pattern_t* fade = cairo_pattern_create_linear(0, 0, 431, 0);
    cairo_pattern_add_color_stop_rgba(fade, 0, 0, 0, 0, 0);
    cairo_pattern_add_color_stop_rgba(fade, 0.6, 0, 0, 0, 0.8);
    cairo_pattern_add_color_stop_rgba(fade, 1, 0, 0, 0, 1);
    cairo_mask(cr, fade);
    cairo_pattern_destroy(fade);
}

void header_second(cairo_t* cr) {  // 263x89: a field of dots
    for (int row = 0; row < 6; ++row)
        for (int col = 0; col < 17; ++col) {
            const double x = 263 - 8 - col * 15, y = 8 + row * 14;
            const double a = 0.32 * (1 - col / 17.0) * (1 - row / 7.0);
            rgb(cr, kRed, a);
            dot(cr, x, y, 1.8);
        }
}

void sidebar_foot(cairo_t* cr) {  // 165x115: a faint network on the dark sidebar
    const double nodes[][2] = {{18, 96}, {52, 70}, {88, 92}, {120, 58}, {150, 84}, {70, 38}, {134, 22}, {30, 50}};
    const int links[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {1, 5}, {5, 3}, {3, 6}, {7, 1}, {7, 5}, {2, 4}};
    cairo_push_group(cr);
    pen(cr, kSidebarGlyph, 1.2, 0.35);
    for (const auto& l : links) {
        cairo_move_to(cr, nodes[l[0]][0], nodes[l[0]][1]);
        cairo_line_to(cr, nodes[l[1]][0], nodes[l[1]][1]);
    }
    cairo_stroke(cr);
    for (std::size_t i = 0; i < std::size(nodes); ++i) {
        rgb(cr, i % 3 == 0 ? kRed : kSidebarGlyph, 0.6);
        dot(cr, nodes[i][0], nodes[i][1], i % 3 == 0 ? 3.6 : 2.6);
    }
    cairo_pop_group_to_source(cr);
    cairo_pattern_t* fade = cairo_pattern_create_linear(0, 0, 0, 115);
    cairo_pattern_add_color_stop_rgba(fade, 0, 0, 0, 0, 0);
    cairo_pattern_add_color_stop_rgba(fade, 1, 0, 0, 0, 1);
    cairo_mask(cr, fade);
    cairo_pattern_destroy(fade);
}

void maker_logo(cairo_t* cr) {  // 120x50
    red_gradient(cr, 9, 41);
    dot(cr, 25, 25, 16);
    pen(cr, {1, 1, 1}, 4);
    cairo_new_path(cr);
    cairo_arc(cr, 25, 25, 8, pi * 0.25, pi * 1.75);
    cairo_stroke(cr);

    const char* word = "Corbelin";
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 16);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, word, &ext);
    const double room = 120 - 46 - 2;
    if (ext.x_advance > room) {
        cairo_set_font_size(cr, 16 * room / ext.x_advance);
        cairo_text_extents(cr, word, &ext);
    }
    rgb(cr, kInk);
    cairo_move_to(cr, 46 - ext.x_bearing, 25 - ext.y_bearing - ext.height / 2);
    cairo_show_text(cr, word);
}

// --- home page pictures ----------------------------------------------------

void id_badge(cairo_t* cr) {  // 93x90
    rgb(cr, kTint);
    round_rect(cr, 1.5, 0.5, 90, 89, 22);
    cairo_fill(cr);
    pen(cr, kRed, 4);
    round_rect(cr, 17, 24, 59, 42, 7);
    cairo_stroke(cr);
    rgb(cr, kRed);
    dot(cr, 34, 39, 6.5);
    cairo_new_path(cr);
    cairo_arc(cr, 34, 59, 11, pi, 2 * pi);
    cairo_close_path(cr);
    cairo_fill(cr);
    pen(cr, kRed, 4);
    cairo_move_to(cr, 52, 38);
    cairo_line_to(cr, 66, 38);
    cairo_move_to(cr, 52, 49);
    cairo_line_to(cr, 62, 49);
    cairo_stroke(cr);
}

void copy_icon(cairo_t* cr) {  // 33x30
    pen(cr, kSecondary, 1.8);
    round_rect(cr, 9.5, 6.5, 11, 12, 2);
    cairo_stroke(cr);
    rgb(cr, hex(0xE6E9EF));
    round_rect(cr, 13.5, 10.5, 11, 12, 2);
    cairo_fill_preserve(cr);
    pen(cr, kSecondary, 1.8);
    cairo_stroke(cr);
}

void connect_card(cairo_t* cr) {  // 30x30
    pen(cr, kRed, 2.4);
    monitor(cr, 3, 4, 24, 17, 3);
    pen(cr, kRed, 2);
    arrows(cr, 15, 12.5, 11, 2.6);
}

void id_box(cairo_t* cr) {  // 26x23
    pen(cr, kGrey, 2);
    monitor(cr, 2, 2, 22, 14, 2.5);
}

void password_box(cairo_t* cr) {  // 24x24
    padlock(cr, 12, 2, 15, 20, kGrey, hex(0xF1F3F7), 2.2);
}

void security(cairo_t* cr) {  // 44x48
    red_gradient(cr, 2, 46);
    shield(cr, 3, 2, 38, 44);
    cairo_fill(cr);
    pen(cr, {1, 1, 1}, 3.6);
    cairo_move_to(cr, 13.5, 24);
    cairo_line_to(cr, 19.5, 30);
    cairo_line_to(cr, 30.5, 18);
    cairo_stroke(cr);
}

void row_menu(cairo_t* cr) {  // 20x26, drawn squeezed to half its width
    rgb(cr, kGrey);
    for (double y : {6.0, 13.0, 20.0}) {
        cairo_save(cr);
        cairo_translate(cr, 10, y);
        cairo_scale(cr, 2, 1);
        dot(cr, 0, 0, 2.1);
        cairo_restore(cr);
    }
}

void security_left(cairo_t* cr) {  // 262x120: soft waves along the card's foot
    // Kept inside the card's rounded foot and above its border line.
    cairo_new_path(cr);
    cairo_move_to(cr, 0, 0);
    cairo_line_to(cr, 262, 0);
    cairo_arc(cr, 262 - 11, 118.5 - 11, 11, 0, pi / 2);
    cairo_arc(cr, 11, 118.5 - 11, 11, pi / 2, pi);
    cairo_close_path(cr);
    cairo_clip(cr);
    for (int i = 0; i < 3; ++i) {
        const double base = 70 + 18 * i;
        rgb(cr, i == 2 ? kRed : hex(0xF3C4C9), 0.16 + 0.1 * i);
        cairo_new_path(cr);
        cairo_move_to(cr, 0, base);
        for (int x = 0; x <= 262; x += 4) {
            cairo_line_to(cr, x, base + 9 * std::sin(x / 40.0 + i * 1.7));
        }
        cairo_line_to(cr, 262, 120);
        cairo_line_to(cr, 0, 120);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
}

void security_right(cairo_t* cr) {  // 194x112: a large faint shield with a lock
    rgb(cr, kRed, 0.10);
    shield(cr, 67, 8, 60, 70);
    cairo_fill(cr);
    pen(cr, kRed, 2.5, 0.35);
    shield(cr, 67, 8, 60, 70);
    cairo_stroke(cr);
    padlock(cr, 97, 26, 22, 30, hex(0xE88C96), {1, 1, 1}, 3);
}

struct Picture {
    const char* name;
    int width, height;
    std::function<void(cairo_t*)> paint;
};

const std::vector<Picture>& pictures() {
    static const std::vector<Picture> all = {
        {"sidebar-home", 28, 28, sidebar_home},
        {"sidebar-recent", 28, 28, sidebar_recent},
        {"sidebar-saved", 28, 30, sidebar_saved},
        {"sidebar-settings", 28, 28, sidebar_settings},
        {"sidebar-help", 28, 28, sidebar_help},
        {"logo", 100, 98, logo},
        {"header-wide", 431, 141, header_wide},
        {"header-second", 263, 89, header_second},
        {"sidebar-foot", 165, 115, sidebar_foot},
        {"maker-logo", 120, 50, maker_logo},
        {"id-badge", 93, 90, id_badge},
        {"copy", 33, 30, copy_icon},
        {"connect-card", 30, 30, connect_card},
        {"id-box", 26, 23, id_box},
        {"password-box", 24, 24, password_box},
        {"security", 44, 48, security},
        {"row-menu", 20, 26, row_menu},
        {"security-left", 262, 120, security_left},
        {"security-right", 194, 112, security_right},
    };
    return all;
}

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

bool render(const Picture& p, std::string& png) {
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> s(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p.width, p.height), cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(s.get()), cairo_destroy);
    p.paint(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return false;
    cairo_surface_flush(s.get());
    return cairo_surface_write_to_png_stream(s.get(), append, &png) == CAIRO_STATUS_SUCCESS;
}

std::string ident(const std::string& name) {
    std::string out = "k_";
    for (char c : name) out += (c == '-') ? '_' : c;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: make_pictures OUT.cpp [PNG_FOLDER]\n";
        return 2;
    }
    std::string src =
        "// Generated by make_pictures (assets/make_pictures.cpp) at build time; do not edit.\n"
        "#include <cstddef>\n#include <cstring>\n\nnamespace {\n\n";
    std::string table;
    for (const auto& p : pictures()) {
        std::string png;
        if (!render(p, png)) {
            std::cerr << "make_pictures: could not draw " << p.name << "\n";
            return 1;
        }
        if (argc == 3) {
            std::ofstream f(std::string(argv[2]) + "/" + p.name + ".png", std::ios::binary);
            f << png;
            if (!f) {
                std::cerr << "make_pictures: could not write " << p.name << ".png\n";
                return 1;
            }
        }
        src += "const unsigned char " + ident(p.name) + "[] = {";
        for (std::size_t i = 0; i < png.size(); ++i) {
            if (i % 20 == 0) src += "\n   ";
            char buf[8];
            std::snprintf(buf, sizeof buf, " %u,", static_cast<unsigned char>(png[i]));
            src += buf;
        }
        src += "\n};\n\n";
        table += "    {\"" + std::string(p.name) + "\", " + ident(p.name) + ", sizeof " + ident(p.name) + "},\n";
    }
    src +=
        "struct Entry {\n    const char* name;\n    const unsigned char* data;\n    std::size_t size;\n};\n\n"
        "const Entry kPictures[] = {\n" +
        table +
        "};\n\n}  // namespace\n\n"
        "extern \"C\" bool palvero_picture(const char* name, const unsigned char** data, std::size_t* size) {\n"
        "    for (const Entry& e : kPictures) {\n"
        "        if (std::strcmp(e.name, name) == 0) {\n"
        "            *data = e.data;\n"
        "            *size = e.size;\n"
        "            return true;\n"
        "        }\n"
        "    }\n"
        "    return false;\n"
        "}\n";

    const std::string out = argv[1];
    const std::string tmp = out + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary);
        f << src;
        if (!f) {
            std::cerr << "make_pictures: could not write " << tmp << "\n";
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::cerr << "make_pictures: could not write " << out << "\n";
        return 1;
    }
    return 0;
}
