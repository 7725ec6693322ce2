// The home window of the real program under a virtual X server of the
// test's own, clicked with XTest: a sidebar entry switches the page, a double
// click on a computer of the list connects to it through the test relay, and a
// right click opens a computer's menu; a technician's request is answered on
// page 0 with the window marked urgent until then; data files that are no
// files, or too large, are kept aside and said without holding the start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bytes.h"
#include "engine_instance.h"
#include "eventually.h"
#include "atomic_file.h"
#include "mac/app.h"
#include "mac/home_layout.h"
#include "msgs.h"
#include "process.h"
#include "temp_dir.h"
#include "temp_home.h"
#include "viewer_shared.h"
#include "x_desk.h"
#include "xserver.h"

// Last: Xlib's macros (None, Status, …) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
namespace fs = std::filesystem;

constexpr const char* kId = "612345678";
constexpr const char* kSecret = "00112233445566778899aabbccddeeff";

struct HomeWindowE2E : ::testing::Test {
    std::unique_ptr<testing_support::XServer> x;
    std::unique_ptr<testing_support::TestRelay> relay;
    testing_support::TempDir root;
    fs::path home = root.path() / "home";
    fs::path data = home / "Library" / "Application Support" / "Palvero-Remote";
    std::unique_ptr<testing_support::XDesk> screen;

    void SetUp() override {
        if (!testing_support::XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
        x = testing_support::XServer::start();
        ASSERT_TRUE(x) << "the virtual X server did not start";
        // No direct link: its "Conexão direta (P2P) ativa." notice would take the
        // status bar at a moment of its own and hide what the tests look for.
        relay = std::make_unique<testing_support::TestRelay>(std::vector<std::string>{"--no-p2p-forward"});
        testing_support::write_raw(data / "identity.txt", fmt::format("{}\n{}\n", kId, kSecret));
        screen = std::make_unique<testing_support::XDesk>(x->name());
        ASSERT_TRUE(*screen);
    }

    std::unique_ptr<testing_support::Background> launch(const fs::path& program = PALVERO_BINARY) {
        return launch_command({program.string()});
    }
    std::unique_ptr<testing_support::Background> launch_command(const std::vector<std::string>& argv) {
        return std::make_unique<testing_support::Background>(argv, relay->desktop_env(home, x->name()));
    }
    // The program with its data folder read-only: only its own mount namespace sees it so.
    std::unique_ptr<testing_support::Background> launch_read_only() {
        const std::string script = fmt::format(
            "mount --make-rprivate / && mount --bind -o ro '{0}' '{0}' && exec '{1}'", data.string(), PALVERO_BINARY);
        return launch_command({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script});
    }
    // The settings page, once the window shows it.
    void open_settings(Window w) {
        screen->click(w, 100, 196 + 46 * 3 + 19);  // "Configurações"
        ASSERT_TRUE(eventually([&] { return screen->pixel(w, 18, 196 + 46 * 3 + 19) == home::layout::kRed; }, 10s));
    }
};

using home::layout::kRed;
using home::layout::kTopBar;
constexpr std::uint32_t kSidebar = home::layout::kSidebarFill;

TEST_F(HomeWindowE2E, ASidebarClickSwitchesThePageAndADoubleClickOnARowConnects) {
    testing_support::Instance host(relay->address(), root.path() / "host");
    const std::string host_id = host.registered();
    testing_support::write_raw(data / "history.txt", fmt::format("{}\tSala de reunião\n", host_id));

    auto desktop = launch();
    ASSERT_TRUE(relay->wait(fmt::format(R"("registered":"{}")", kId), 20)) << desktop->stderr_text();
    std::optional<Window> w;
    ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 20s))
        << desktop->stderr_text();
    const auto painted = [&](int px, int py, std::uint32_t want) {
        return [&, px, py, want] { return screen->pixel(*w, px, py) == want; };
    };
    ASSERT_TRUE(eventually(painted(600, 10, kTopBar), 10s)) << "the window was never painted";
    ASSERT_TRUE(eventually(painted(18, 196 + 19, kRed), 10s)) << "page 0 is the first";
    screen->save(*w, fs::path(PALVERO_PICTURES_OUT) / "desktop-home.png");

    // "Conexões Recentes" in the sidebar.
    screen->click(*w, 100, 196 + 46 + 19);
    EXPECT_TRUE(eventually(painted(18, 196 + 46 + 19, kRed), 10s)) << "the entry was not selected";
    EXPECT_TRUE(eventually(painted(18, 196 + 19, kSidebar), 10s)) << "page 0's entry still looks selected";
    // The computer's row is drawn: ink on the white list.
    ASSERT_TRUE(eventually(
        [&] {
            const auto row = screen->pixels(*w, 244, 268, 300, 28);
            return std::any_of(row.begin(), row.end(), [](std::uint32_t v) { return v != 0xFFFFFF; });
        },
        10s));
    screen->save(*w, fs::path(PALVERO_PICTURES_OUT) / "desktop-recent.png");

    // A double click on it asks the host, whose user is asked since no password was typed.
    screen->click(*w, 500, 264 + 18, 1, 2);
    EXPECT_NE(host.expect("IncomingRequest", 20s), "") << desktop->stderr_text();
    const std::string record = testing_support::slurp(relay->record());
    EXPECT_NE(record.find(fmt::format(R"(\"type\":\"connect\",\"target\":\"{}\")", host_id)), std::string::npos)
        << record;
    // The connect went from page 0, where its status and "Cancelar" are.
    EXPECT_TRUE(eventually(painted(18, 196 + 19, kRed), 10s)) << "back on page 0";
    EXPECT_TRUE(eventually(painted(780, 378, 0xFFFFFF), 10s)) << "the status bar's Cancelar";
    screen->save(*w, fs::path(PALVERO_PICTURES_OUT) / "desktop-connecting.png");
}

TEST_F(HomeWindowE2E, ARightClickOnARowOpensItsMenuWhoseRemoveTakesTheComputerAway) {
    testing_support::write_raw(data / "history.txt", "123456789\tCasa\n987654321\t\n");
    auto desktop = launch();
    std::optional<Window> w;
    ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 20s))
        << desktop->stderr_text();
    ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 600, 10) == kTopBar; }, 10s));
    ASSERT_FALSE(screen->popup());

    // The second recent row's "Conectar", right-clicked.
    screen->click(*w, 540, 466 + 50 + 25, 3);
    std::optional<testing_support::XDesk::Geometry> menu;
    ASSERT_TRUE(eventually([&] { return (menu = screen->popup()).has_value(); }, 10s))
        << "no menu: " << desktop->stderr_text();
    // Its three items, "Conectar", "Renomear..." and "Remover", share its height.
    screen->click_on_screen(menu->x + menu->width / 2, menu->y + menu->height * 5 / 6);
    EXPECT_TRUE(eventually(
        [&] {
            const std::string history = testing_support::slurp(data / "history.txt");
            return history == "123456789\tCasa\n";
        },
        10s))
        << testing_support::slurp(data / "history.txt");
    EXPECT_TRUE(eventually([&] { return !screen->popup(); }, 10s)) << "the menu closed";
}

TEST_F(HomeWindowE2E, ARequestBringsPageZeroAndTheUrgencyMarkUntilAceitarIsClicked) {
    auto desktop = launch();
    ASSERT_TRUE(relay->wait(fmt::format(R"("registered":"{}")", kId), 20)) << desktop->stderr_text();
    std::optional<Window> w;
    ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 20s));
    const auto painted = [&](int px, int py, std::uint32_t want) {
        return [&, px, py, want] { return screen->pixel(*w, px, py) == want; };
    };
    ASSERT_TRUE(eventually(painted(600, 10, kTopBar), 10s));
    screen->click(*w, 100, 196 + 46 * 3 + 19);  // "Configurações"
    ASSERT_TRUE(eventually(painted(18, 196 + 46 * 3 + 19, kRed), 10s));
    EXPECT_FALSE(screen->urgent(*w));

    testing_support::Instance technician(relay->address(), root.path() / "technician");
    technician.registered();
    technician.send(SessionCommand::Connect{kId, ""});
    EXPECT_TRUE(eventually(painted(18, 196 + 19, kRed), 15s)) << "page 0 came up";
    EXPECT_TRUE(eventually(painted(652, 378, 0x24A148), 10s)) << "with Aceitar";
    const auto shown = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return screen->urgent(*w); }, 10s)) << "the window asks for attention";
    screen->save(*w, fs::path(PALVERO_PICTURES_OUT) / "desktop-request.png");

    // "Aceitar" answers a request that stood on the bar for its moment: the person read it.
    std::this_thread::sleep_until(shown + app::kRequestReadable);
    screen->click(*w, 700, 378);
    EXPECT_NE(technician.expect("SessionStarted", 20s), "") << desktop->stderr_text();
    EXPECT_TRUE(eventually([&] { return !screen->urgent(*w); }, 10s)) << "answered: no mark any more";
    // "O técnico … está vendo e controlando esta tela." in green, with "Encerrar".
    EXPECT_TRUE(eventually(painted(242, 378, 0x24A148), 10s));
    // Above the status text, which now runs where Aceitar was.
    EXPECT_TRUE(eventually(painted(700, 362, 0xECF7EE), 10s)) << "Aceitar went";
    EXPECT_TRUE(eventually(painted(780, 378, 0xFFFFFF), 10s));
    screen->save(*w, fs::path(PALVERO_PICTURES_OUT) / "desktop-technician.png");
}

}  // namespace

namespace {

// 0xRRGGBB of a box of the technician's picture of the host's screen; empty
// while the picture does not hold the box.
std::vector<std::uint32_t> received(ViewerShared& v, const testing_support::XDesk::Geometry& box) {
    std::lock_guard lk(v.canvas_mu);
    const FrameBuffer& c = v.canvas;
    std::vector<std::uint32_t> out;
    if (box.x < 0 || box.y < 0 || c.width < std::uint64_t(box.x + box.width) || c.height < std::uint64_t(box.y + box.height))
        return out;
    out.reserve(static_cast<std::size_t>(box.width) * box.height);
    for (int y = box.y; y < box.y + box.height; ++y)
        for (int x = box.x; x < box.x + box.width; ++x) {
            const auto* p = c.pixels.data() + (static_cast<std::size_t>(y) * c.width + x) * 4;
            out.push_back(std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]);
        }
    return out;
}

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (const int shift : {16, 8, 0})
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
    return true;
}

// The chat window's picture (420 × 460, row by row) shows the window drawn:
// its white background, both panels, the red button, the transcript's line
// in dark ink and the input's placeholder; within JPEG's tolerance, so that
// the same rule reads the screen and what the technician receives.
bool chat_drawn(const std::vector<std::uint32_t>& p) {
    constexpr int kW = 420, kH = 460;
    if (p.size() != std::size_t{kW} * kH) return false;
    const auto at = [&](int x, int y) { return p[static_cast<std::size_t>(y) * kW + x]; };
    const auto count = [&](int x0, int y0, int w, int h, auto&& pred) {
        int n = 0;
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) n += pred(at(x, y)) ? 1 : 0;
        return n;
    };
    const auto dark = [](std::uint32_t c) { return ((c >> 16) & 0xFF) < 128 && ((c >> 8) & 0xFF) < 128 && (c & 0xFF) < 128; };
    const auto not_panel = [](std::uint32_t c) { return !near(c, 0xF1F3F7, 40); };
    double sum = 0;
    for (const std::uint32_t c : p) sum += ((c >> 16 & 0xFF) + (c >> 8 & 0xFF) + (c & 0xFF)) / (3.0 * 255);
    return near(at(5, 5), 0xFFFFFF, 24) && near(at(200, 150), 0xF1F3F7, 24) && near(at(380, 360), 0xF1F3F7, 24) &&
           near(at(280, 425), 0xCA1828, 48) && count(28, 26, 364, 24, dark) > 30 &&
           count(28, 292, 172, 20, not_panel) > 20 && sum / double(p.size()) > 0.85;
}

// A technician's line opens the chat window over the home window: the screen
// and the picture the host's capture sends the technician show it drawn, also
// after the home window moved away and back beneath it and after the user
// closed it and another line brought it back.
TEST_F(HomeWindowE2E, TheChatWindowALineOpensOverTheHomeWindowIsOnTheScreenAndInWhatTheTechnicianReceives) {
    constexpr const char* kPassword = "fixa-chat-42";
    testing_support::write_raw(data / "settings.json", fmt::format(R"({{"fixed_password":"{}"}})", kPassword));
    auto desktop = launch();
    ASSERT_TRUE(relay->wait(fmt::format(R"("registered":"{}")", kId), 20)) << desktop->stderr_text();
    std::optional<Window> w;
    ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 20s));
    ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 600, 10) == kTopBar; }, 10s));
    const auto home_at = screen->geometry(*w);

    testing_support::Instance technician(relay->address(), root.path() / "technician");
    technician.registered();
    technician.send(SessionCommand::Connect{kId, kPassword});
    ASSERT_NE(technician.expect("SessionStarted: ", 30s), "") << desktop->stderr_text();
    const auto* started = technician.last.as<UiEvent::SessionStarted>();
    ASSERT_TRUE(started && started->viewer);
    const std::shared_ptr<ViewerShared> picture = started->viewer;

    technician.send(SessionCommand::PeerMessage{msgs::text_chat_message("bom dia, estou vendo a tela")});
    std::optional<Window> chat = screen->wait_viewable("Chat · ");
    ASSERT_TRUE(chat) << desktop->stderr_text();
    auto at = screen->geometry(*chat);
    ASSERT_EQ(at.width, 420);
    ASSERT_EQ(at.height, 460);
    ASSERT_TRUE(at.x >= home_at.x && at.y >= home_at.y && at.x + at.width <= home_at.x + home_at.width &&
                at.y + at.height <= home_at.y + home_at.height)
        << "over the home window";

    const auto on_screen = [&] { return chat_drawn(screen->pixels(screen->root(), at.x, at.y, 420, 460)); };
    const auto sent = [&] { return chat_drawn(received(*picture, at)); };
    const auto both = [&](const char* when) {
        EXPECT_TRUE(eventually(on_screen, 15s)) << "on the screen, " << when;
        EXPECT_TRUE(eventually(sent, 15s)) << "in what the technician receives, " << when;
    };
    both("when it opened");
    screen->save_screen(fs::path(PALVERO_PICTURES_OUT) / "desktop-chat-over-home.png");

    screen->move(*w, at.x + at.width + 10, home_at.y);
    both("with the home window away");
    screen->move(*w, home_at.x, home_at.y);
    ASSERT_TRUE(eventually([&] { return screen->geometry(*w).x == home_at.x; }, 10s));
    both("with the home window back beneath it");

    screen->close_button(*chat);
    ASSERT_TRUE(screen->wait_gone("Chat · ")) << desktop->stderr_text();
    technician.send(SessionCommand::PeerMessage{msgs::text_chat_message("ainda estou aqui")});
    chat = screen->wait_viewable("Chat · ");
    ASSERT_TRUE(chat) << desktop->stderr_text();
    at = screen->geometry(*chat);
    both("shown again by a line");
}

TEST_F(HomeWindowE2E, TheCopyButtonPutsTheFormattedIdOnTheClipboard) {
    auto desktop = launch();
    ASSERT_TRUE(relay->wait(fmt::format(R"("registered":"{}")", kId), 20)) << desktop->stderr_text();
    std::optional<Window> w;
    ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 20s));
    ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 600, 10) == kTopBar; }, 10s));
    // Once registered, the card shows the ID the copy button follows.
    const std::string shown = "612 345 678";
    const double copy_x = home::layout::copy_button_x(shown, home::layout::kIdFont);
    std::optional<std::string> clip;
    EXPECT_TRUE(eventually(
        [&] {
            screen->click(*w, static_cast<int>(copy_x + 15), static_cast<int>(home::layout::kCopyIdY + 15));
            clip = screen->clipboard(2s);
            return clip == shown;
        },
        20s))
        << clip.value_or("(nothing)");
}

TEST_F(HomeWindowE2E, IniciarComOSistemaWritesAndRemovesTheAutostartEntryOnSalvar) {
    auto desktop = launch();
    std::optional<Window> w;
    ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 20s));
    ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 600, 10) == kTopBar; }, 10s));
    const fs::path entry = home / ".config" / "autostart" / "palvero-remote.desktop";
    const fs::path program = fs::canonical(PALVERO_BINARY);

    screen->click(*w, 100, 196 + 46 * 3 + 19);  // "Configurações"
    ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 18, 196 + 46 * 3 + 19) == kRed; }, 10s));
    screen->click(*w, 600, 394);  // "Iniciar com o sistema"
    screen->click(*w, 697, 584);  // "Salvar"
    ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, 20s)) << desktop->stderr_text();
    const auto text = atomic_file::read_all(entry);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(fmt::format("Exec=\"{}\"\n", program.string())), std::string::npos) << *text;
    screen->save(*w, fs::path(PALVERO_PICTURES_OUT) / "desktop-autostart.png");

    screen->click(*w, 600, 394);
    screen->click(*w, 697, 584);
    EXPECT_TRUE(eventually([&] { return !fs::exists(entry); }, 20s)) << desktop->stderr_text();
}

TEST_F(HomeWindowE2E, AfterAnUpgradeReplacedTheRunningProgramTheEntryStillNamesItsPath) {
    // The program as a package installs it, and an entry that starts it.
    const fs::path program = root.path() / "opt" / "Palvero-Remote";
    fs::create_directories(program.parent_path());
    fs::copy_file(PALVERO_BINARY, program);
    const fs::path entry = home / ".config" / "autostart" / "palvero-remote.desktop";
    const std::string exec = fmt::format("Exec=\"{}\"\n", program.string());
    testing_support::write_raw(entry, "[Desktop Entry]\nType=Application\nName=Palvero Remote\n" + exec);

    auto desktop = launch(program);
    std::optional<Window> w;
    ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 20s));
    ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 600, 10) == kTopBar; }, 10s));
    // The upgrade: a new file renamed over the one that runs.
    const fs::path fresh = program.parent_path() / ".Palvero-Remote.new";
    fs::copy_file(PALVERO_BINARY, fresh);
    fs::rename(fresh, program);

    screen->click(*w, 100, 196 + 46 * 3 + 19);  // "Configurações" reads the entry again
    ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 18, 196 + 46 * 3 + 19) == kRed; }, 10s));
    EXPECT_TRUE(eventually([&] { return screen->pixel(*w, 585, 388) == kRed; }, 10s)) << "the box shows the entry";

    // Off and on again: the entry that is written names the program's path.
    screen->click(*w, 600, 394);
    screen->click(*w, 697, 584);  // "Salvar"
    ASSERT_TRUE(eventually([&] { return !fs::exists(entry); }, 20s)) << "it was this program's to remove";
    screen->click(*w, 600, 394);
    screen->click(*w, 697, 584);
    ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, 20s)) << desktop->stderr_text();
    const auto text = atomic_file::read_all(entry);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(exec), std::string::npos) << *text;
}

// The error's colours of the settings page's notice, right of its text.
constexpr std::uint32_t kErrorFill = 0xFDECEE;

TEST_F(HomeWindowE2E, AReadOnlyDataFolderIsSaidAtStartAndSalvarSaysWhyOnTheSettingsPage) {
    if (testing_support::run({"/usr/bin/unshare", "-m", "true"}).code != 0)
        GTEST_SKIP() << "this process may not make a mount namespace";
    auto desktop = launch_read_only();
    std::optional<Window> w;
    ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 20s))
        << desktop->stderr_text();
    ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 600, 10) == kTopBar; }, 10s));
    // The ID was read, yet the status bar says from the start, as an error, that nothing will be saved.
    EXPECT_TRUE(eventually([&] { return screen->pixel(*w, 242, 378) == kRed && screen->pixel(*w, 226, 378) == kErrorFill; },
                           20s));
    screen->save(*w, fs::path(PALVERO_PICTURES_OUT) / "desktop-read-only-home.png");

    open_settings(*w);
    screen->click(*w, 697, 584);  // "Salvar"
    EXPECT_TRUE(eventually([&] { return screen->pixel(*w, 880, 460) == kErrorFill; }, 20s)) << "said on this page";
    EXPECT_EQ(screen->text_lines(*w, 273, 452, 600, 60), 2) << "the reason whole, on two lines";
    screen->save(*w, fs::path(PALVERO_PICTURES_OUT) / "desktop-read-only-settings.png");
    EXPECT_FALSE(fs::exists(data / "settings.json"));
}

// A home folder some 2 KB deep makes the reason of a failed "Salvar" many
// lines long: it is said between the options and the buttons, which stay as
// they were.
TEST_F(HomeWindowE2E, SalvarsReasonUnderADeepHomeFolderStaysClearOfTheButtons) {
    if (testing_support::run({"/usr/bin/unshare", "-m", "true"}).code != 0)
        GTEST_SKIP() << "this process may not make a mount namespace";
    home = root.path();
    while (home.string().size() < 2048) home /= std::string(200, 'p');
    data = home / "Library" / "Application Support" / "Palvero-Remote";
    testing_support::write_raw(data / "identity.txt", fmt::format("{}\n{}\n", kId, kSecret));
    auto desktop = launch_read_only();
    std::optional<Window> w;
    ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 20s))
        << desktop->stderr_text();
    ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 600, 10) == kTopBar; }, 10s));
    open_settings(*w);
    const auto buttons = [&] { return screen->pixels(*w, 637, 566, 250, 36); };
    const auto before = buttons();
    ASSERT_FALSE(before.empty());
    screen->click(*w, 697, 584);  // "Salvar"
    EXPECT_TRUE(eventually([&] { return screen->pixel(*w, 880, 460) == kErrorFill; }, 20s)) << "said on this page";
    EXPECT_TRUE(eventually([&] { return buttons() == before; }, 10s)) << "the reason ran over Salvar or Cancelar";
    const int lines = screen->text_lines(*w, 273, 452, 600, 106);
    EXPECT_GE(lines, 2) << "the reason is there";
    EXPECT_EQ(screen->inked_rows(*w, 273, 554, 600, 12), 0) << "and ends above the buttons";
    screen->save(*w, fs::path(PALVERO_PICTURES_OUT) / "desktop-deep-home-settings.png");
}

TEST_F(HomeWindowE2E, AnotherProgramsAutostartEntryIsLeftAloneAndTheSettingsPageSaysWhy) {
    const fs::path entry = home / ".config" / "autostart" / "palvero-remote.desktop";
    const std::string foreign = "[Desktop Entry]\nType=Application\nName=Mensagem\nExec=/usr/bin/xmessage hello\n";
    testing_support::write_raw(entry, foreign);
    auto desktop = launch();
    std::optional<Window> w;
    ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 20s));
    ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 600, 10) == kTopBar; }, 10s));
    open_settings(*w);
    EXPECT_EQ(screen->pixel(*w, 585, 388), 0xFFFFFFu) << "not this program's entry: the box is clear";
    screen->click(*w, 600, 394);  // "Iniciar com o sistema"
    screen->click(*w, 697, 584);  // "Salvar"
    EXPECT_TRUE(eventually([&] { return screen->pixel(*w, 880, 460) == kErrorFill; }, 20s)) << desktop->stderr_text();
    EXPECT_EQ(screen->pixel(*w, 585, 388), 0xFFFFFFu) << "the box shows what was done";
    screen->save(*w, fs::path(PALVERO_PICTURES_OUT) / "desktop-autostart-foreign.png");
    EXPECT_EQ(testing_support::slurp(entry), foreign);
}

// A name of half a megabyte in history.txt: its row shows its start cut with "…"
// at once, the rest of the window as it always is, and "Renomear..." opens
// its alert with the name in it.
TEST_F(HomeWindowE2E, AComputersNameAsLongAsAHistoryCanHoldStaysInItsRowAndItsRenameAlertOpens) {
    // A history.txt larger than a data file can be is kept aside at start, so
    // the longest name one can hold is a little under that bound.
    std::string name;
    while (name.size() + 64 < atomic_file::kMaxDataFileBytes) name += "Escritório Central ";
    const std::string history = fmt::format("123456789\t{}\n987654321\tCasa\n", name);
    testing_support::write_raw(data / "history.txt", history);
    const auto started = std::chrono::steady_clock::now();
    auto desktop = launch();
    std::optional<Window> w;
    ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 20s))
        << desktop->stderr_text();
    ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 600, 10) == kTopBar; }, 20s)) << "never painted";
    // The first recent row's name is drawn, and nothing of it left of the card or right of its line.
    ASSERT_TRUE(eventually(
        [&] {
            const auto line = screen->pixels(*w, 278, 474, 190, 16);
            return std::any_of(line.begin(), line.end(), [](std::uint32_t v) { return (v & 0xFF) < 0x80; });
        },
        20s));
    std::printf("the window with a name of half a megabyte was painted %.0f ms after the start\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    const auto sidebar = screen->pixels(*w, 0, 470, 196, 24);
    EXPECT_EQ(std::count(sidebar.begin(), sidebar.end(), kSidebar), static_cast<long>(sidebar.size()))
        << "the name ran over the sidebar";
    const auto after_name = screen->pixels(*w, 476, 470, 20, 8);
    EXPECT_EQ(std::count(after_name.begin(), after_name.end(), 0xFFFFFFu), static_cast<long>(after_name.size()))
        << "the name ran past its line";
    EXPECT_EQ(screen->pixel(*w, 20, 560), home::layout::kServerBox) << "the server box";
    screen->save(*w, fs::path(PALVERO_PICTURES_OUT) / "desktop-long-name.png");

    // "Renomear..." from the row's menu.
    screen->click(*w, 540, 466 + 25, 3);
    std::optional<testing_support::XDesk::Geometry> menu;
    ASSERT_TRUE(eventually([&] { return (menu = screen->popup()).has_value(); }, 10s)) << desktop->stderr_text();
    const auto asked = std::chrono::steady_clock::now();
    screen->click_on_screen(menu->x + menu->width / 2, menu->y + menu->height / 2);
    // The alert has no title of its own; the menu, gone first, had none either.
    ASSERT_TRUE(eventually([&] { return !screen->popup(); }, 10s)) << "the menu closed";
    std::optional<Window> alert;
    ASSERT_TRUE(eventually(
        [&] {
            alert = screen->viewable("", true);
            if (!alert || *alert == *w) return false;
            const auto g = screen->geometry(*alert);
            if (g.width < 200 || g.height < 80) return false;
            const auto px = screen->pixels(*alert, 0, 0, g.width, g.height);
            return std::any_of(px.begin(), px.end(), [](std::uint32_t v) { return (v & 0xFF) < 0x80; });
        },
        30s))
        << "no alert: " << desktop->stderr_text();
    std::printf("the rename alert of a name of half a megabyte showed in %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    screen->save_screen(fs::path(PALVERO_PICTURES_OUT) / "desktop-long-name-rename.png");
    screen->key(XK_Escape);
    EXPECT_TRUE(eventually(
        [&] {
            const auto shown = screen->viewable("", true);
            return !shown || *shown == *w;
        },
        20s));
    EXPECT_EQ(testing_support::slurp(data / "history.txt"), history) << "the name is kept as it was";
}

TEST_F(HomeWindowE2E, ALongPasswordStaysInsideItsBox) {
    auto desktop = launch();
    std::optional<Window> w;
    ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 20s));
    ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 600, 10) == kTopBar; }, 10s));
    // The "Conectar" button beside the password box, before and after typing.
    const auto button = screen->pixels(*w, 776, 280, 12, 28);
    ASSERT_FALSE(button.empty());
    screen->click(*w, 700, 294);
    for (int i = 0; i < 40; ++i) screen->key(XK_a);
    // The field took the text: its box shows the dots.
    EXPECT_TRUE(eventually(
        [&] {
            const auto box = screen->pixels(*w, 650, 286, 100, 16);
            return std::count(box.begin(), box.end(), 0xFFFFFFu) < static_cast<long>(box.size()) &&
                   std::any_of(box.begin(), box.end(), [](std::uint32_t v) { return (v & 0xFF) < 0x60; });
        },
        10s));
    screen->save(*w, fs::path(PALVERO_PICTURES_OUT) / "desktop-long-password.png");
    EXPECT_EQ(screen->pixels(*w, 776, 280, 12, 28), button) << "the text ran under the button";
}

// The bar in the colours of a notice that waits for the user.
bool says_waiting(testing_support::XDesk& screen, Window w) {
    return screen.pixel(w, 242, 378) == home::layout::kWaitingDot && screen.pixel(w, 226, 378) == home::layout::kWaitingFill;
}

std::string kind_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "nothing";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISLNK(st.st_mode)) return "link";
    return S_ISREG(st.st_mode) ? "file" : "other";
}

TEST_F(HomeWindowE2E, ADataFileThatIsNoFileOrTooLargeIsKeptAsideAndSaidWithoutHoldingTheStart) {
    const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    const struct {
        const char* file;
        const char* as;
        std::function<void(const fs::path&)> make;
        const char* kept;  // what identity.txt.bak and the like are then
    } cases[] = {
        {"identity.txt", "fifo", fifo, "fifo"},
        {"identity.txt", "zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "link"},
        {"settings.json", "fifo", fifo, "fifo"},
        {"history.txt", "fifo", fifo, "fifo"},
        // A nickname of 50 MB in it, too: never read, never sent.
        {"settings.json", "50mb",
         [](const fs::path& p) { testing_support::write_raw(p, R"({"alias":")" + std::string(50 << 20, 'a') + R"("})"); },
         "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} as {}", c.file, c.as));
        fs::remove(data / c.file);
        fs::remove(data / (std::string(c.file) + ".bak"));
        ASSERT_NO_FATAL_FAILURE(c.make(data / c.file));
        auto desktop = launch();
        std::optional<Window> w;
        ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 20s))
            << desktop->stderr_text();
        ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 600, 10) == kTopBar; }, 10s)) << "never painted";
        EXPECT_TRUE(eventually([&] { return says_waiting(*screen, *w); }, 20s)) << "the bar says what was done";
        screen->save(*w, fs::path(PALVERO_PICTURES_OUT) / fmt::format("desktop-{}-{}.png", c.file, c.as));
        EXPECT_EQ(kind_of(data / (std::string(c.file) + ".bak")), c.kept) << "kept aside as it was";
        EXPECT_EQ(kind_of(data / c.file), "file") << "a new one in its place";
        const std::string id = testing_support::slurp(data / "identity.txt").substr(0, 9);
        EXPECT_TRUE(relay->wait(fmt::format(R"("registered":"{}")", id), 20)) << "registered as " << id;
        ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
        EXPECT_EQ(desktop->wait_exit(20s), 0) << "a plain kill ends it";
        EXPECT_TRUE(relay->wait(fmt::format(R"("unregistered":"{}")", id), 20));
    }
}

TEST_F(HomeWindowE2E, ANicknameTooLongToBeOneIsNotRegisteredAndSaid) {
    testing_support::write_raw(data / "settings.json", R"({"alias":")" + std::string(100 << 10, 'a') + R"("})");
    auto desktop = launch();
    ASSERT_TRUE(relay->wait(fmt::format(R"("registered":"{}")", kId), 20)) << desktop->stderr_text();
    std::optional<Window> w;
    ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 20s));
    ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 600, 10) == kTopBar; }, 10s));
    EXPECT_TRUE(eventually([&] { return says_waiting(*screen, *w); }, 20s)) << "the bar says the nickname is not one";
    screen->save(*w, fs::path(PALVERO_PICTURES_OUT) / "desktop-nickname-too-long.png");
    const std::string record = testing_support::slurp(relay->record());
    EXPECT_NE(record.find(R"(\"type\":\"register\")"), std::string::npos);
    EXPECT_EQ(record.find(R"(\"alias\")"), std::string::npos) << "registered without it";
    EXPECT_FALSE(fs::exists(data / "settings.json.bak")) << "the file itself was read";
}

}  // namespace
