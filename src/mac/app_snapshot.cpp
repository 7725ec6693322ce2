// One step of snapshot mode. Every failure only means a file is not written
// this time: snapshot mode shows nothing and prints nothing.
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "mac/home.h"
#include "mac/snapshot.h"

namespace app {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kRetry = 3s;
constexpr auto kFrameWait = 1500ms;
constexpr auto kFrameWaitSlice = 50ms;
constexpr auto kInputDelay = 4s;  // from a viewer window's first picture to its synthetic input

void drop_capture(SnapshotState& s, SnapshotIo& io) {
    if (!s.slot) return;
    io.stop_capture();
    s.slot.reset();
}

// The main display into tela.png; any failure skips it for this step.
void snapshot_screen(AppState& state, SnapshotIo& io, const fs::path& folder) {
    const auto now = state.clock->now();
    std::optional<DisplayRect> main;
    for (const auto& r : io.display_rects())
        if (r.main) {
            main = r;
            break;
        }
    if (!main) return;

    if (!state.snapshot_state) {
        state.snapshot_state = std::make_shared<SnapshotState>();
        state.snapshot_state->next_attempt = now;
    }
    SnapshotState& s = *state.snapshot_state;
    if (s.display != main) {
        s.display = main;
        drop_capture(s, io);
        s.frame_counter = 0;
        s.next_attempt = now;
    }
    if (!s.slot) {
        if (now < s.next_attempt) return;
        const auto id = io.main_display_id(*main);
        if (!id) return;
        auto started = io.start_capture(*id, static_cast<std::uint64_t>(std::max(main->width, 1)),
                                        static_cast<std::uint64_t>(std::max(main->height, 1)));
        if (!started) {
            s.next_attempt = now + kRetry;
            return;
        }
        s.slot = std::move(*started);
    }

    {
        std::unique_lock lk(s.slot->lock);
        // Real time on purpose: the capture thread's frames come in real time.
        const auto deadline = std::chrono::steady_clock::now() + kFrameWait;
        while (s.slot->counter == 0 && !s.slot->error && std::chrono::steady_clock::now() < deadline)
            s.slot->wake.wait_for(lk, kFrameWaitSlice);
        if (s.slot->error) {
            s.slot->error.reset();
            lk.unlock();
            drop_capture(s, io);
            s.next_attempt = now + kRetry;
            return;
        }
        if (s.slot->counter == 0) return;
        if (s.slot->counter != s.frame_counter) {
            s.frame_counter = s.slot->counter;
            s.frame_width = s.slot->width;
            s.frame_height = s.slot->height;
            s.frame = s.slot->pixels;
        }
    }

    s.composed = s.frame;
    if (const auto p = io.pointer()) {
        const auto [x, y] = *p;
        const auto& r = *main;
        const bool over = x >= r.x && y >= r.y && std::int64_t(x) < std::int64_t(r.x) + r.width &&
                          std::int64_t(y) < std::int64_t(r.y) + r.height;
        if (over) capture::draw_cursor(s.composed, s.frame_width, s.frame_height, r, x, y);
    }
    io.write_png(s.composed, s.frame_width, s.frame_height, folder / "tela.png");
}

}  // namespace

const char* page_name(std::uint8_t page) {
    switch (page) {
        case page::kRecent: return "recent";
        case page::kSaved: return "saved";
        case page::kSettings: return "settings";
        case page::kHelp: return "help";
        default: return "home";
    }
}

void snapshot_step(AppState& state, SnapshotIo& io, bool pages) {
    if (!state.snapshot_dir) return;
    const fs::path folder = *state.snapshot_dir;
    const auto now = state.clock->now();
    state.last_snapshot_step = now;

    std::uint8_t page = page::kHome;
    if (auto home = home::state_cell().try_borrow()) page = (*home)->page;
    io.write_home(folder / fmt::format("main-{}.png", page_name(page)));

    if (pages) show_page(state, page < page::kHelp ? static_cast<std::uint8_t>(page + 1) : page::kHome);

    snapshot_screen(state, io, folder);

    if (io.write_viewer(folder / "viewer.png")) {
        if (!state.snapshot_started) state.snapshot_started = now;
        // Steps have no upper bound on their spacing (the viewer's first one
        // also starts the capture and waits for its frame), so the input goes
        // at the first step at least kInputDelay after the first picture.
        if (pages && !state.snapshot_input_sent && now - *state.snapshot_started >= kInputDelay) {
            state.snapshot_input_sent = true;
            io.viewer_synthetic_input();
        }
    }
}

}  // namespace app
