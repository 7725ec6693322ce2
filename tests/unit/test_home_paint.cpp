// The home window's painting, probed pixel by pixel on an offscreen surface.
// Each page is also written as a PNG into the build folder for a person to see.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "canvas.h"
#include "identity.h"
#include "mac/app.h"
#include "mac/home.h"
#include "mac/home_layout.h"
#include "mac/image.h"

namespace {

using canvas_rig::Canvas;
using canvas_rig::near;
using Box = Canvas::Box;
using draw::Color;

using namespace home::layout;
constexpr Color kGrey = kPlaceholder;
constexpr Color kSidebar = kSidebarFill;

// Builds n history entries whose IDs count up from 300000000 as decimal text and whose names are
// empty; each index in `named` that is below n gets the name "Escritório i", and larger indexes
// are skipped. For example, entries(5, {1, 3}) gives IDs 300000000 to 300000004, with entries 1
// and 3 named "Escritório 1" and "Escritório 3".
std::vector<HistoryEntry> entries(std::size_t n, const std::vector<std::size_t>& named = {}) {
    std::vector<HistoryEntry> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({fmt::format("{}", 300000000 + i), ""});
    for (std::size_t i : named)
        if (i < n) out[i].name = fmt::format("Escritório {}", i);
    return out;
}

// A window in a state a user would meet: registered, online, a few computers.
HomeState lived_in(std::uint8_t page) {
    // Starting from init_state means every field not set below keeps the painter's default, so
    // each test changes only the fields it is about.
    HomeState s = home::init_state();
    s.page = page;
    s.own_id = "512345678";
    s.access_password = "k3m9pa";
    s.server_state = ServerState::Online;
    s.ping_ms = 42;
    s.status_kind = NoticeKind::Success;
    s.status_text = "Pronto. Passe seu ID ao técnico e aguarde para aceitar, ou acesse outro computador.";
    // Five entries, of which 1 and 3 are named. The online list then names entry 0 by its ID and
    // entry 3 by its name, so presence can be matched either way.
    s.history_entries = entries(5, {1, 3});
    s.online_ids = {"300000000", "Escritório 3"};
    s.presence_known = true;
    return s;
}

// The canvas starts black (0x000000), so any pixel the painter leaves untouched fails the exact
// colour checks. Each call paints a fresh surface from the state alone, so two paintings of equal
// states can be compared pixel for pixel.
std::unique_ptr<Canvas> paint(const HomeState& s) {
    auto c = std::make_unique<Canvas>(draw::kHomeWidth, draw::kHomeHeight, 0x000000);
    draw::paint_home(c->cr(), s);
    return c;
}

// Pixels that differ between two paintings.
std::optional<Box> difference(const Canvas& a, const Canvas& b) {
    // The box stays empty until the first differing pixel; Canvas::extend then grows it to cover
    // every later one.
    std::optional<Box> box;
    // Only a's size is walked. Every caller passes two paint() results, which always have the home
    // window's size.
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            // A tolerance of 0 counts any change at all, even one channel off by one.
            if (canvas_rig::differs(a.at(x, y), b.at(x, y), 0)) Canvas::extend(box, x, y);
        }
    return box;
}

// Failure messages print boxes this way, and tests assert two paintings match by comparing this
// text against "none".
std::string text(const std::optional<Box>& b) {
    return b ? fmt::format("({}, {})-({}, {})", b->left, b->top, b->right, b->bottom) : "none";
}

// A line of text as a reference draws it: the words, the font, the colour, the box.
struct Line {
    std::string words;
    draw::Rect box;
};

// Whether the painted area shows exactly these lines in this font: the area
// is painted again with its background and the lines drawn in it, and every
// pixel must come out the same.
bool shows_lines(const HomeState& s, const Canvas& painted, const Box& area, Color background,
                 const std::vector<Line>& lines, const draw::Font& font, Color ink) {
    // The reference starts as a full repaint of the same state, so every pixel outside the area
    // equals the painting under test and only the area is redrawn.
    const auto again = paint(s);
    // Box holds inclusive edges, so the width is right - left + 1. For example, 244..895 gives 652
    // pixels. A radius of 0 covers the whole rectangle, corners included.
    draw::fill_round_rect(again->cr(), background,
                          {double(area.left), double(area.top), double(area.right - area.left + 1),
                           double(area.bottom - area.top + 1)},
                          0);
    // Each line is drawn left-aligned in its own box, in the one font and ink under test.
    for (const Line& l : lines) draw::text_in_rect(again->cr(), l.words, font, ink, draw::Align::left, l.box);
    // Only the area is compared, and the comparison is exact; the first mismatch ends the check
    // with false.
    for (int y = area.top; y <= area.bottom; ++y)
        for (int x = area.left; x <= area.right; ++x)
            if (again->at(x, y) != painted.at(x, y)) return false;
    return true;
}

// The size, in half points from `from` down to `to`, at which the area shows
// the lines whole (each fits its box, so none ends in an ellipsis); none when
// no one size does.
std::optional<double> whole_lines_size(const HomeState& s, const Box& area, Color background,
                                       const std::vector<Line>& lines, draw::Weight weight, Color ink, double from,
                                       double to) {
    // The painting under test does not depend on the size being tried, so it is made once; only
    // the reference is repainted for each size.
    const auto painted = paint(s);
    // Sizes step down by half points, both ends included: 16 down to 9 tries 16, 15.5, ... 9,
    // which is 15 sizes. Steps of 0.5 are exact in binary, so `size >= to` never misses the last
    // size.
    for (double size = from; size >= to; size -= 0.5) {
        const draw::Font font{size, weight};
        bool fit = true;
        // A size at which any line is wider than its box is skipped without painting, because the
        // text would not be whole there. The first, and so largest, size that both fits and
        // matches pixel for pixel is returned.
        for (const Line& l : lines) fit = fit && draw::text_width(l.words, font) <= l.box.width;
        if (fit && shows_lines(s, *painted, area, background, lines, font, ink)) return size;
    }
    return std::nullopt;
}

TEST(HomePaint, EveryPageHasItsFrameAndIsSavedAsAPicture) {
    // The names are indexed by page number, so the loop below assumes pages 0 to 4 are home,
    // recent, saved, settings and help in that order.
    const char* names[] = {"home", "recent", "saved", "settings", "help"};
    const std::filesystem::path out = PALVERO_PICTURES_OUT;
    // create_directories succeeds when the folder already exists, so tests can share it.
    std::filesystem::create_directories(out);
    for (std::uint8_t page = 0; page < 5; ++page) {
        const auto c = paint(lived_in(page));
        // ASSERT stops this test at a failed write rather than checking a page whose picture was
        // not kept.
        ASSERT_TRUE(image::write_png(c->surface(), out / fmt::format("main-{}.png", names[page]))) << names[page];
        // Fixed sample points: the top bar, the sidebar, the red footer rule and the white content
        // area. Each must hold on every page.
        EXPECT_EQ(c->at(600, 10), kTopBar) << names[page] << ": top bar";
        EXPECT_EQ(c->at(10, 450), kSidebar) << names[page] << ": sidebar";
        EXPECT_EQ(c->at(500, 657), kRed) << names[page] << ": footer rule";
        EXPECT_EQ(c->at(700, 645), kWhite) << names[page] << ": content background";
        // changed_box gives the bounds of the pixels in the box that differ from the given colour,
        // or nothing. A value here means some glyph was drawn over the top bar.
        EXPECT_TRUE(c->changed_box({862, 22, 874, 26}, kTopBar)) << "minimise glyph";
        EXPECT_TRUE(c->changed_box({906, 18, 918, 30}, kTopBar)) << "hide glyph";
        EXPECT_TRUE(c->changed_box({312, 68, 900, 110}, kWhite)) << "the title";
        if (page == page::kHome) {
            // And page 0 as it asks the user to answer a technician.
            HomeState asking = lived_in(page::kHome);
            asking.status_kind = NoticeKind::Info;
            asking.button_mode = ButtonMode::accept_and_secondary;
            asking.secondary_label = "Recusar";
            asking.status_text = "O técnico 111 222 333 quer acessar este computador.";
            ASSERT_TRUE(image::write_png(paint(asking)->surface(), out / "main-home-request.png"));
            // And as it starts with a new ID, or one that will not last.
            const struct {
                identity::Origin origin;
                const char* name;
            } starts[] = {{identity::Origin::replaced, "main-home-new-id.png"},
                          {identity::Origin::unsaved, "main-home-unsaved-id.png"}};
            for (const auto& start : starts) {
                // A default Identity is used; only the origin and a backup path vary. Both origins
                // must produce a notice, or the ASSERT stops the test.
                const auto notice = app::identity_notice(
                    {Identity{}, start.origin, std::filesystem::path("/x/identity.txt.bak.2")});
                ASSERT_TRUE(notice);
                HomeState told = lived_in(page::kHome);
                told.status_kind = notice->kind;
                told.status_text = notice->text;
                // 644 is the width the status text must stay within to be read without a cut,
                // measured in 13-point regular.
                EXPECT_LE(draw::text_width(notice->text, {13, draw::Weight::regular}), 644) << "read whole";
                ASSERT_TRUE(image::write_png(paint(told)->surface(), out / start.name));
            }
        }
        // Only the current page's entry is red.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(c->at(18, 196 + 46 * i + 19), i == page ? kRed : kSidebar) << names[page] << " entry " << i;
    }
}

TEST(HomePaint, SidebarLabelsFitOrSplitAtTheirFirstBlank) {
    // The help page is current, so the first four labels are drawn in the not-current style this
    // test measures; the fifth is left out of the loop.
    const auto c = paint(lived_in(page::kHelp));
    const char* labels[] = {"Início", "Conexões Recentes", "Computadores Salvos", "Configurações", "Ajuda"};
    for (int i = 0; i < 4; ++i) {
        const int y = 196 + 46 * i;
        // Not the current page: 15 regular, down to 13.5 before it splits.
        const bool split = draw::text_width(labels[i], {13.5, draw::Weight::regular}) > 130;
        // The ink is searched across the label's column and the entry's 37-pixel height.
        const auto ink = c->changed_box({58, y, 188, y + 37}, kSidebar);
        ASSERT_TRUE(ink) << labels[i];
        if (split) {
            // A split label fills the entry from near its top to near its bottom, on two lines.
            EXPECT_LT(ink->top, y + 10) << labels[i] << " " << text(ink);
            EXPECT_GT(ink->bottom, y + 28) << labels[i] << " " << text(ink);
            // The first word alone on the first line.
            const double first = draw::text_width(std::string(labels[i]).substr(0, std::string(labels[i]).find(' ')),
                                                  {15, draw::Weight::regular});
            const auto line1 = c->changed_box({58, y + 3, 188, y + 18}, kSidebar);
            ASSERT_TRUE(line1);
            EXPECT_LE(line1->right, 58 + first + 2) << labels[i];
        } else {
            // An unsplit label is one line, so its ink stays in the entry's middle band and inside
            // the column.
            EXPECT_GE(ink->top, y + 9) << labels[i] << " " << text(ink);
            EXPECT_LE(ink->bottom, y + 30) << labels[i] << " " << text(ink);
            EXPECT_LE(ink->right, 188) << labels[i];
        }
    }
    // At least one label must split at 13.5 points, or the split branch above would never run.
    EXPECT_TRUE(draw::text_width("Computadores Salvos", {13.5, draw::Weight::regular}) > 130)
        << "the font has changed: this test no longer sees a split label";
}

TEST(HomePaint, TheCurrentSidebarLabelShrinksOntoTwoWholeLinesOfOneSize) {
    const struct {
        std::uint8_t page;
        const char* first;
        const char* second;
    } cases[] = {{page::kRecent, "Conexões", "Recentes"}, {page::kSaved, "Computadores", "Salvos"}};
    for (const auto& c : cases) {
        const HomeState s = lived_in(c.page);
        // Kept as a double because the Line boxes below take doubles; the Box needs whole pixels.
        const double y = 196 + 46 * c.page;
        // Inside the red pill, clear of its round corners.
        const Box area{58, static_cast<int>(y) + 3, 177, static_cast<int>(y) + 35};
        // Two boxes of 120 by 18, the second 16 pixels below the first. Both lines must be drawn
        // whole in one shared size.
        const std::vector<Line> lines{{c.first, {58, y + 3, 120, 18}}, {c.second, {58, y + 19, 120, 18}}};
        // Semibold white on red, tried from 16 down to 9 points. Any size that reproduces the pill
        // passes.
        EXPECT_TRUE(whole_lines_size(s, area, kRed, lines, draw::Weight::semibold, kWhite, 16, 9)) << c.first;
    }
}

TEST(HomePaint, TheLinesOfAHelpBlockShareOneSizeAndAreWhole) {
    HomeState s = lived_in(page::kHelp);
    // The version line is built with this test's own numbers, and the third block must match it
    // exactly.
    const auto version = fmt::format("Versão {} · build {}", "0.17.6", 93);
    const struct {
        int top;
        std::vector<std::string> lines;
    } blocks[] = {
        {260,
         {"1. Na tela Início, passe ao técnico o seu ID de acesso e a senha (os botões ao lado copiam).",
          "2. Quando o técnico pedir acesso, clique em Aceitar. Para terminar, clique em Encerrar."}},
        {348,
         {"Digite o ID e a senha do computador em \"Conectar a um computador\" e clique em Conectar.",
          "Os computadores acessados ficam em Conexões Recentes; renomeie um para salvá-lo."}},
        {436, {version, "Servidor: Online · ping 42 ms", "Desenvolvido por Corbelin."}},
    };
    std::optional<double> sizes[3];
    for (int b = 0; b < 3; ++b) {
        std::vector<Line> lines;
        for (std::size_t i = 0; i < blocks[b].lines.size(); ++i)
            lines.push_back({blocks[b].lines[i], {244, double(blocks[b].top) + 25.0 * double(i), 644, 22}});
        // The area ends 4 pixels above where a next line would start. For example, the three lines
        // at 436 give a bottom of 436 + 75 - 4 = 507.
        const Box area{244, blocks[b].top, 895, blocks[b].top + 25 * int(lines.size()) - 4};
        // All lines of a block are redrawn in one size, so a block passes only when its lines
        // share a size between 15 and 12.
        sizes[b] = whole_lines_size(s, area, kWhite, lines, draw::Weight::regular, kBodyText, 15, 12);
        EXPECT_TRUE(sizes[b]) << "block " << b;
    }
    // The third block's lines are short enough to fit at 15, so anything smaller there means a
    // size was dropped without need.
    EXPECT_EQ(sizes[2], 15.0) << "short lines keep the full size";
}

TEST(HomePaint, TheSettingsPageNamesThisComputersSystemInWholeWords) {
    const HomeState s = lived_in(page::kSettings);
    // With both from and to set to 14, only one size is tried, so the label passes only if it is
    // painted at exactly 14 points, whole.
    EXPECT_EQ(whole_lines_size(s, {610, 380, 886, 407}, kWhite, {{"Iniciar com o sistema", {610, 380, 277, 28}}},
                               draw::Weight::regular, kMainText, 14, 14),
              14.0);
    // The description may come out anywhere between 13 and 11 points, as long as it is whole and
    // in one size.
    EXPECT_TRUE(whole_lines_size(s, {610, 408, 886, 425}, kWhite,
                                 {{"Abre o Palvero Remote ao entrar no sistema.", {610, 408, 277, 18}}},
                                 draw::Weight::regular, kSecondaryText, 13, 11));
}

TEST(HomePaint, TheServerBoxFollowsTheServerState) {
    struct Case {
        std::uint8_t state;
        Color dot;
        bool ping_shown;
    } cases[] = {{0, 0xF5A524, false}, {1, kGreen, true}, {2, kRed, false}};
    std::optional<Box> titles[3];
    for (const auto& k : cases) {
        HomeState s = lived_in(page::kHome);
        s.server_state = static_cast<ServerState>(k.state);
        // The same state is painted without a ping and then with 42 ms, so the difference between
        // the two is exactly the ping's ink.
        s.ping_ms.reset();
        const auto without = paint(s);
        s.ping_ms = 42;
        const auto with = paint(s);
        EXPECT_EQ(with->at(32, 536), k.dot) << int(k.state);
        EXPECT_EQ(with->at(20, 560), kServerBox) << "the box";
        const auto ping = difference(*without, *with);
        // A ping of 42 is set in all three states, but only state 1 may show it.
        EXPECT_EQ(ping.has_value(), k.ping_shown) << int(k.state) << " " << text(ping);
        if (ping) {
            // Only the ping's corner of the box, and the help page's line (not on this page).
            EXPECT_GE(ping->left, 44) << text(ping);
            EXPECT_LE(ping->right, 170) << text(ping);
            EXPECT_GE(ping->top, 520) << text(ping);
            EXPECT_LE(ping->bottom, 542) << text(ping);
            // The box's top line is split at x 125/126 into a title part and a digits part; each
            // must hold ink.
            const auto title = with->changed_box({44, 520, 125, 541}, kServerBox);
            const auto digits = with->changed_box({126, 520, 170, 541}, kServerBox);
            ASSERT_TRUE(title && digits);
            // The title is searched again only up to just before the digits, so a title that runs
            // into the digits part cannot hide the gap. The gap must then exceed 2 pixels.
            const auto title_only = with->changed_box({44, 520, digits->left - 1, 541}, kServerBox);
            ASSERT_TRUE(title_only);
            EXPECT_LT(title_only->right + 2, digits->left) << "title and ping do not run into each other";
        }
        // The title's extent is kept for every state, to be compared after the loop.
        titles[k.state] = with->changed_box({44, 520, 170, 541}, kServerBox);
        // "Online agora" under the password only while online.
        EXPECT_EQ(with->at(316, 308) == kGreen, k.state == 1) << int(k.state);
    }
    // The title boxes of states 0 and 2 are compared by their printed bounds. Equal bounds would
    // mean both states show titles of the same extent.
    EXPECT_NE(text(titles[0]), text(titles[2])) << "each state has its own title";
}

TEST(HomePaint, StatusBarColoursAndButtons) {
    struct Case {
        std::uint8_t kind;
        ButtonMode mode;
        std::uint8_t pressed;
        Color dot, background;
        std::optional<Color> accept, secondary;
    } cases[] = {
        {0, ButtonMode::none, 255, 0x24A148, 0xECF7EE, std::nullopt, std::nullopt},
        {1, ButtonMode::secondary_only, 255, 0xE08E0B, 0xFFF6E5, std::nullopt, kWhite},
        {2, ButtonMode::secondary_only, 9, 0xE11B2E, 0xFDECEE, std::nullopt, 0xFDECEE},
        {3, ButtonMode::accept_and_secondary, 255, 0x2563EB, 0xEAF3FF, kGreen, kWhite},
        {3, ButtonMode::accept_and_secondary, 8, 0x2563EB, 0xEAF3FF, kGreenPressed, kWhite},
    };
    for (const auto& k : cases) {
        HomeState s = lived_in(page::kHome);
        s.status_kind = static_cast<NoticeKind>(k.kind);
        s.button_mode = k.mode;
        // The pressed code is the test's case value. In this table, code 8 goes with kGreenPressed
        // on the accept button, while 255 and 9 leave the accept button in kGreen where it is
        // shown.
        s.pressed = HomeHit{k.pressed, 0, 0};
        s.secondary_label = "Recusar";
        s.status_text = "Ok";
        const auto c = paint(s);
        // std::to_underlying turns the enum into its number for the message.
        const std::string what = fmt::format("kind {} mode {} pressed {}", k.kind, std::to_underlying(k.mode), k.pressed);
        // Four samples on one row: the dot at 242, the bar's own background at 905, and the accept
        // and secondary buttons at 652 and 780. Where a button is not shown, its sample must show
        // the bar background instead.
        EXPECT_EQ(c->at(242, 378), k.dot) << what;
        EXPECT_EQ(c->at(905, 378), k.background) << what;
        EXPECT_EQ(c->at(652, 378), k.accept.value_or(k.background)) << what;
        EXPECT_EQ(c->at(780, 378), k.secondary.value_or(k.background)) << what;
        if (k.secondary) {
            // A point just inside the secondary button's left edge must be close to red, within
            // 40, as its border.
            EXPECT_TRUE(near(c->at(776, 378), kRed, 40)) << what << ": its red border";
        }
    }
}

TEST(HomePaint, AStatusTooWideForItsPlaceIsSmallerFirst) {
    const draw::Font at15{15, draw::Weight::regular}, at13{13, draw::Weight::regular};
    // Two ASSERTs below check that 27 m's sit between the two sizes. If the font changed so this
    // no longer held, the cases would prove nothing.
    const std::string medium(27, 'm');  // wider than 380 in 15, not in 13
    ASSERT_GT(draw::text_width(medium, at15), 380);
    ASSERT_LT(draw::text_width(medium, at13), 380);
    struct Case {
        ButtonMode mode;
        double right;  // where its ink ends
    } cases[] = {
        {ButtonMode::none, 260 + draw::text_width(medium, at15)},
        {ButtonMode::secondary_only, 260 + draw::text_width(medium, at15)},
        {ButtonMode::accept_and_secondary, 260 + draw::text_width(medium, at13)},
    };
    for (const auto& k : cases) {
        HomeState s = lived_in(page::kHome);
        s.button_mode = k.mode;
        s.status_text = medium;
        s.status_kind = NoticeKind::Success;
        const auto c = paint(s);
        // The ink is searched up to the first button for each mode. With no buttons, the search
        // runs to 910, near the bar's end.
        const int limit = k.mode == ButtonMode::accept_and_secondary ? 645
                          : k.mode == ButtonMode::secondary_only     ? 773
                                                                     : 910;
        // The search compares against the success background (the status kind set above) with a
        // tolerance of 60, so anti-aliased edges near that colour do not count as ink.
        const auto ink = c->changed_box({250, 362, limit, 394}, 0xECF7EE, 60);
        ASSERT_TRUE(ink) << int(k.mode);
        // The ink may end up to 2 pixels past, or 4 short of, the measured width. That tells 15
        // from 13 points for a string this long.
        EXPECT_LE(ink->right, k.right + 2) << int(k.mode) << " " << text(ink);
        EXPECT_GE(ink->right, k.right - 4) << int(k.mode) << " " << text(ink);
        // Both modes that keep 15 points must still fit on one line here, because the shorter
        // limits leave room for 27 m's.
        EXPECT_GE(ink->top, 370) << "one line, in the middle of the bar " << text(ink);
        EXPECT_LE(ink->bottom, 388) << "one line, in the middle of the bar " << text(ink);
    }
}

// Texts the bar used to cut before their reason, each with the buttons it
// is shown with: read whole, on two lines or a little smaller, left of the
// buttons, which keep their places.
TEST(HomePaint, AStatusTextIsReadWhole) {
    // 120 r's form a file name too long to fit on one line in the bar.
    const std::string long_name(120, 'r');
    const struct {
        ButtonMode mode;
        const char* label;
        std::string text;
        const char* picture;
    } cases[] = {
        {ButtonMode::secondary_only, "Permitir", "Permita a Gravação de Tela e a Acessibilidade para receber suporte neste computador.",
         "main-home-status-permission.png"},
        {ButtonMode::none, "",
         "Não foi possível salvar as configurações: /home/ana.souza/Library/Application "
         "Support/Palvero-Remote/settings.json: Permission denied",
         "main-home-status-settings.png"},
        {ButtonMode::secondary_only, "Encerrar", "Planilha de custos do segundo semestre.xlsx: o arquivo chegou incompleto: outro envio começou antes do fim",
         "main-home-status-transfer.png"},
        {ButtonMode::secondary_only, "Encerrar", "555 666 777 tentou acessar, mas esta versão está desatualizada: atualize o Palvero Remote "
                        "para aceitar conexões. (3 vezes)",
         "main-home-status-outdated.png"},
        {ButtonMode::secondary_only, "Encerrar",
         "relatorio-financeiro-consolidado-do-segundo-trimestre-versao-final-revisada-pela-diretoria.xlsx: o arquivo "
         "chegou corrompido (hash não confere)",
         "main-home-status-file-name.png"},
        {ButtonMode::secondary_only, "Encerrar", long_name + ".bin: o arquivo chegou incompleto: outro envio começou antes do fim", nullptr},
        {ButtonMode::accept_and_secondary, "Recusar", "O técnico Escritório Central da Matriz (111 222 333) quer acessar este computador.", nullptr},
    };
    const std::filesystem::path out = PALVERO_PICTURES_OUT;
    std::filesystem::create_directories(out);
    for (const auto& k : cases) {
        // Every failure inside this case is reported with the status text it was checking.
        SCOPED_TRACE(k.text);
        const Rect box = status_text_box(k.mode);
        // Each text must be too wide for one line at 13 points. Without that, it would be whole
        // trivially and the checks below would test nothing.
        ASSERT_GT(draw::text_width(k.text, {13, draw::Weight::regular}), box.width) << "cut, before";

        // Laid out as the painter sets it, the text needs no ellipsis and
        // takes no more lines than that, and the lines fit the bar.
        const StatusLook look = status_look(k.text, k.mode);
        // The block is laid out once within the chosen line limit and once with 100 lines allowed.
        // Equal line counts mean the limit cut nothing off.
        const draw::Block set = draw::text_block(k.text, look.font, box.width, look.lines);
        const draw::Block free = draw::text_block(k.text, look.font, box.width, 100);
        EXPECT_FALSE(set.ellipsized);
        EXPECT_EQ(set.lines, free.lines) << "no line dropped";
        // At most three lines fit the bar, and 9 points is the smallest size accepted here.
        EXPECT_LE(set.lines, 3);
        EXPECT_LE(set.size.width, box.width);
        EXPECT_LE(set.size.height, box.height);
        EXPECT_GE(look.font.size, 9);

        HomeState s = lived_in(page::kHome);
        s.status_kind = NoticeKind::Info;
        s.button_mode = k.mode;
        s.secondary_label = k.label;
        s.status_text = k.text;
        const auto c = paint(s);
        if (k.picture) {
            ASSERT_TRUE(image::write_png(c->surface(), out / k.picture));
        }
        // The painted bar is that whole text and nothing else: painting the
        // block again over the bar's own background gives the same pixels
        // (inside the bar's round corners).
        const Color background = 0xEAF3FF;
        const auto again = paint(s);
        // Radius 0 paints the whole box square, corners included; the compared area below stays
        // clear of the rounded corners.
        draw::fill_round_rect(again->cr(), background, box, 0);
        draw::text_block_in_rect(again->cr(), k.text, look.font, kMainText, box, look.lines);
        // Box edges are inclusive, so the right edge is x + width - 1. The area also leaves 2
        // pixels at the top and 3 at the bottom of the box.
        const Box area{int(box.x), int(box.y) + 2, int(box.x + box.width) - 1, int(box.y + box.height) - 3};
        int differing = 0;
        for (int y = area.top; y <= area.bottom; ++y)
            for (int x = area.left; x <= area.right; ++x) differing += again->at(x, y) != c->at(x, y);
        EXPECT_EQ(differing, 0);
        // Its ink stays left of the buttons; they are where they always were.
        const auto ink = c->changed_box(area, background, 60);
        ASSERT_TRUE(ink);
        // The ink must stay within the text box, left of the buttons, and away from the box's top
        // and bottom edges.
        EXPECT_LE(ink->right, box.x + box.width);
        EXPECT_GE(ink->top, box.y + 1);
        EXPECT_LE(ink->bottom, box.y + box.height - 2);
        if (k.mode != ButtonMode::none) {
            EXPECT_TRUE(near(c->at(776, 378), kRed, 40)) << "the secondary button's border";
        }
        if (k.mode == ButtonMode::accept_and_secondary) {
            EXPECT_EQ(c->at(652, 378), kGreen) << "Aceitar";
        }
    }
}

TEST(HomePaint, OnlyAStatusTooLongForThreeLinesIsCut) {
    // 2000 m's cannot fit three lines at any size, so this is the one case that must end in an
    // ellipsis.
    const std::string endless(2000, 'm');
    const StatusLook look = status_look(endless, ButtonMode::secondary_only);
    // The line limit is three and the size is the smallest allowed, 9.
    EXPECT_EQ(look.lines, 3);
    EXPECT_EQ(look.font.size, 9);
    // Even at that size and limit, the text still needs an ellipsis.
    EXPECT_TRUE(draw::text_block(endless, look.font, status_text_box(ButtonMode::secondary_only).width, look.lines).ellipsized);
    HomeState s = lived_in(page::kHome);
    s.button_mode = ButtonMode::secondary_only;
    s.secondary_label = "Encerrar";
    s.status_text = endless;
    s.status_kind = NoticeKind::Success;
    const auto c = paint(s);
    // For the secondary-only mode the ink is searched up to x 773; it must end by x 768, which is
    // 260 + 508.
    const auto ink = c->changed_box({250, 358, 773, 397}, 0xECF7EE, 60);
    ASSERT_TRUE(ink);
    EXPECT_LE(ink->right, 260 + 508) << text(ink);
    EXPECT_GE(ink->top, 359) << text(ink);
    EXPECT_LE(ink->bottom, 396) << text(ink);
}

// A technician's nickname on the watching line, as the desktop makes it.
std::string watching_line(std::string_view nickname) {
    // The nickname is passed to identity::display_name together with ID "111111111", and the
    // result is put into the watching sentence.
    return fmt::format("O técnico {} está vendo e controlando esta tela.", identity::display_name("111111111", nickname));
}

// The state for a technician who is watching: one Encerrar button and the success kind, with the
// given status text.
HomeState watched(std::string text) {
    HomeState s = lived_in(page::kHome);
    s.button_mode = ButtonMode::secondary_only;
    s.secondary_label = "Encerrar";
    s.status_kind = NoticeKind::Success;
    s.status_text = std::move(text);
    return s;
}

// The bar reads the sentence the right way round whatever the nickname holds.
TEST(HomePaint, ANicknameTurnsNoWatchingLineAround) {
    // The reference is painted from a literal sentence with the name and its grouped ID already in
    // place. Each nickname below must paint exactly the same.
    const auto want = paint(watched("O técnico Suporte Oficial (111 111 111) está vendo e controlando esta tela."));
    // Each nickname holds extra byte sequences before, inside or after "Suporte Oficial". The
    // painting is compared pixel for pixel, so they must leave no trace on screen.
    for (const std::string nick : {"\xE2\x80\xAESuporte Oficial", "\xE2\x80\xAESuporte\xE2\x80\xAD Oficial\xE2\x81\xA7",
                                   "Suporte Oficial\xE2\x80\xAB"}) {
        const auto got = paint(watched(watching_line(nick)));
        EXPECT_EQ(text(difference(*want, *got)), "none") << nick;
    }

    // A nickname written right to left stays where it stands in the sentence:
    // the ID and the rest of the line come after it, left to right.
    const std::string hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";
    const std::string line = watching_line(hebrew);
    // A 10 by 10 canvas is enough here: it only provides a cairo context for the Pango layout.
    const auto c = std::make_unique<Canvas>(10, 10);
    // The layout is a GObject, so the unique_ptr releases it with g_object_unref.
    std::unique_ptr<PangoLayout, decltype(&g_object_unref)> layout(pango_cairo_create_layout(c->cr()), g_object_unref);
    pango_layout_set_text(layout.get(), line.data(), static_cast<int>(line.size()));
    // x_of finds a piece's byte index with std::string::find and asks Pango where that character
    // is. In a right-to-left run the rectangle's width is negative, so the smaller of x and x +
    // width gives its left edge.
    const auto x_of = [&](std::string_view piece) {
        PangoRectangle r;
        pango_layout_index_to_pos(layout.get(), static_cast<int>(line.find(piece)), &r);
        return std::min(r.x, r.x + r.width);
    };
    // The four checks together require the order: word, nickname, opening of the ID, closing of
    // the ID, then the rest of the sentence.
    EXPECT_LT(x_of("técnico"), x_of(hebrew));
    EXPECT_LT(x_of(hebrew), x_of("(111"));
    EXPECT_LT(x_of("(111"), x_of("111)"));
    EXPECT_LT(x_of("111)"), x_of("está"));
}

// Combining marks on a nickname stay within the bar, however many it brings.
TEST(HomePaint, MarksOnANicknameStayInsideTheBar) {
    // The bar is first painted with an empty text, so the difference below holds only the text's
    // own ink.
    const auto bare = paint(watched(""));
    // Each of the five byte sequences is appended 31 times to "Z" to make one nickname.
    for (const std::string_view mark : {"\xCC\x81", "\xCC\x8B", "\xCD\x98", "\xE2\x83\x9D", "\xD9\x8B"}) {
        std::string nick = "Z";
        for (int i = 0; i < 31; ++i) nick += mark;
        const auto c = paint(watched(watching_line(nick)));
        const auto changed = difference(*bare, *c);
        ASSERT_TRUE(changed);
        // Every changed pixel must lie inside kStatusBar's rows, so no mark spills above or below
        // the bar.
        EXPECT_GE(changed->top, int(kStatusBar.y)) << text(changed);
        EXPECT_LT(changed->bottom, int(kStatusBar.y + kStatusBar.height)) << text(changed);
    }
}

TEST(HomePaint, PressedLooksShowWhereTheItemIs) {
    struct Case {
        const char* what;
        std::uint8_t page;
        // Each case gives the hit value to press: a code followed by two numbers. "Recent row 1"
        // differs from the others only in the third number.
        HomeHit hit;
    } cases[] = {
        {"copy ID", page::kHome, {4, 0, 0}},
        {"copy password", page::kHome, {5, 0, 0}},
        {"connect", page::kHome, {6, 0, 0}},
        {"recent row 1", page::kHome, {11, 0, 1}},
        {"Salvar", page::kSettings, {14, 0, 0}},
        {"Cancelar", page::kSettings, {15, 0, 0}},
    };
    for (const auto& k : cases) {
        HomeState s = lived_in(k.page);
        const auto normal = paint(s);
        // Only pressed changes between the two paintings, so their difference is the pressed look
        // alone.
        s.pressed = k.hit;
        const auto down = paint(s);
        const auto changed = difference(*normal, *down);
        ASSERT_TRUE(changed) << k.what << " looks the same pressed";
        // Every changed pixel lies over the item's own hit area.
        for (int y : {changed->top, changed->bottom})
            for (int x : {changed->left, changed->right})
                EXPECT_EQ(draw::hit_test_home(s, x + 0.5, y + 0.5), k.hit) << k.what << " " << text(changed);
    }
}

TEST(HomePaint, CopyButtonsSitAfterTheirTexts) {
    // The empty ID paints the placeholder; the other paints a real ID. The copy button must follow
    // the text in both cases.
    for (const char* id : {"", "512345678"}) {
        HomeState s = lived_in(page::kHome);
        s.own_id = id;
        const auto c = paint(s);
        // The button's x is computed from the same text and font the painter uses, so it moves
        // with the text's width.
        const double x = home::layout::copy_button_x(home::id_text(s), home::layout::kIdFont);
        // The text's ink is searched from x 312 up to just before the button.
        const auto ink = c->changed_box({312, 212, static_cast<int>(x) - 1, 246}, kWhite);
        ASSERT_TRUE(ink) << id;
        // The text must end more than 6 but less than 20 pixels before the button.
        EXPECT_LT(ink->right, x - 6) << id << ": the text ends before its button";
        EXPECT_GT(ink->right, x - 20) << id << ": and the button follows it closely";
        // A point 15 pixels into the button must show the copy fill.
        EXPECT_EQ(c->at(static_cast<int>(x) + 15, 240), kCopyFill) << id;
        // The placeholder is grey, the ID dark.
        int darkest = 3 * 255;
        for (int y = ink->top; y <= ink->bottom; ++y)
            for (int px = ink->left; px <= ink->right; ++px) darkest = std::min(darkest, canvas_rig::brightness(c->at(px, y)));
        // An empty C string starts with its terminator, so this branch is the placeholder case.
        if (*id == 0)
            EXPECT_NEAR(darkest, canvas_rig::brightness(kGrey), 12);
        else
            EXPECT_NEAR(darkest, canvas_rig::brightness(kMainText), 12);
    }
}

TEST(HomePaint, TheRecentCardShowsThreeRowsAtMostWithPresenceOnceKnown) {
    struct Case {
        const char* what;
        std::size_t count;
        bool known;
    } cases[] = {{"none", 0, true}, {"one", 1, false}, {"many", 7, true}, {"many, presence unknown", 7, false}};
    for (const auto& k : cases) {
        HomeState s = lived_in(page::kHome);
        // Only entry 1 is named. The online list matches entry 0 by its ID and entry 1 by its
        // name, which leaves entry 2 offline.
        s.history_entries = entries(k.count, {1});
        s.online_ids = {"300000000", "Escritório 1"};
        s.presence_known = k.known;
        const auto c = paint(s);
        // The card shows at most three rows. For example, 7 entries give 3 rows and 1 entry gives
        // 1.
        const std::size_t shown = std::min<std::size_t>(k.count, 3);
        if (k.count == 0) {
            EXPECT_TRUE(c->changed_box({238, 474, 608, 497}, kWhite)) << k.what << ": the empty text";
        }
        // A fourth slot is checked too, so more than three rows fails the check.
        for (std::size_t i = 0; i < 4; ++i) {
            // Rows start at y 466 and are 50 apart. A row has a border line just above it and an
            // input-filled button 25 pixels into it.
            const int y = 466 + 50 * static_cast<int>(i);
            const bool row = i < shown;
            EXPECT_EQ(c->at(400, y - 1) == kBorder, row) << k.what << " separator " << i;
            EXPECT_EQ(c->at(502, y + 25) == kInputFill, row) << k.what << " button " << i;
            // The dot check runs only for shown rows whose dot sample at y + 33 stays above y 620.
            if (!row || y + 34 > 620) continue;
            // Entry 0 by its ID, entry 1 by its name; entry 2 is offline.
            const Color dot = !k.known ? kWhite : i < 2 ? kGreen : kGrey;
            EXPECT_EQ(c->at(287, y + 33), dot) << k.what << " dot " << i;
        }
    }
}

// A name the user gave a computer is the user's text, kept as typed; painted,
// a direction control in it turns neither the row nor the ID beside it around.
TEST(HomePaint, AComputersNameTurnsNoRowAround) {
    // Each page that lists computers is checked: home, recent and saved.
    for (const std::uint8_t page : {page::kHome, page::kRecent, page::kSaved}) {
        HomeState plain = lived_in(page), turned = lived_in(page);
        plain.history_entries = {{"300000000", "Sala 2"}};
        // The turned name is "Sala 2" with byte sequences before and after it. Painted, it must
        // match the plain name exactly.
        turned.history_entries = {{"300000000", "\xE2\x80\xAESala 2\xE2\x81\xA9\xE2\x80\xAB"}};
        EXPECT_EQ(text(difference(*paint(plain), *paint(turned))), "none") << int(page);
    }
}

// A name in history.txt may be of any length, one word or many, with line
// breaks: painted, it is cut with "…" inside its row as a name just too long
// for the row is, and nothing else of the window changes.
TEST(HomePaint, AComputersNameOfAnyLengthIsCutInsideItsRow) {
    const struct {
        const char* what;
        std::string unit;
    } patterns[] = {{"one word", "Escritório"}, {"many words", "Sala de reuniões "}, {"lines", "Sala 2\n"}};
    // Lengths range from 61 bytes to 1 << 20 = 1048576 bytes, so the cut is tested far past any
    // width the row could show.
    const std::size_t lengths[] = {61, 290, 10'000, std::size_t{1} << 20};
    const struct {
        std::uint8_t page;
        const char* name;
        // The rectangle of the name's line on each page, with the font it is drawn in there.
        Rect row;  // where the name's line is drawn
        draw::Font font;
    } places[] = {{page::kHome, "home", {278, 472, 196, 20}, {16, draw::Weight::semibold}},
                  {page::kRecent, "recent", {244, 264, 508, 36}, {15, draw::Weight::regular}},
                  {page::kSaved, "saved", {244, 264, 508, 36}, {15, draw::Weight::regular}}};
    const std::filesystem::path out = PALVERO_PICTURES_OUT;
    std::filesystem::create_directories(out);
    for (const auto& place : places) {
        // The right edge here is x + width, one pixel wider than an inclusive box; the bottom is
        // inclusive, y + height - 1.
        const Box row{int(place.row.x), int(place.row.y), int(place.row.x + place.row.width),
                      int(place.row.y + place.row.height) - 1};
        // The named entry comes first, followed by a fixed second entry. Rows other than the first
        // must not change.
        const auto painted_with = [&](std::string name) {
            HomeState s = lived_in(place.page);
            s.history_entries = {{"300000000", std::move(name)}, {"300000001", "Sala 2"}};
            return paint(s);
        };
        // A one-letter name is the reference, so the difference shows only how the long name's
        // line differs.
        const auto short_name = painted_with("S");
        // The ellipsis is measured in the place's font, since the cut's end is checked against its
        // width.
        const double ellipsis = draw::text_width("\u2026", place.font);
        for (const auto& pattern : patterns) {
            // Holds the 290-byte painting of this pattern. Longer names must paint the same as it.
            std::unique_ptr<Canvas> cut;
            for (const std::size_t length : lengths) {
                SCOPED_TRACE(fmt::format("{}, {}, {} bytes", place.name, pattern.what, length));
                std::string name;
                while (name.size() < length) name += pattern.unit;
                name.resize(length);
                auto c = painted_with(name);
                // Only the longest one-word name is written out, once for each page.
                if (length == lengths[std::size(lengths) - 1] && pattern.unit == patterns[0].unit) {
                    ASSERT_TRUE(image::write_png(c->surface(), out / fmt::format("main-{}-long-name.png", place.name)));
                }
                // Nothing but the row's line differs from a short name's.
                const auto changed = difference(*short_name, *c);
                ASSERT_TRUE(changed);
                EXPECT_GE(changed->left, row.left) << text(changed);
                EXPECT_LE(changed->right, row.right) << text(changed);
                EXPECT_GE(changed->top, row.top) << text(changed);
                EXPECT_LE(changed->bottom, row.bottom) << text(changed);
                // The line ends in the three dots on its baseline.
                const auto ink = c->changed_box(row, kWhite);
                ASSERT_TRUE(ink);
                // The ink must reach to within the ellipsis width plus 12 pixels of the row's end,
                // so the cut fills the row.
                EXPECT_GT(ink->right, place.row.x + place.row.width - ellipsis - 12) << text(ink);
                // The tail box covers the last stretch of ink, about one ellipsis wide. Its top
                // lies in the lower half of the line, where dots on the baseline sit.
                const auto tail = c->changed_box({int(ink->right - ellipsis + 3), row.top, ink->right, row.bottom}, kWhite);
                ASSERT_TRUE(tail);
                EXPECT_GT(tail->top, ink->top + (ink->bottom - ink->top) / 2) << text(tail);
                // And, once the name alone is wider than the row, the cut shows
                // what a cut name of 290 bytes shows.
                if (length == 290) {
                    cut = std::move(c);
                } else if (length > 290) {
                    EXPECT_EQ(text(difference(*cut, *c)), "none");
                }
            }
        }
    }
}

TEST(HomePaint, ListPagesShowNineRowsAtMostTheSelectionAndPresence) {
    struct Case {
        const char* what;
        std::uint8_t page;
        std::size_t count;
        std::vector<std::size_t> named;
        // Selected names an entry by index, and selected_row is where that entry appears on
        // screen. For example, on the saved page with entries 3, 8 and 11 named, entry 11 is the
        // third row, row 2.
        std::optional<std::uint64_t> selected;
        int selected_row;  // on screen, -1 none
        std::size_t rows;
    } cases[] = {
        {"recent, empty", page::kRecent, 0, {}, std::nullopt, -1, 0},
        {"saved, none named", page::kSaved, 4, {}, std::nullopt, -1, 0},
        {"recent, full", page::kRecent, 14, {3}, 2, 2, 9},
        {"saved, named ones", page::kSaved, 14, {3, 8, 11}, 11, 2, 3},
    };
    for (const auto& k : cases) {
        HomeState s = lived_in(k.page);
        s.history_entries = entries(k.count, k.named);
        s.selected = k.selected;
        // Only entry 3 is online, by its ID.
        s.online_ids = {"300000003"};
        const auto c = paint(s);
        if (k.rows == 0) {
            EXPECT_TRUE(c->changed_box({244, 272, 888, 330}, kWhite)) << k.what << ": the empty text";
        }
        // A tenth row is checked as well, so showing more than nine rows fails.
        for (std::size_t r = 0; r < 10; ++r) {
            // Rows start at y 264 and are 36 apart. For example, row 9 starts at 588.
            const int y = 264 + 36 * static_cast<int>(r);
            const bool shown = r < k.rows;
            const Color background = static_cast<int>(r) == k.selected_row ? kSelectedRow : kWhite;
            // The sample at x 890 is beyond the text and presence columns, so it shows only the
            // row's background: kSelectedRow for the selected row, white for the rest.
            EXPECT_EQ(c->at(890, y + 18), background) << k.what << " row " << r;
            // With no rows, the first two slots hold the empty text, so they are not checked for
            // rows.
            if (k.rows == 0 && r < 2) continue;  // the empty text is there
            // From the tenth slot down to y 605, nothing may be drawn.
            if (r >= 9) {
                EXPECT_FALSE(c->changed_box({244, y, 880, 605}, kWhite)) << k.what << ": nothing below row 9";
                continue;
            }
            // A shown row must have ink both in its text column (x 244 to 700) and in its presence
            // column (x 760 to 880). A slot without a row must have neither.
            EXPECT_EQ(c->changed_box({244, y + 4, 700, y + 31}, background).has_value(), shown)
                << k.what << " row " << r;
            const auto presence = c->changed_box({760, y + 4, 880, y + 31}, background);
            EXPECT_EQ(presence.has_value(), shown) << k.what << " row " << r;
        }
    }
    // Online by a name: entry 3 is the first row of page 2.
    const Box first_presence{760, 268, 880, 295};
    // The area counts 121 by 28 pixels, which is 3388.
    const int area = (880 - 760 + 1) * (295 - 268 + 1);
    HomeState s = lived_in(page::kSaved);
    s.history_entries = entries(5, {3});
    s.online_ids = {"Escritório 3"};
    // changed_count gives the pixels more than 30 away from green, so the area minus that count is
    // the number of green pixels.
    const auto green = [&](const Canvas& c) { return area - c.changed_count(first_presence, kGreen, 30); };
    EXPECT_GT(green(*paint(s)), 10) << "Online, in green";
    // Entry 3 is "Escritório 3" with ID 300000003, so neither an empty text nor entry 0's ID
    // matches it.
    s.online_ids = {"", "300000000"};
    const auto offline = paint(s);
    EXPECT_EQ(green(*offline), 0) << "Offline: an empty text in the reply names nobody";
    // Offline is still written, as non-white ink, only not in green.
    EXPECT_GT(offline->changed_count(first_presence, kWhite), 10);
    // Until presence is known, the first row's presence column stays white.
    s.presence_known = false;
    EXPECT_FALSE(paint(s)->changed_box({760, 264, 880, 299}, kWhite)) << "nothing before the first reply";
}

TEST(HomePaint, SettingsPageBoxAndSavedText) {
    // All four combinations of the checkbox and the saved text are painted.
    for (const bool checked : {false, true})
        for (const bool saved : {false, true}) {
            HomeState s = lived_in(page::kSettings);
            s.start_with_mac = checked;
            s.settings_saved = saved;
            const auto c = paint(s);
            const std::string what = fmt::format("checked {} saved {}", checked, saved);
            // Checked fills the box with red and unchecked leaves it white; the border near its
            // edge follows, within 40.
            EXPECT_EQ(c->at(585, 388), checked ? kRed : kWhite) << what;
            EXPECT_TRUE(near(c->at(582, 394), checked ? kRed : kInputBorder, 40)) << what;
            if (checked) {
                // The tick is near white, within 60, over the red fill.
                EXPECT_TRUE(near(c->at(590, 397), kWhite, 60)) << what << ": the tick";
            }
            EXPECT_EQ(c->at(594, 398), checked ? kRed : kWhite) << what << ": beside the tick";
            // The saved text's area holds ink exactly when settings_saved is set.
            EXPECT_EQ(c->changed_box({245, 570, 625, 598}, kWhite).has_value(), saved) << what;
            // The input boxes keep their fill whatever the checkbox and saved text show.
            EXPECT_EQ(c->at(250, 290), kInputFill) << what << ": the input boxes";
            EXPECT_EQ(c->at(250, 396), kInputFill) << what;
        }
}

TEST(HomePaint, APageNoticeIsPaintedWholeClearOfThePagesControls) {
    const std::string one_line = "Não foi possível salvar o histórico: /x/history.txt: File too large";
    const std::string long_text =
        "Não foi possível salvar as configurações: /home/ana/Library/Application Support/Palvero-Remote/"
        "settings.json: Read-only file system\nNão foi possível mudar o início automático: o arquivo "
        "/home/ana/.config/autostart/palvero-remote.desktop é de outro programa (/usr/bin/xmessage) e foi mantido";
    const std::string history_text =
        "Não foi possível salvar o histórico: /home/ana/Library/Application Support/Palvero-Remote/history.txt: "
        "não pôde ser lido nem guardado à parte (Read-only file system)";
    const std::filesystem::path out = PALVERO_PICTURES_OUT;
    std::filesystem::create_directories(out);
    // Each page is paired with its picture, its number of rows and its longer notice. The struct
    // holds a reference to the strings defined above, which outlive the loop.
    const struct {
        std::uint8_t page;
        const char* picture;
        std::size_t rows;
        const std::string& long_text;
    } pages[] = {{page::kSettings, "main-settings-notice.png", 5, long_text},
                 {page::kRecent, "main-recent-notice.png", 12, history_text},
                 {page::kSaved, "main-saved-notice.png", 0, history_text}};
    for (const auto& p : pages) {
        SCOPED_TRACE(p.picture);
        // The box's height is compared against the previous text's box, so the longer text must
        // give a taller box.
        double previous = 0;
        for (const std::string& text : {one_line, p.long_text}) {
            HomeState s = lived_in(p.page);
            // Named entries at odd indexes give the saved page rows of its own. The settings page
            // gets 5 entries and the saved page none.
            s.history_entries = entries(p.rows, {1, 3, 5, 7, 9, 11});
            // The saved text is turned off, so only the notice can draw in its place.
            s.settings_saved = false;
            s.page_notice = Notice{text, NoticeKind::Error, {}};
            const auto c = paint(s);
            const draw::Rect r = page_notice_box(p.page, text);
            EXPECT_GT(r.height, previous) << "the box grows with its text";
            previous = r.height;
            const Box box{int(r.x), int(r.y), int(r.x + r.width) - 1, int(r.y + r.height) - 1};
            // The error background appears just inside the box's right edge, halfway down.
            EXPECT_EQ(c->at(box.right - 4, (box.top + box.bottom) / 2), 0xFDECEE) << "the error's colours";
            EXPECT_TRUE(near(c->at(int(r.x + kPageNoticeTextInset / 2), box.top + 17), kRed, 40)) << "its dot";
            // Whole: the ink ends above the box's lower padding, so nothing was cut off.
            const auto ink = c->changed_box({box.left + int(kPageNoticeTextInset), box.top, box.right, box.bottom},
                                            0xFDECEE);
            ASSERT_TRUE(ink);
            // The ink ends more than 4 pixels above the box's bottom, so its last line was not
            // clipped by the box.
            EXPECT_LT(ink->bottom, box.bottom - 4);
            // The ink must reach past 60 pixels for the settings page's long text, 25 for the
            // history text and 10 for the one-line text, so that every expected line is drawn.
            EXPECT_GT(ink->bottom, box.top + (text == long_text ? 60 : text == history_text ? 25 : 10)) << "every line";
            if (p.page == page::kSettings) {
                // On the settings page, the box must sit from y 436 down to 8 pixels above Salvar.
                EXPECT_LE(r.y + r.height, kSave.y - 8) << "above Salvar";
                EXPECT_GE(r.y, 436) << "below the options";
            } else {
                EXPECT_LE(r.y + r.height, 618) << "inside the page's card";
                // On a list page, the notice takes room from the rows: fewer rows than the full
                // count are shown, and the last of them ends above the box.
                const std::size_t shown = list_rows_shown(s);
                EXPECT_LT(shown, home::kListRowsShown) << "its place is taken from the rows";
                EXPECT_LE(kListTop + kListRowHeight * double(shown), r.y) << "no row under it";
                // A click inside the box hits nothing, not a row hidden under it.
                EXPECT_EQ(draw::hit_test_home(s, r.x + 100, r.y + 5).code, hit::kNone)
                    << "nor a click on a row it hides";
            }
            if (text == p.long_text) {
                ASSERT_TRUE(image::write_png(c->surface(), out / p.picture));
            }
        }
    }
}

// A deep home folder makes a reason of many lines. On the settings page it
// stays clear of "Salvar" and "Cancelar", on a list page of the header; it is
// read whole where it can be, smaller if need be, and only else cut in the
// middle of each line, so that the reason's start and its file stay.
TEST(HomePaint, APageNoticeOfAnyLengthStaysInItsPlaceAndKeepsItsReasonAndFile) {
    // home_of repeats a folder name after "/home" and cuts the result to exact length. For
    // example, 20 bytes gives "/home/pasta-de-traba", which still starts with "/home/pasta".
    const auto home_of = [](std::size_t length) {
        std::string home = "/home";
        while (home.size() < length) home += "/pasta-de-trabalho-da-ana";
        home.resize(length);
        return home;
    };
    // The text before and after the home folder on each line of the notice.
    struct Line {
        std::string start, end;  // around the home folder
    };
    const struct {
        std::uint8_t page;
        const char* picture;
        std::vector<Line> lines;
    } pages[] = {
        {page::kSettings,
         "main-settings-long-home",
         {{"Não foi possível salvar as configurações: ",
           "/Library/Application Support/Palvero-Remote/settings.json: Permission denied"},
          {"Não foi possível mudar o início automático: o arquivo ",
           "/.config/autostart/palvero-remote.desktop é de outro programa (/usr/bin/xmessage) e foi mantido"}}},
        {page::kRecent,
         "main-recent-long-home",
         {{"Não foi possível salvar o histórico: ",
           "/Library/Application Support/Palvero-Remote/history.txt: Permission denied"}}},
    };
    const std::filesystem::path out = PALVERO_PICTURES_OUT;
    std::filesystem::create_directories(out);
    for (const auto& p : pages) {
        HomeState s = lived_in(p.page);
        // Twelve entries fill the list, so the recent page has rows that must give way to the
        // notice.
        s.history_entries = entries(12, {1, 3});
        // This painting is made once, before any notice is set; each length is compared against
        // it.
        const auto without = paint(s);
        for (const std::size_t length : {20, 300, 2048, 100'000}) {
            SCOPED_TRACE(fmt::format("{}, a home folder of {} bytes", p.picture, length));
            const std::string home = home_of(length);
            std::vector<std::string> whole;
            for (const Line& l : p.lines) whole.push_back(l.start + home + l.end);
            // The lines are joined with newlines, so the settings notice has two lines and the
            // recent notice one.
            const std::string told = fmt::format("{}", fmt::join(whole, "\n"));
            s.page_notice = Notice{told, NoticeKind::Error, {}};
            const auto c = paint(s);
            if (length == 300 || length == 2048) {
                ASSERT_TRUE(image::write_png(c->surface(), out / fmt::format("{}-{}.png", p.picture, length)));
            }

            // page_notice returns the box, the text as it will be painted (possibly cut) and its
            // font. The checks below use the painter's own layout.
            const PageNotice n = page_notice(p.page, told);
            const Rect area = page_notice_text_area(n.box);
            // Whatever the length, the box is never taller than kPageNoticeMaxHeight.
            EXPECT_LE(n.box.height, kPageNoticeMaxHeight);
            // Nothing else of the page changes: not the buttons, not the header.
            const auto changed = difference(*without, *c);
            ASSERT_TRUE(changed);
            // Every change lies within the box's width and ends at its bottom.
            EXPECT_GE(changed->left, n.box.x) << text(changed);
            EXPECT_LE(changed->right, n.box.x + n.box.width) << text(changed);
            EXPECT_LE(changed->bottom, n.box.y + n.box.height) << text(changed);
            if (p.page == page::kSettings) {
                EXPECT_GE(changed->top, n.box.y) << text(changed);
                bool buttons_as_without = true;
                // Every pixel of Salvar and Cancelar is compared with the painting that has no
                // notice.
                for (const Rect& b : {kSave, kCancel})
                    for (int y = int(b.y); y < int(b.y + b.height); ++y)
                        for (int x = int(b.x); x < int(b.x + b.width); ++x)
                            buttons_as_without = buttons_as_without && c->at(x, y) == without->at(x, y);
                EXPECT_TRUE(buttons_as_without) << "Salvar and Cancelar look as without a notice";
            } else {
                // On a list page, the change may start at the list's top, where rows are removed,
                // but never above it in the header.
                EXPECT_GE(changed->top, kListTop) << "only rows give way " << text(changed);
                EXPECT_LE(kListTop + kListRowHeight * double(list_rows_shown(s)), n.box.y) << "no row under it";
            }

            // Laid out as painted, the text fits its place: nothing is clipped.
            EXPECT_LE(draw::wrapped_size(n.text, n.font, area.width).height, area.height);
            const auto ink = c->changed_box({int(area.x), int(n.box.y), int(area.x + area.width), int(n.box.y + n.box.height) - 1}, 0xFDECEE);
            ASSERT_TRUE(ink);
            EXPECT_LT(ink->bottom, n.box.y + n.box.height - 4) << text(ink);
            EXPECT_GE(n.font.size, 9);
            // As readable as it can be: a short one in 13, a longer one whole
            // in a smaller size where 13 needs too many lines; cut only when
            // even the smallest size cannot hold it whole, and then in 13.
            EXPECT_EQ(n.text == told, length <= 300);
            if (length == 20) {
                EXPECT_EQ(n.font.size, 13);
            }
            // At 300 bytes the settings notice is whole only in a size below 13.
            if (p.page == page::kSettings && length == 300) {
                EXPECT_LT(n.font.size, 13);
            }
            // A cut text goes back to 13 points, and only when even the smallest size could not
            // hold the whole text within the box's maximum height, less its padding.
            if (n.text != told) {
                EXPECT_EQ(n.font.size, 13);
                EXPECT_GT(draw::wrapped_size(told, {kSmallestTextSize, draw::Weight::regular}, area.width).height,
                          kPageNoticeMaxHeight - 2 * kPageNoticePad);
            }
            // Each line keeps its reason's start and its file.
            std::vector<std::string> shown;
            // Splits the painted text at newlines. When find returns npos, substr takes the rest
            // of the string and the loop ends.
            for (std::size_t from = 0;;) {
                const std::size_t to = n.text.find('\n', from);
                shown.push_back(n.text.substr(from, to - from));
                if (to == std::string::npos) break;
                from = to + 1;
            }
            ASSERT_EQ(shown.size(), p.lines.size());
            for (std::size_t i = 0; i < shown.size(); ++i) {
                // Each line must keep its start plus the first part of the home folder, and its
                // whole end, so any cut falls inside the folder.
                EXPECT_TRUE(shown[i].starts_with(p.lines[i].start + "/home/pasta")) << shown[i];
                EXPECT_TRUE(shown[i].ends_with(p.lines[i].end)) << shown[i];
            }
        }
    }
}

TEST(HomePaint, HelpPageNamesTheServerState) {
    std::optional<Box> lines[3];
    const struct {
        std::uint8_t state;
        std::optional<std::uint32_t> ping;
    } cases[] = {{1, 42}, {1, std::nullopt}, {0, 42}};
    for (int i = 0; i < 3; ++i) {
        HomeState s = lived_in(page::kHelp);
        s.server_state = static_cast<ServerState>(cases[i].state);
        s.ping_ms = cases[i].ping;
        const auto c = paint(s);
        // The three help titles at y 234, 322 and 410 are drawn in every case.
        for (int title_y : {234, 322, 410}) EXPECT_TRUE(c->changed_box({244, title_y, 888, title_y + 21}, kWhite));
        // The server line's ink, at y 461 to 482, is kept so its length can be compared across the
        // states.
        lines[i] = c->changed_box({244, 461, 888, 482}, kWhite);
        ASSERT_TRUE(lines[i]);
    }
    // "Online · ping 42 ms" is longer than "Conectado", which is longer than "Aguarde...".
    EXPECT_GT(lines[0]->right, lines[1]->right);
    EXPECT_GT(lines[1]->right, lines[2]->right);
}

}  // namespace
