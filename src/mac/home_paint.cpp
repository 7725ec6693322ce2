// The home window, painted by hand from its state: top bar, sidebar with the
// server box, the shared header and footer, and the page on screen. Only the
// four text fields are real controls, over the boxes painted here.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "build_config.h"
#include "identity.h"
#include "mac/draw.h"
#include "mac/home.h"
#include "mac/home_layout.h"
#include "mac/image.h"
#include "utf8.h"

namespace home {

namespace {

using draw::Align;
using draw::Color;
using draw::Font;
using draw::Rect;
using draw::Weight;
using namespace layout;

// Shorthand font makers; only the weight differs between the three.
constexpr Font regular(double size) { return {size, Weight::regular}; }
constexpr Font semibold(double size) { return {size, Weight::semibold}; }
constexpr Font bold(double size) { return {size, Weight::bold}; }

struct SidebarEntry {
    const char* label;
    std::uint8_t page;
};
// The entry order matters: index i also picks `load_icons().sidebar[i]` in `draw_icon` and the row
// rectangle `sidebar_entry(i)`, so the three must be reordered together.
constexpr std::array<SidebarEntry, 5> kSidebar{{
    {"Início", page::kHome},
    {"Conexões Recentes", page::kRecent},
    {"Computadores Salvos", page::kSaved},
    {"Configurações", page::kSettings},
    {"Ajuda", page::kHelp},
}};

struct StatusColours {
    Color dot, background;
};
// Success, Error and Info have their own colours; every other kind falls to the waiting look.
StatusColours status_colours(NoticeKind kind) {
    switch (kind) {
        case NoticeKind::Success: return {kGreen, kSuccessFill};
        case NoticeKind::Error: return {kRed, kErrorFill};
        case NoticeKind::Info: return {kInfoDot, kInfoFill};
        default: return {kWaitingDot, kWaitingFill};
    }
}

struct ServerLook {
    Color dot;
    const char* title;
    const char* subtitle;
};
// Any state other than Online or Offline is shown as still connecting.
ServerLook server_look(ServerState state) {
    switch (state) {
        case ServerState::Online: return {kGreen, "Conectado", "Servidor Online"};
        case ServerState::Offline: return {kRed, "Sem conexão", "Reconectando..."};
        default: return {kAmber, "Conectando...", "Aguarde"};
    }
}

// Only the hit code is compared, not the row or sub-item, so this suits single buttons and not
// per-row items.
bool pressed(const HomeState& s, std::uint8_t code) { return s.pressed.code == code; }

// Puts the alignment last with a left default, so most calls can leave it out.
void text(cairo_t* cr, std::string_view t, const Font& f, Color c, const Rect& r, Align a = Align::left) {
    draw::text_in_rect(cr, t, f, c, a, r);
}

// The font made smaller in half-point steps, down to `floor`, until every
// text fits the width. The pinned font runs wider than the one these places
// were measured with, and a help line or a title cut short says less. Texts
// that are read together (the lines of one block) share one size.
Font fitted(std::initializer_list<std::string_view> texts, Font font, double width, double floor) {
    const auto widest = [&] {
        double w = 0;
        for (const std::string_view t : texts) w = std::max(w, draw::text_width(t, font));
        return w;
    };
    while (font.size - 0.5 >= floor && widest() > width) font.size -= 0.5;
    return font;
}
// The one-text case, for a single title or note.
Font fitted(std::string_view t, Font font, double width, double floor) { return fitted({t}, font, width, floor); }

void input_box(cairo_t* cr, const Rect& r) {
    draw::fill_round_rect(cr, kInputFill, r, 8);
    draw::stroke_round_rect(cr, kInputBorder, r, 8, 1.2);
}

void draw_icon(cairo_t* cr, std::size_t i, double y) {
    image::draw_picture(cr, image::load_icons().sidebar[i], {28, y + 8, 22, 22});
}

std::string version_text() { return fmt::format("Versão {} · build {}", build::kVersion, build::kBuild); }

// ---- frame ----

// Far below what a sidebar word needs in the widest font at hand.
constexpr double kSmallestLabel = 9;

// Three ways to fit a label in `fit` wide at x 58: first the same font made up to 1.5 points
// smaller on one 38-high line; then a split at the first space into two lines. If the label has no
// space, the second line is empty and the whole label is shrunk on the first line.
void sidebar_label(cairo_t* cr, std::string_view label, Font font, Color c, double y, double fit) {
    if (draw::text_width(label, font) > fit) {
        for (const double less : {0.5, 1.0, 1.5}) {
            const Font smaller{font.size - less, font.weight};
            if (draw::text_width(label, smaller) <= fit) {
                font = smaller;
                break;
            }
        }
    }
    if (draw::text_width(label, font) <= fit) {
        text(cr, label, font, c, {58, y, fit, 38});
        return;
    }
    const auto blank = label.find(' ');
    const std::string_view first = label.substr(0, blank);
    const std::string_view second = blank == std::string_view::npos ? std::string_view{} : label.substr(blank + 1);
    // Two lines of one size, small enough that neither is cut.
    font = fitted({first, second}, font, fit, kSmallestLabel);
    text(cr, first, font, c, {58, y + 3, fit, 18});
    text(cr, second, font, c, {58, y + 19, fit, 18});
}

// Paint order matters because each fill covers what came before: white ground, header pictures and
// title, footer, then the top bar and the sidebar over the left edge, then the sidebar entries and
// server box on top.
void frame(cairo_t* cr, const HomeState& s) {
    const image::Icons& pics = image::load_icons();
    draw::fill_round_rect(cr, kWhite, {0, 0, draw::kHomeWidth, draw::kHomeHeight}, 0);

    image::draw_picture(cr, pics.header_wide, {537, 48, 403, 132});
    image::draw_picture(cr, pics.header_second, {696, 48, 244, 83});
    image::draw_picture(cr, pics.logo, {220, 68, 64, 64});
    draw::fill_round_rect(cr, kBorder, {298, 74, 1, 56}, 0);

    const Font title = bold(38);
    // The measured width of "Palvero " including its space places the red second word right after
    // it, and that width is also taken from the second word's 600-wide box.
    const double w = draw::text_width("Palvero ", title);
    text(cr, "Palvero ", title, kMainText, {312, 68, 600, 42});
    text(cr, "Remote", title, kRed, {312 + w, 68, 600 - w, 42});
    text(cr, "Acesso remoto rápido, seguro e sem complicação.", regular(15), kSecondaryText, {312, 112, 600, 24});

    draw::fill_round_rect(cr, kRed, {196, 656, 744, 2}, 0);
    text(cr, version_text(), regular(13), kSecondaryText, {220, 670, 300, 24});
    text(cr, "Desenvolvido por:", regular(13), kSecondaryText, {619, 670, 196, 24}, Align::right);
    image::draw_picture(cr, pics.maker_logo, {819, 662, 96, 40});

    draw::fill_round_rect(cr, kTopBar, {0, 0, draw::kHomeWidth, kTopBarHeight}, 0);
    image::draw_picture(cr, pics.logo, {14, 11, 26, 26});
    text(cr, "Palvero Remote", semibold(16), kWhite, {50, 0, 270, 48});
    // A horizontal stroke and a cross of two strokes, painted from plain lines in the top bar.
    draw::line(cr, kSidebarText, 862, 24, 874, 24, 1.5);
    draw::line(cr, kSidebarText, 906, 18, 918, 30, 1.5);
    draw::line(cr, kSidebarText, 906, 30, 918, 18, 1.5);

    draw::fill_round_rect(cr, kSidebarFill, {0, kTopBarHeight, kSidebarWidth, draw::kHomeHeight - kTopBarHeight}, 0);
    image::draw_picture(cr, pics.sidebar_foot, {0, 578, 196, 134});
    image::draw_picture(cr, pics.logo, {52, 66, 92, 92});

    for (std::size_t i = 0; i < kSidebar.size(); ++i) {
        const Rect entry = sidebar_entry(i);
        const double y = entry.y;
        // The highlighted entry is found by comparing each entry's page with the state's page, not
        // by index.
        const bool current = kSidebar[i].page == s.page;
        if (current) draw::fill_round_rect(cr, kRed, entry, 10);
        draw_icon(cr, i, y);
        // The current entry's label stays inside its red pill (which ends at 182).
        if (current)
            sidebar_label(cr, kSidebar[i].label, semibold(16), kWhite, y, 120);
        else
            sidebar_label(cr, kSidebar[i].label, regular(15), kSidebarText, y, 130);
    }

    const ServerLook look = server_look(s.server_state);
    draw::fill_round_rect(cr, kServerBox, {14, 512, 168, 56}, 12);
    draw::fill_circle(cr, look.dot, 32.5, 536.5, 4.5);
    // The title keeps clear of the ping beside it.
    double title_width = 126;
    // The ping appears only when the server is online and a ping value is present.
    if (s.server_state == ServerState::Online && s.ping_ms) {
        const std::string ping = fmt::format("{} ms", *s.ping_ms);
        text(cr, ping, regular(13), kSidebarText, {120, 520, 50, 22}, Align::right);
        // The ping box ends at x 170 and the title starts at 44, so the title may use 170 minus
        // the ping width (at most 50), a 4 gap and 44. Example: a ping 40 wide gives 170 − 40 − 4
        // − 44 = 82, under 126.
        title_width = std::min(title_width, 170 - std::min(draw::text_width(ping, regular(13)), 50.0) - 4 - 44);
    }
    // The title may shrink as far as 13 points to fit in that width; the subtitle keeps 13 points
    // at the full 126.
    text(cr, look.title, fitted(look.title, semibold(16), title_width, 13), kWhite, {44, 520, title_width, 22});
    text(cr, look.subtitle, regular(13), kServerDimText, {44, 540, 126, 20});
}

// ---- page 0 ----

constexpr double kStatusOneLineFloor = 12;
constexpr double kStatusFloor = kSmallestTextSize;
// Room left above and below the lines inside the bar.
constexpr double kStatusMargin = 1;

void copy_button(cairo_t* cr, double x, double y, bool down) {
    draw::fill_round_rect(cr, down ? kCopyPressed : kCopyFill, {x, y, kCopySide, kCopySide}, 8);
    image::draw_picture(cr, image::load_icons().copy, {x - 2, y + 1, 33, 30});
}

// The text box depends on the button mode, so the text has less room while buttons are shown;
// `status_look` measures against that same box.
void status_bar(cairo_t* cr, const HomeState& s) {
    const StatusColours colours = status_colours(s.status_kind);
    draw::fill_round_rect(cr, colours.background, kStatusBar, 12);
    draw::fill_circle(cr, colours.dot, 242.5, 378.5, 4.5);
    const Rect box = status_text_box(s.button_mode);
    const StatusLook look = status_look(s.status_text, s.button_mode);
    // One line goes through the plain text path; two or three lines go through the block layout
    // with that many lines.
    if (look.lines == 1)
        text(cr, s.status_text, look.font, kMainText, box);
    else
        draw::text_block_in_rect(cr, s.status_text, look.font, kMainText, box, look.lines);
    if (shows_accept(s.button_mode)) {
        draw::fill_round_rect(cr, pressed(s, hit::kAccept) ? kGreenPressed : kGreen, kAccept, 9);
        text(cr, "Aceitar", semibold(15), kWhite, kAccept, Align::center);
    }
    if (shows_secondary(s.button_mode)) {
        draw::fill_round_rect(cr, pressed(s, hit::kSecondary) ? kSecondaryPressed : kWhite, kSecondary, 9);
        draw::stroke_round_rect(cr, kRed, kSecondary, 9, 1.2);
        text(cr, s.secondary_label, semibold(15), kRed, kSecondary, Align::center);
    }
}

}  // namespace

// Tries sizes from largest to smallest, first on one line, then on two, then on three. One line:
// 15, then 13 down to 12 in half steps. Two or three lines: 13 down to `kStatusFloor`, but only a
// block that is not ellipsized and whose height fits inside the bar's margins counts. If nothing
// fits, the floor size on three lines is returned.
StatusLook layout::status_look(std::string_view t, ButtonMode buttons) {
    const Rect box = status_text_box(buttons);
    if (draw::text_width(t, regular(15)) <= box.width) return {regular(15), 1};
    for (double size = 13; size >= kStatusOneLineFloor; size -= 0.5)
        if (draw::text_width(t, regular(size)) <= box.width) return {regular(size), 1};
    for (const int lines : {2, 3}) {
        for (double size = 13; size >= kStatusFloor; size -= 0.5) {
            const draw::Block b = draw::text_block(t, regular(size), box.width, lines);
            if (!b.ellipsized && b.size.height <= box.height - 2 * kStatusMargin) return {regular(size), lines};
        }
    }
    return {regular(kStatusFloor), 3};
}

namespace {

void recent_card(cairo_t* cr, const HomeState& s) {
    const image::Icons& pics = image::load_icons();
    draw::card(cr, {220, 414, 404, 208});
    text(cr, "Conexões Recentes", bold(18), kMainText, {238, 430, 286, 24});
    text(cr, "Ver todas →", semibold(14), kRed, {kSeeAll.x, kSeeAll.y + 4, kSeeAll.width - 4, 20}, Align::right);
    if (s.history_entries.empty()) {
        text(cr, "Nenhuma conexão recente ainda.", regular(15), kPlaceholder, {238, 474, 370, 24});
        return;
    }
    // Only the first `kRecentRowsShown` history entries get a row here; the list pages show the
    // rest.
    const std::size_t count = std::min(s.history_entries.size(), kRecentRowsShown);
    for (std::size_t i = 0; i < count; ++i) {
        const HistoryEntry& e = s.history_entries[i];
        const double y = recent_row_top(i);
        const std::string id = utf8::isolated(identity::format_id(e.id));
        draw::fill_round_rect(cr, kBorder, {236, y - 1, 372, 1}, 0);
        draw::fill_round_rect(cr, kInputFill, {236, y + 8, 34, 34}, 9);
        image::draw_picture(cr, pics.id_box, {243, y + 18, 20, 16});
        const bool online = is_online(s, e);
        // The presence dot and the Online/Offline word appear only when presence is known, so an
        // unknown state is never drawn as offline.
        if (s.presence_known) draw::fill_circle(cr, online ? kGreen : kPlaceholder, 287.5, y + 33.5, 3.5);
        // Of a name, only what its line could show.
        const Rect name_line{278, y + 6, 196, 20};
        const std::string name = utf8::isolated(draw::shown_part(e.name, semibold(16), name_line.width));
        // An entry without a name shows its formatted ID on the name line.
        text(cr, name.empty() ? id : name, semibold(16), kMainText, name_line);
        if (s.presence_known) {
            const char* word = online ? "Online" : "Offline";
            const double w = draw::text_width(word, regular(13));
            text(cr, word, regular(13), online ? kGreen : kPlaceholder, {298, y + 26, 176, 18});
            // The ID follows the status word: it starts at 298 plus the word's width plus a 2 gap,
            // and its box narrows by the same amount.
            text(cr, fmt::format("· {}", id), regular(13), kSecondaryText, {298 + w + 2, y + 26, 176 - w - 2, 18});
        } else {
            text(cr, id, regular(13), kSecondaryText, {298, y + 26, 176, 18});
        }
        const Rect button = recent_connect(i);
        // Row buttons need both the code and the row to match, because every row shares
        // `hit::kRecentConnect`.
        const bool down = s.pressed.code == hit::kRecentConnect && s.pressed.row == i;
        draw::fill_round_rect(cr, down ? kCopyFill : kInputFill, button, 8);
        draw::stroke_round_rect(cr, kBorder, button, 8, 1);
        text(cr, "Conectar", semibold(14), kMainText, button, Align::center);
        image::draw_picture(cr, pics.row_menu, recent_menu_glyph(i));
    }
}

void security_card(cairo_t* cr) {
    const image::Icons& pics = image::load_icons();
    draw::card(cr, {640, 414, 272, 208});
    constexpr const char* kTitle = "Conexão Segura";
    // The relay forwards the peer messages as they are and the direct link is
    // plain TCP: only the connection to the server is encrypted.
    constexpr const char* kLine1 = "Conexão com o servidor";
    constexpr const char* kLine2 = "protegida com criptografia.";
    const double w = std::max({draw::text_width(kTitle, bold(18)), draw::text_width(kLine1, regular(13)),
                               draw::text_width(kLine2, regular(13))});
    // Centres the shield and text, taken together, on x 776: the group is the widest of the three
    // texts plus 45. Example: w = 180 gives left = 776 − 112.5 = 663.5, text at x 708.5 and 195.5
    // wide up to 904.
    const double left = 776 - (w + 45) / 2;
    image::draw_picture(cr, pics.security, {left - 6, 419, 42, 46});
    const double x = left + 45, width = 904 - x;
    text(cr, kTitle, bold(18), kMainText, {x, 425, width, 24});
    text(cr, kLine1, regular(13), kBodyText, {x, 450, width, 16});
    text(cr, kLine2, regular(13), kBodyText, {x, 466, width, 16});
    image::draw_picture(cr, pics.security_left, {645, 502, 262, 120});
    image::draw_picture(cr, pics.security_right, {665, 502, 194, 112});
}

void home_page(cairo_t* cr, const HomeState& s) {
    const image::Icons& pics = image::load_icons();

    draw::card(cr, {220, 176, 360, 166});
    image::draw_picture(cr, pics.id_badge, {236, 200, 64, 62});
    text(cr, "Seu ID de Acesso", regular(13), kSecondaryText, {312, 196, 216, 16});
    const std::string id = id_text(s);
    // With no own ID yet, `id_text` gives the dashed placeholder, and it is drawn in the
    // placeholder colour.
    text(cr, id, kIdFont, s.own_id.empty() ? kPlaceholder : kMainText, {kCardTextX, 210, 256, 36});
    text(cr, "Senha", regular(13), kSecondaryText, {312, 250, 216, 16});
    text(cr, s.access_password, kPasswordFont, kMainText, {kCardTextX, 264, 256, 32});
    // The x of each copy button comes from its text and font, so the button moves when the ID or
    // password changes.
    copy_button(cr, copy_button_x(id, kIdFont), kCopyIdY, pressed(s, hit::kCopyId));
    copy_button(cr, copy_button_x(s.access_password, kPasswordFont), kCopyPasswordY, pressed(s, hit::kCopyPassword));
    if (s.server_state == ServerState::Online) {
        draw::fill_circle(cr, kGreen, 316, 308, 4);
        text(cr, "Online agora", regular(13), kGreen, {328, 300, 240, 16});
    }

    draw::card(cr, {592, 176, 320, 166});
    image::draw_picture(cr, pics.connect_card, {610, 192, 22, 22});
    text(cr, "Conectar a um computador", fitted("Conectar a um computador", bold(18), 260, 15), kMainText,
         {636, 192, 260, 24});
    input_box(cr, kIdBox);
    image::draw_picture(cr, pics.id_box, {kIdBox.x + 10, kIdBox.y + 10, 20, 16});
    input_box(cr, kPasswordBox);
    image::draw_picture(cr, pics.password_box, {kPasswordBox.x + 11, kPasswordBox.y + 9, 16, 17});
    draw::button(cr, "⇄  Conectar", pressed(s, hit::kConnect), kConnect);

    status_bar(cr, s);
    recent_card(cr, s);
    security_card(cr);
}

// ---- pages 1 and 2 ----

void list_page(cairo_t* cr, const HomeState& s) {
    // The same painter serves both list pages; `saved` picks the texts and the order of name and
    // ID in each line.
    const bool saved = s.page == page::kSaved;
    if (saved)
        draw::page_header(cr, "Computadores Salvos",
                          "Os computadores que você renomeou. Duplo clique conecta; botão direito renomeia ou remove.");
    else
        draw::page_header(
            cr, "Conexões Recentes",
            "Os computadores que você acessou daqui. Duplo clique conecta; botão direito renomeia ou remove.");
    const auto rows = list_rows(s);
    if (rows.empty()) {
        draw::wrapped_text(cr,
                           saved ? "Nenhum computador salvo ainda. Em Conexões Recentes, clique com o botão direito "
                                   "num computador e escolha Renomear para salvá-lo aqui."
                                 : "Nenhuma conexão recente ainda. Os computadores que você acessar aparecem aqui.",
                           regular(15), kPlaceholder, {244, 272, 644, 60});
        return;
    }
    // `list_rows` has already left out unnamed entries on the saved page, so the count here is of
    // visible rows.
    const std::size_t count = std::min(rows.size(), list_rows_shown(s));
    for (std::size_t k = 0; k < count; ++k) {
        const auto& [index, entry] = rows[k];
        // Rows are stacked by position k, so the second row (k = 1) starts one row height below
        // `kListTop`.
        const double y = kListTop + kListRowHeight * static_cast<double>(k);
        // `selected` holds the index into `history_entries`, not the row position, which is why it
        // is compared with `index`.
        if (s.selected == index) draw::fill_round_rect(cr, kSelectedRow, {kListArea.x, y, kListArea.width, kListRowHeight}, 0);
        // The user's own texts, each kept to its own direction beside the other;
        // of a name, only what the line could show.
        const Rect line_box{244, y, 508, 36};
        const std::string id = utf8::isolated(identity::format_id(entry->id));
        const std::string name = utf8::isolated(draw::shown_part(entry->name, regular(15), line_box.width));
        std::string line;
        if (saved)
            line = fmt::format("{}      ·      {}", name, id);
        else
            line = name.empty() ? id : fmt::format("{}      ·      {}", id, name);
        text(cr, line, regular(15), kMainText, line_box);
        if (s.presence_known) {
            const bool online = is_online(s, *entry);
            text(cr, online ? "Online" : "Offline", regular(15), online ? kGreen : kPlaceholder, {760, y, 120, 36});
        }
    }
}

// ---- page 3 ----

void settings_page(cairo_t* cr, const HomeState& s) {
    draw::page_header(cr, "Configurações", "Os ajustes deste computador. Clique em Salvar para aplicar.");

    text(cr, "Apelido (conectar por nome)", semibold(14), kMainText, {245, 252, 305, 18});
    input_box(cr, kAliasBox);
    draw::wrapped_text(cr, "Em branco = conectar só pelo ID, como hoje. Letras, números, . _ -", regular(13),
                       kSecondaryText, {245, 312, 305, 36});

    text(cr, "Senha fixa (acesso não assistido)", semibold(14), kMainText, {245, 358, 305, 18});
    input_box(cr, kFixedPasswordBox);
    text(cr, "Em branco = pedir autorização, como hoje.", regular(13), kSecondaryText, {245, 418, 305, 18});

    text(cr, "Opções", semibold(14), kMainText, {582, 358, 305, 18});
    const Rect box{kStartWithMac.x, kStartWithMac.y + 5, 18, 18};
    // When on, the box is filled with a white check drawn from two strokes; when off, it is white
    // with a border.
    if (s.start_with_mac) {
        draw::fill_round_rect(cr, kRed, box, 4);
        draw::line(cr, kWhite, 586, 394, 590, 398, 2);
        draw::line(cr, kWhite, 590, 398, 596, 390, 2);
    } else {
        draw::fill_round_rect(cr, kWhite, box, 4);
        draw::stroke_round_rect(cr, kInputBorder, box, 4, 1.2);
    }
    text(cr, "Iniciar com o sistema", regular(14), kMainText,
         {kStartWithMac.x + 28, kStartWithMac.y, kStartWithMac.width - 28, kStartWithMac.height});
    constexpr const char* kStartNote = "Abre o Palvero Remote ao entrar no sistema.";
    // The note may shrink down to 11 points to stay on its one 277-wide line.
    text(cr, kStartNote, fitted(kStartNote, regular(13), 277, 11), kSecondaryText, {610, 408, 277, 18});

    // The confirmation is drawn only while `settings_saved` is set.
    if (s.settings_saved) text(cr, "Configurações salvas.", regular(13), kGreen, {245, 566, 380, 36});

    draw::button(cr, "Salvar", pressed(s, hit::kSave), kSave);
    draw::fill_round_rect(cr, pressed(s, hit::kCancel) ? kInputFill : kWhite, kCancel, 9);
    draw::stroke_round_rect(cr, kInputBorder, kCancel, 9, 1);
    text(cr, "Cancelar", semibold(15), kMainText, kCancel, Align::center);
}

void notice_box(cairo_t* cr, const HomeState& s) {
    // Nothing is painted without a notice; the box and its font come from `page_notice` for this
    // page and text.
    if (!s.page_notice) return;
    const PageNotice n = page_notice(s.page, s.page_notice->text);
    const auto [dot, background] = status_colours(s.page_notice->kind);
    draw::fill_round_rect(cr, background, n.box, 12);
    const double line = draw::text_size("A", n.font).height;
    // The dot is centred in the left inset and on the first text line: pad plus half the height of
    // "A" in the notice font.
    draw::fill_circle(cr, dot, n.box.x + kPageNoticeTextInset / 2, n.box.y + kPageNoticePad + line / 2, 4.5);
    draw::wrapped_text(cr, n.text, n.font, kMainText, page_notice_text_area(n.box));
}

// ---- page 4 ----

std::string server_text(const HomeState& s) {
    // Offline and connecting both read "Aguarde...", and online without a ping value reads
    // "Conectado".
    if (s.server_state == ServerState::Online && s.ping_ms) return fmt::format("Online · ping {} ms", *s.ping_ms);
    if (s.server_state == ServerState::Online) return "Conectado";
    return "Aguarde...";
}

void help_page(cairo_t* cr, const HomeState& s) {
    draw::page_header(cr, "Ajuda", "");
    struct Section {
        const char* title;
        std::array<std::string, 3> lines;
    };
    const std::array<Section, 3> sections{{
        {"Para receber suporte",
         {"1. Na tela Início, passe ao técnico o seu ID de acesso e a senha (os botões ao lado copiam).",
          "2. Quando o técnico pedir acesso, clique em Aceitar. Para terminar, clique em Encerrar.", ""}},
        {"Para acessar outro computador",
         {"Digite o ID e a senha do computador em \"Conectar a um computador\" e clique em Conectar.",
          "Os computadores acessados ficam em Conexões Recentes; renomeie um para salvá-lo.", ""}},
        {"Sobre", {version_text(), fmt::format("Servidor: {}", server_text(s)), "Desenvolvido por Corbelin."}},
    }};
    // Layout trace: the first title at 234, its lines at 260 and 285, and the next title at 310 +
    // 12 = 322. Empty lines take no room.
    double y = 234;
    for (const Section& section : sections) {
        text(cr, section.title, semibold(16), kMainText, {244, y, 644, 22});
        y += 26;
        const auto& [l0, l1, l2] = section.lines;
        // The three lines of a section share one size, from 15 down to 12, fitted to the widest.
        const Font body = fitted({l0, l1, l2}, regular(15), 644, 12);
        for (const std::string& line : section.lines) {
            if (line.empty()) continue;
            // Centred on a 22-high line, cut at 644 with an ellipsis.
            text(cr, line, body, kBodyText, {244, y, 644, 22});
            y += 25;
        }
        y += 12;
    }
}

}  // namespace

}  // namespace home

namespace draw {

void paint_home(cairo_t* cr, const HomeState& s) {
    // The frame goes first so each page paints on top of it. Only the list and settings pages add
    // the page notice, and any page value not listed falls to the help page.
    home::frame(cr, s);
    switch (s.page) {
        case page::kHome:
            home::home_page(cr, s);
            break;
        case page::kRecent:
        case page::kSaved:
            home::list_page(cr, s);
            home::notice_box(cr, s);
            break;
        case page::kSettings:
            home::settings_page(cr, s);
            home::notice_box(cr, s);
            break;
        default:
            home::help_page(cr, s);
            break;
    }
}

}  // namespace draw
