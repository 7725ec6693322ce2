// The home window's hit areas and its press-and-release rule, without a toolkit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "mac/home.h"
#include "mac/home_layout.h"
#include "test_app_rig.h"

namespace {

// Makes n entries with IDs from 100000000 and empty names. Each index in named that is below n
// gets the name "pc" plus the index, so entries(4, {2}) names only entry 2.
std::vector<HistoryEntry> entries(std::size_t n, const std::vector<std::size_t>& named = {}) {
    std::vector<HistoryEntry> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({fmt::format("{}", 100000000 + i), ""});
    for (std::size_t i : named)
        if (i < n) out[i].name = fmt::format("pc{}", i);
    return out;
}

// A state from init_state with only the page, the history and the button mode set.
HomeState on_page(std::uint8_t page, std::vector<HistoryEntry> history = {}, ButtonMode buttons = ButtonMode::none) {
    HomeState s = home::init_state();
    s.page = page;
    s.history_entries = std::move(history);
    s.button_mode = buttons;
    return s;
}

using namespace home::layout;

// The last point inside a rectangle, a tenth in from its right and bottom edges.
double right(const draw::Rect& r) { return r.x + r.width - 0.1; }
double bottom(const draw::Rect& r) { return r.y + r.height - 0.1; }

// Prints a hit as code/sub/row; in the tables below, a miss shows as 255/0/0.
std::string describe(const HomeHit& h) { return fmt::format("{}/{}/{}", h.code, h.sub, h.row); }

// What the painter, the hit test and their tests share, against the
// window's own values written out here: a slip in the shared header moves
// the painting and the clicks together, and only this table sees it.
std::string shown(const draw::Rect& r) { return fmt::format("({}, {}, {}, {})", r.x, r.y, r.width, r.height); }
std::string shown(double v) { return fmt::format("{}", v); }
std::string shown(const Point& p) { return fmt::format("{}, {}", p.x, p.y); }
// Six upper-case hex digits, so 0x111C32 compares as text.
std::string colour(draw::Color c) { return fmt::format("0x{:06X}", c); }
// The weight's enum value indexes the three names, so a font prints as size/weight, such as
// 30/0.4.
std::string shown(const draw::Font& f) {
    const char* weights[] = {"regular", "0.3", "0.4"};
    return fmt::format("{}/{}", f.size, weights[static_cast<int>(f.weight)]);
}

// Each row sets a shared value against the window's own literal. The numbers hang together:
// sidebar entries step 46 (38 high plus 8), recent rows step 50, and a menu opens at its glyph's
// bottom (480 + 22 = 502). The status text ends 8 before the button beside it: 260 + 380 = 640 for
// Aceitar at 648, and 260 + 508 = 768 for the secondary at 776.
TEST(HomeLayout, TheWindowsOwnPlacesColoursAndFonts) {
    const struct {
        const char* name;
        std::string shared, own;
    } rows[] = {
        {"window", fmt::format("{}x{}", draw::kHomeWidth, draw::kHomeHeight), "940x712"},
        // hit areas
        {"top bar height", shown(kTopBarHeight), "48"},
        {"minimise from", shown(kMinimiseX), "846"},
        {"hide from", shown(kHideX), "890"},
        {"sidebar width", shown(kSidebarWidth), "196"},
        {"sidebar entry 0", shown(sidebar_entry(0)), "(14, 196, 168, 38)"},
        {"sidebar entry 1", shown(sidebar_entry(1)), "(14, 242, 168, 38)"},
        {"sidebar entry 2", shown(sidebar_entry(2)), "(14, 288, 168, 38)"},
        {"sidebar entry 3", shown(sidebar_entry(3)), "(14, 334, 168, 38)"},
        {"sidebar entry 4", shown(sidebar_entry(4)), "(14, 380, 168, 38)"},
        {"card text x", shown(kCardTextX), "312"},
        {"copy gap", shown(kCopyGap), "13"},
        {"copy at most at", shown(kCopyMax), "538"},
        {"copy side", shown(kCopySide), "30"},
        {"copy ID y", shown(kCopyIdY), "213"},
        {"copy password y", shown(kCopyPasswordY), "265"},
        {"ID font", shown(kIdFont), "30/0.4"},
        {"password font", shown(kPasswordFont), "26/0.4"},
        {"Conectar", shown(kConnect), "(774, 276, 118, 36)"},
        {"Aceitar", shown(kAccept), "(648, 360, 120, 36)"},
        {"secondary", shown(kSecondary), "(776, 360, 120, 36)"},
        {"status bar", shown(kStatusBar), "(220, 358, 692, 40)"},
        {"status text beside Aceitar", shown(status_text_box(ButtonMode::accept_and_secondary)), "(260, 358, 380, 40)"},
        {"status text beside one button", shown(status_text_box(ButtonMode::secondary_only)), "(260, 358, 508, 40)"},
        {"status text alone", shown(status_text_box(ButtonMode::none)), "(260, 358, 644, 40)"},
        {"Ver todas", shown(kSeeAll), "(504, 428, 108, 28)"},
        {"recent connect 0", shown(recent_connect(0)), "(498, 476, 86, 30)"},
        {"recent connect 1", shown(recent_connect(1)), "(498, 526, 86, 30)"},
        {"recent connect 2", shown(recent_connect(2)), "(498, 576, 86, 30)"},
        {"recent menu 0", shown(recent_menu(0)), "(586, 466, 20, 50)"},
        {"recent menu 1", shown(recent_menu(1)), "(586, 516, 20, 50)"},
        {"recent menu 2", shown(recent_menu(2)), "(586, 566, 20, 50)"},
        {"recent menu glyph 0", shown(recent_menu_glyph(0)), "(590, 480, 10, 22)"},
        {"recent menu glyph 2", shown(recent_menu_glyph(2)), "(590, 580, 10, 22)"},
        {"recent menu 0 opens at", shown(recent_menu_opens_at(0)), "590, 502"},
        {"recent menu 1 opens at", shown(recent_menu_opens_at(1)), "590, 552"},
        {"recent menu 2 opens at", shown(recent_menu_opens_at(2)), "590, 602"},
        // the input boxes and the entries over them
        {"ID box", shown(kIdBox), "(612, 230, 280, 36)"},
        {"ID entry", shown(kIdField), "(646, 238, 236, 22)"},
        {"password box", shown(kPasswordBox), "(612, 276, 150, 36)"},
        {"password entry", shown(kPasswordField), "(646, 284, 106, 22)"},
        {"nickname box", shown(kAliasBox), "(245, 274, 305, 34)"},
        {"nickname entry", shown(kAliasField), "(255, 280, 285, 22)"},
        {"fixed password box", shown(kFixedPasswordBox), "(245, 380, 305, 34)"},
        {"fixed password entry", shown(kFixedPasswordField), "(255, 386, 285, 22)"},
        {"list area", shown(kListArea), "(236, 264, 660, 342)"},
        {"list row height", shown(kListRowHeight), "36"},
        {"Salvar", shown(kSave), "(637, 566, 120, 36)"},
        {"Cancelar", shown(kCancel), "(767, 566, 120, 36)"},
        {"start with the system", shown(kStartWithMac), "(582, 380, 305, 28)"},
        // colours
        {"white", colour(kWhite), "0xFFFFFF"},
        {"top bar", colour(kTopBar), "0x111C32"},
        {"sidebar", colour(kSidebarFill), "0x121A27"},
        {"server box", colour(kServerBox), "0x27303F"},
        {"brand red", colour(kRed), "0xE11B2E"},
        {"red gradient's end", colour(draw::kGradientEnd), "0xB41222"},
        {"main text", colour(kMainText), "0x20252B"},
        {"secondary text", colour(kSecondaryText), "0x5B616B"},
        {"body text", colour(kBodyText), "0x2D313A"},
        {"placeholder", colour(kPlaceholder), "0x979DA8"},
        {"sidebar text", colour(kSidebarText), "0xC6CBD6"},
        {"card border", colour(kBorder), "0xE3E6EB"},
        {"input border", colour(kInputBorder), "0xCDD3DD"},
        {"input fill", colour(kInputFill), "0xF1F3F7"},
        {"copy button", colour(kCopyFill), "0xE6E9EF"},
        {"copy button pressed", colour(kCopyPressed), "0xD8DCE4"},
        {"green", colour(kGreen), "0x24A148"},
        {"green pressed", colour(kGreenPressed), "0x1C8A3C"},
        {"selected row", colour(kSelectedRow), "0xCCE8FF"},
        {"server box's second line", colour(kServerDimText), "0x8A909E"},
        {"server connecting", colour(kAmber), "0xF5A524"},
        {"success box", colour(kSuccessFill), "0xECF7EE"},
        {"waiting dot", colour(kWaitingDot), "0xE08E0B"},
        {"waiting box", colour(kWaitingFill), "0xFFF6E5"},
        {"error box", colour(kErrorFill), "0xFDECEE"},
        {"info dot", colour(kInfoDot), "0x2563EB"},
        {"info box", colour(kInfoFill), "0xEAF3FF"},
        {"secondary pressed", colour(kSecondaryPressed), "0xFDECEE"},
    };
    // Compared as strings, so a mismatch prints both forms with the row's name.
    for (const auto& r : rows) EXPECT_EQ(r.shared, r.own) << r.name;
}

// Codes seen here: 0 drag area, 1 minimise, 2 hide, 3 sidebar with the entry as sub, 6 Conectar, 7
// Ver todas, 8 Aceitar, 9 secondary, 10 list row, 11 recent connect, 12 recent menu, 14 Salvar, 15
// Cancelar, 16 the start box. Each rectangle takes its left and top edges and stops short of its
// right and bottom ones.
TEST(HomeHitTest, EveryItemAndItsEdges) {
    const HomeState home0 = on_page(page::kHome, entries(3));
    const HomeState home_one = on_page(page::kHome, entries(1));
    const HomeState home_none = on_page(page::kHome);
    // Aceitar exists only with accept_and_secondary. The secondary button exists with either mode
    // that names it, and neither button exists with none.
    const HomeState home_accept = on_page(page::kHome, {}, ButtonMode::accept_and_secondary);
    const HomeState home_second = on_page(page::kHome, {}, ButtonMode::secondary_only);
    // Twelve entries, but the 342-high list area fits only 9 whole rows of 36 (324). The tenth row
    // would start at 588 and is not hit, even though the area runs to 606.
    const HomeState recent = on_page(page::kRecent, entries(12));
    const HomeState recent3 = on_page(page::kRecent, entries(3));
    // Named entries at 1, 4, 7 and 8: the third named row is entry 7.
    const HomeState saved = on_page(page::kSaved, entries(10, {1, 4, 7, 8}));
    const HomeState settings = on_page(page::kSettings);
    const HomeState help = on_page(page::kHelp);
    struct Case {
        const char* what;
        const HomeState& s;
        double x, y;
        std::string want;  // code/sub/row
    } cases[] = {
        {"drag area", home0, 0, 0, "0/0/0"},
        {"drag area's end", home0, 845.9, 47.9, "0/0/0"},
        {"minimise", home0, kMinimiseX, 10, "1/0/0"},
        {"minimise's end", home0, 889.9, 47, "1/0/0"},
        {"hide", home0, kHideX, 0, "2/0/0"},
        {"hide on another page", help, 939, 47, "2/0/0"},
        {"below the top bar", home0, 900, 48, "255/0/0"},
        {"left of the window", home0, -1, 10, "255/0/0"},
        {"right of the window", home0, 940, 10, "255/0/0"},
        {"below the window", home0, 100, 712, "255/0/0"},

        {"sidebar 0", home0, sidebar_entry(0).x, sidebar_entry(0).y, "3/0/0"},
        {"sidebar 0's end", settings, right(sidebar_entry(0)), bottom(sidebar_entry(0)), "3/0/0"},
        {"left of the entries", home0, 13.9, 200, "255/0/0"},
        {"right of the entries", home0, 182, 200, "255/0/0"},
        {"between entries", home0, 100, 234, "255/0/0"},
        {"sidebar 1", home0, 100, 242, "3/1/0"},
        {"sidebar 2", recent, 100, 288, "3/2/0"},
        {"sidebar 3", home0, 100, 334, "3/3/0"},
        {"sidebar 4's end", home0, 100, 417.9, "3/4/0"},
        {"below the entries", home0, 100, 418, "255/0/0"},
        {"server box", home0, 100, 530, "255/0/0"},

        {"connect", home0, kConnect.x, kConnect.y, "6/0/0"},
        {"connect's end", home0, right(kConnect), bottom(kConnect), "6/0/0"},
        {"right of connect", home0, kConnect.x + kConnect.width, 300, "255/0/0"},
        {"left of connect", home0, kConnect.x - 0.1, 300, "255/0/0"},
        {"accept", home_accept, kAccept.x, kAccept.y, "8/0/0"},
        {"accept's end", home_accept, right(kAccept), bottom(kAccept), "8/0/0"},
        {"no accept with one button", home_second, 700, 370, "255/0/0"},
        {"secondary with one button", home_second, kSecondary.x, kSecondary.y, "9/0/0"},
        {"secondary with two", home_accept, right(kSecondary), bottom(kSecondary), "9/0/0"},
        {"no secondary without buttons", home_none, 800, 370, "255/0/0"},
        {"see all", home0, kSeeAll.x, kSeeAll.y, "7/0/0"},
        {"see all's end", home0, right(kSeeAll), bottom(kSeeAll), "7/0/0"},
        {"right of see all", home0, kSeeAll.x + kSeeAll.width, 440, "255/0/0"},

        {"recent row 0", home0, recent_connect(0).x, recent_connect(0).y, "11/0/0"},
        {"recent row 0's end", home0, right(recent_connect(0)), bottom(recent_connect(0)), "11/0/0"},
        {"between recent buttons", home0, 520, 506, "255/0/0"},
        {"recent row 1", home0, 520, 526, "11/0/1"},
        {"recent row 2", home0, 520, 576, "11/0/2"},
        {"recent row 2's end", home0, 520, 605.9, "11/0/2"},
        {"below recent row 2", home0, 520, 606, "255/0/0"},
        {"between button and menu", home0, 584.5, 480, "255/0/0"},
        {"menu 0", home0, recent_menu(0).x, recent_menu(0).y, "12/0/0"},
        {"menu 0's end", home0, right(recent_menu(0)), bottom(recent_menu(0)), "12/0/0"},
        {"menu 1", home0, 590, 516, "12/0/1"},
        {"menu 2's end", home0, 590, 615.9, "12/0/2"},
        {"below menu 2", home0, 590, 616, "255/0/0"},
        {"one entry: its row", home_one, 520, 480, "11/0/0"},
        {"one entry: no second row", home_one, 520, 530, "255/0/0"},
        {"one entry: no second menu", home_one, 590, 520, "255/0/0"},
        {"no entries: no row", home_none, 520, 480, "255/0/0"},
        {"no entries: no menu", home_none, 590, 470, "255/0/0"},
        {"page 0 has no Salvar", home0, 640, 570, "255/0/0"},

        {"list row 0", recent, kListArea.x, kListTop, "10/0/0"},
        {"list row 0's end", recent, right(kListArea), kListTop + kListRowHeight - 0.1, "10/0/0"},
        {"list row 1", recent, 236, 300, "10/0/1"},
        {"list row 8", recent, 500, 264 + 36 * 8, "10/0/8"},
        {"list row 8's end", recent, 500, 587.9, "10/0/8"},
        {"the undrawn tenth row", recent, 500, 588, "255/0/0"},
        {"the list area's end", recent, 500, 605.9, "255/0/0"},
        {"above the list", recent, 500, 263.9, "255/0/0"},
        {"left of the list", recent, 235.9, 270, "255/0/0"},
        {"right of the list", recent, 896, 270, "255/0/0"},
        {"below the last row", recent3, 500, 264 + 36 * 3, "255/0/0"},
        {"saved: third named row", saved, 500, 264 + 72 + 1, "10/0/7"},
        {"saved: first named row", saved, 500, 264, "10/0/1"},
        {"saved: below the named rows", saved, 500, 264 + 36 * 4, "255/0/0"},

        {"Salvar", settings, kSave.x, kSave.y, "14/0/0"},
        {"Salvar's end", settings, right(kSave), bottom(kSave), "14/0/0"},
        {"between the buttons", settings, 760, 580, "255/0/0"},
        {"Cancelar", settings, kCancel.x, kCancel.y, "15/0/0"},
        {"Cancelar's end", settings, right(kCancel), bottom(kCancel), "15/0/0"},
        {"right of Cancelar", settings, kCancel.x + kCancel.width, 580, "255/0/0"},
        {"the box", settings, kStartWithMac.x, kStartWithMac.y, "16/0/0"},
        {"the box's text end", settings, right(kStartWithMac), bottom(kStartWithMac), "16/0/0"},
        {"below the box", settings, 600, 408, "255/0/0"},
        {"left of the box", settings, 581.9, 390, "255/0/0"},
        {"settings has no connect", settings, 780, 290, "255/0/0"},

        {"help: connect's place", help, 780, 290, "255/0/0"},
        {"help: a list row's place", help, 500, 300, "255/0/0"},
    };
    // Each case runs hit_test_home on its state and point and compares code/sub/row.
    for (const auto& c : cases) EXPECT_EQ(describe(draw::hit_test_home(c.s, c.x, c.y)), c.want) << c.what;
}

// The copy buttons follow the ID and password texts. The ID's button is never left of 312 + 13 =
// 325, and neither button goes right of 538. Each is a 30-wide square, starting at y 213 for the
// ID and 265 for the password.
TEST(HomeHitTest, CopyAreasFollowTheTextsAndStopAt538) {
    HomeState s = on_page(page::kHome);
    struct Case {
        const char* what;
        std::string own_id, password;
    } cases[] = {
        {"unknown ID, usual password", "", "k3m9pa"},
        {"known ID, short password", "512345678", "a"},
        {"an ID the relay did not format, a long password", "98765", "abcdefghjkmnpqrstuvwxyz23456789"},
        {"no password", "512345678", ""},
    };
    // Each case changes both texts from the one before, so both buttons must move. 0 is below any
    // x the checks allow for the ID's button.
    double last_id = 0, last_password = 0;
    for (const auto& c : cases) {
        s.own_id = c.own_id;
        s.access_password = c.password;
        // The ID's button follows home::id_text(s), the text drawn for the ID, even when own_id is
        // empty.
        const double id_x = copy_button_x(home::id_text(s), kIdFont);
        const double pw_x = copy_button_x(c.password, kPasswordFont);
        EXPECT_GE(id_x, 312 + 13) << c.what;
        EXPECT_LE(id_x, 538) << c.what;
        EXPECT_LE(pw_x, 538) << c.what;
        EXPECT_NE(id_x, last_id) << c.what << ": the ID's button moved with its text";
        EXPECT_NE(pw_x, last_password) << c.what << ": the password's button moved with its text";
        last_id = id_x;
        last_password = pw_x;
        // Probes each square's two inside corners and a point a tenth outside each edge, for both
        // buttons; 255 means nothing was hit.
        const struct {
            double x, y;
            std::uint8_t code;
        } probes[] = {
            {id_x, 213, 4},           {id_x + 29.9, 242.9, 4}, {id_x - 0.1, 220, 255}, {id_x + 30, 220, 255},
            {id_x + 5, 212.9, 255},   {id_x + 5, 243, 255},    {pw_x, 265, 5},         {pw_x + 29.9, 294.9, 5},
            {pw_x - 0.1, 270, 255},   {pw_x + 30, 270, 255},   {pw_x + 5, 264.9, 255}, {pw_x + 5, 295, 255},
        };
        for (const auto& p : probes)
            EXPECT_EQ(draw::hit_test_home(s, p.x, p.y).code, p.code) << c.what << " at " << p.x << "," << p.y;
    }
    // A 31-character password reaches the limit, so its button sits at exactly 538: x 538 hits it
    // and 537.9 does not.
    s.access_password = "abcdefghjkmnpqrstuvwxyz23456789";
    EXPECT_EQ(copy_button_x(s.access_password, kPasswordFont), 538);
    EXPECT_EQ(draw::hit_test_home(s, 538, 270).code, 5);
    EXPECT_EQ(draw::hit_test_home(s, 537.9, 270).code, 255);
}

// is_online matches an entry by its ID or by a non-empty name in online_ids. The empty string in
// the reply matches no entry that lacks a name.
TEST(HomePresence, ByIdOrByANameThatIsNotEmpty) {
    HomeState s = home::init_state();
    s.online_ids = {"", "111222333", "escritorio"};
    const struct {
        HistoryEntry e;
        bool online;
    } cases[] = {
        {{"111222333", ""}, true},
        {{"444555666", "escritorio"}, true},
        {{"444555666", ""}, false},  // an empty text in the reply names nobody
        {{"444555666", "casa"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(home::is_online(s, c.e), c.online) << c.e.id << "/" << c.e.name;
}

// ---- the view's mouse rules ----

std::string describe(const home::ViewResponse& r) {
    // Builds "drag", "redraw" or "drag+redraw", then the action after a space; an action of any
    // other type prints "other".
    std::string out = r.drag ? "drag" : "";
    if (r.redraw) out += out.empty() ? "redraw" : "+redraw";
    if (!r.action) return out;
    if (!out.empty()) out += " ";
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, UiAction::HomeButton>)
                out += fmt::format("button {}/{}/{}", a.code, a.sub, a.row);
            else if constexpr (std::is_same_v<T, UiAction::RowClick>)
                out += fmt::format("row {}{}", a.row, a.double_click ? " double" : "");
            else if constexpr (std::is_same_v<T, UiAction::RowMenu>)
                out += fmt::format("menu {} at {},{}", a.row, a.x, a.y);
            else
                out += "other";
        },
        r.action->v);
    return out;
}

// A press over a button only asks for a redraw and records the hit in pressed. The release gives
// the button's action only when it lands on the same code, sub and row, and it clears pressed
// either way.
TEST(HomeView, AButtonActsOnlyWhenReleasedOverItself) {
    struct Point {
        double x, y;
    };
    HomeState settings = on_page(page::kSettings);
    HomeState home0 = on_page(page::kHome, entries(3), ButtonMode::accept_and_secondary);
    struct Case {
        const char* what;
        HomeState& s;
        Point down, up;
        std::string pressed;  // between the two
        std::string release;
    } cases[] = {
        {"Salvar", settings, {640, 570}, {700, 590}, "14/0/0", "redraw button 14/0/0"},
        {"Salvar released on Cancelar", settings, {640, 570}, {800, 580}, "14/0/0", "redraw"},
        {"the box", settings, {590, 390}, {700, 400}, "16/0/0", "redraw button 16/0/0"},
        {"copy dragged off and released elsewhere", home0, {330, 270}, {700, 650}, "5/0/0", "redraw"},
        {"hide dragged out of the window", home0, {900, 20}, {900, -5}, "2/0/0", "redraw"},
        {"sidebar, same entry", home0, {100, 250}, {150, 270}, "3/1/0", "redraw button 3/1/0"},
        {"sidebar, another entry", home0, {100, 250}, {100, 300}, "3/1/0", "redraw"},
        {"recent connect, same row", home0, {500, 530}, {580, 550}, "11/0/1", "redraw button 11/0/1"},
        {"recent connect, another row", home0, {500, 530}, {500, 480}, "11/0/1", "redraw"},
        {"recent menu", home0, {590, 570}, {600, 600}, "12/0/2", "redraw button 12/0/2"},
        {"accept", home0, {650, 370}, {760, 390}, "8/0/0", "redraw button 8/0/0"},
        {"accept released on the other button", home0, {650, 370}, {800, 370}, "8/0/0", "redraw"},
    };
    for (auto& c : cases) {
        // The 1 is the click count; 2 marks a double click in PressesThatPressNothing.
        EXPECT_EQ(describe(home::mouse_down(c.s, c.down.x, c.down.y, 1, {})), "redraw") << c.what;
        EXPECT_EQ(describe(c.s.pressed), c.pressed) << c.what;
        EXPECT_EQ(describe(home::mouse_up(c.s, c.up.x, c.up.y)), c.release) << c.what;
        // hit::kNone is what pressed holds after every release.
        EXPECT_EQ(c.s.pressed.code, hit::kNone) << c.what << ": nothing is left pressed";
    }
}

// Rows act on the press itself, with its click count, and never become pressed, so their release
// does nothing. A press on the top bar returns drag, and a press on nothing returns an empty
// response.
TEST(HomeView, PressesThatPressNothing) {
    HomeState s = on_page(page::kRecent, entries(4, {2}));
    EXPECT_EQ(describe(home::mouse_up(s, 500, 300)), "") << "a release without a press does nothing";
    EXPECT_EQ(describe(home::mouse_down(s, 300, 20, 1, {})), "drag");
    EXPECT_EQ(describe(home::mouse_down(s, 500, 620, 1, {})), "");
    // On kRecent every entry is listed, so the third row, y 264 + 72 + 5 = 341, is entry 2.
    EXPECT_EQ(describe(home::mouse_down(s, 500, 264 + 36 * 2 + 5, 1, {})), "row 2");
    EXPECT_EQ(describe(home::mouse_down(s, 500, 264 + 36 * 2 + 5, 2, {})), "row 2 double");
    EXPECT_EQ(s.pressed.code, hit::kNone) << "rows never become pressed";
    EXPECT_EQ(describe(home::mouse_up(s, 500, 264 + 36 * 2 + 5)), "");

    // (100, 380) is sidebar entry 4. cancel_press lets go of it, so the later release there gives
    // nothing.
    EXPECT_EQ(describe(home::mouse_down(s, 100, 380, 1, {})), "redraw");
    EXPECT_EQ(describe(home::cancel_press(s)), "redraw") << "a lost grab lets go of the press";
    EXPECT_EQ(s.pressed.code, hit::kNone);
    EXPECT_EQ(describe(home::mouse_up(s, 100, 380)), "");
}

// right_mouse_down returns a RowMenu for a list row or a recent row, carrying the click point. On
// kSaved only named entries are rows, so with names at 0 and 3 the second row (y 301) is entry 3
// and there is no third row.
TEST(HomeView, RightClicksOpenTheMenuOfARow) {
    const HomeState list = on_page(page::kSaved, entries(4, {0, 3}));
    const HomeState home0 = on_page(page::kHome, entries(2));
    const HomeState settings = on_page(page::kSettings);
    EXPECT_EQ(describe(home::right_mouse_down(list, 300, 264 + 36 + 1)), "menu 3 at 300,301");
    EXPECT_EQ(describe(home::right_mouse_down(list, 300, 264 + 72 + 1)), "");
    // On kHome, (500, 530) lies in recent connect 1 and (590, 470) in recent menu 0.
    EXPECT_EQ(describe(home::right_mouse_down(home0, 500, 530)), "menu 1 at 500,530");
    EXPECT_EQ(describe(home::right_mouse_down(home0, 590, 470)), "menu 0 at 590,470");
    EXPECT_EQ(describe(home::right_mouse_down(home0, 780, 290)), "") << "connect has no menu";
    EXPECT_EQ(describe(home::right_mouse_down(settings, 640, 570)), "");
}

// AppTest supplies the app state, tick, the commands sent, the ui fields and the home state.
struct HomeViewTick : app_rig::AppTest {};

// On kSaved only entry 1 is named, so the first row is 100000001. A single and then a double click
// each post an action, yet after tick commands() holds a single Connect. The ID field shows the ID
// in groups of three, and the window is back on kHome.
TEST_F(HomeViewTick, ADoubleClickOnAListRowConnectsToItsComputer) {
    set_history(entries(3, {1}));
    app::show_page(state, page::kSaved);
    for (int clicks : {1, 2}) {
        // The borrow of the home state lives only inside this lambda, so it has ended before the
        // action is posted.
        auto r = [&] {
            auto h = home::state_cell().try_borrow_mut();
            return home::mouse_down(**h, 500, 270, clicks, {});
        }();
        ASSERT_TRUE(r.action);
        appkit::post_action(*r.action);
    }
    tick();
    EXPECT_EQ(commands(), std::vector<std::string>{"Connect 100000001 ''"});
    EXPECT_EQ(ui->fields[app::Field::Id], "100 000 001");
    EXPECT_EQ(home().page, page::kHome);
}

}  // namespace
