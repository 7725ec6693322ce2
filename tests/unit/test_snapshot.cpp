// Snapshot mode's steps over a fake toolkit and a fake clock: which files a
// step writes, the page cycling, the capture's retry rule, the pointer
// painted only over the main display, and when a viewer gets synthetic input.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mac/snapshot.h"
#include "test_app_rig.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The 24-bit value of a pixel whose three colour bytes are all 0xFF, which is what the fake
// capture's frame holds.
constexpr std::uint32_t kWhite = 0xFFFFFF;

// The fake has two displays side by side: the main one, 64 × 48 at the origin, and a second one 32
// wide starting at x = 64. Only the main display gets an id, 7. It records every file written, in
// order, and counts starts, stops and synthetic inputs.
class FakeSnapshotIo final : public app::SnapshotIo {
public:
    std::vector<DisplayRect> rects{{0, 0, 64, 48, true}, {64, 0, 32, 48, false}};
    bool capture_works = true;
    bool frame_arrives = true;
    // The pointer position that pointer() reports; empty means there is no pointer.
    std::optional<std::pair<std::int32_t, std::int32_t>> at;
    bool viewer = false;

    std::vector<std::string> written;  // file names, in order
    int starts = 0, stops = 0, synthetic = 0;
    Bytes last_png;
    // The slot from the last start is kept so a test can later put an error or a frame into it.
    std::shared_ptr<capture::FrameSlot> slot;

    void write_home(const fs::path& p) override { written.push_back(p.filename().string()); }
    std::vector<DisplayRect> display_rects() override { return rects; }
    std::optional<std::uint32_t> main_display_id(const DisplayRect& r) override {
        return r.main ? std::optional<std::uint32_t>(7) : std::nullopt;
    }
    Result<std::shared_ptr<capture::FrameSlot>> start_capture(std::uint32_t id, std::uint64_t w,
                                                              std::uint64_t h) override {
        ++starts;
        EXPECT_EQ(id, 7u);
        // While capture_works is false a start fails but is still counted.
        if (!capture_works) return fail("captura recusada");
        slot = std::make_shared<capture::FrameSlot>();
        if (frame_arrives) {
            const Bytes white(w * h * 4, 0xFF);
            capture::store_frame(*slot, white.data(), w * 4, w, h);
        }
        return slot;
    }
    void stop_capture() override { ++stops; }
    std::optional<std::pair<std::int32_t, std::int32_t>> pointer() override { return at; }
    void write_png(ByteView bgra, std::uint64_t w, std::uint64_t h, const fs::path& p) override {
        EXPECT_EQ(bgra.size(), w * h * 4);
        last_png.assign(bgra.begin(), bgra.end());
        written.push_back(p.filename().string());
    }
    bool write_viewer(const fs::path& p) override {
        // A viewer picture is recorded, and counts as written, only while viewer is true.
        if (viewer) written.push_back(p.filename().string());
        return viewer;
    }
    void viewer_synthetic_input() override { ++synthetic; }

    // Returns the files written since the last call and empties the list.
    std::vector<std::string> take() { return std::exchange(written, {}); }
    // Any pixel of the last tela.png that is not white.
    bool pointer_painted() const {
        // Reads the three colour bytes of each 4-byte pixel as one value. The captured frame is
        // all white, so anything else must be the painted pointer.
        for (std::size_t i = 0; i + 3 < last_png.size(); i += 4)
            if ((last_png[i] | (last_png[i + 1] << 8) | (last_png[i + 2] << 16)) != kWhite) return true;
        return false;
    }
};

// step runs one snapshot_step and then moves the fake clock 2 s forward, so the nth step happens
// at t = 2(n − 1) s.
struct Snapshot : app_rig::AppTest {
    FakeSnapshotIo io;
    // The snapshot files are aimed at the temporary root.
    Snapshot() { state.snapshot_dir = tmp.root().string(); }
    void step(bool pages = false) {
        app::snapshot_step(state, io, pages);
        clock->advance(2s);
    }
};

TEST_F(Snapshot, AloneItRewritesThePageOnScreenAndTheMainDisplayEveryStep) {
    for (int i = 0; i < 3; ++i) {
        step();
        // Without page cycling every step writes the home page and then the main display.
        EXPECT_EQ(io.take(), (std::vector<std::string>{"main-home.png", "tela.png"}));
    }
    EXPECT_EQ(home().page, page::kHome);
    EXPECT_EQ(io.starts, 1) << "the capture runs from step to step";
}

TEST_F(Snapshot, WithPagesEveryStepPhotographsTheNextPage) {
    std::vector<std::string> homes;
    // Six steps go through five pages and wrap back to home.
    for (int i = 0; i < 6; ++i) {
        step(true);
        for (const auto& f : io.take())
            if (f.starts_with("main-")) homes.push_back(f);
    }
    EXPECT_EQ(homes, (std::vector<std::string>{"main-home.png", "main-recent.png", "main-saved.png",
                                               "main-settings.png", "main-help.png", "main-home.png"}));
}

// The failed start at t = 0 blocks a retry at t = 2 (less than 3 s later) but not at t = 4. The
// final take holds the files from both the second and third steps.
TEST_F(Snapshot, ACaptureThatDoesNotStartIsTriedAgainOnlyAfterThreeSeconds) {
    io.capture_works = false;
    step();  // t = 0: fails
    EXPECT_EQ(io.take(), std::vector<std::string>{"main-home.png"});
    step();  // t = 2: too early
    EXPECT_EQ(io.starts, 1);
    io.capture_works = true;
    step();  // t = 4: tried again
    EXPECT_EQ(io.starts, 2);
    EXPECT_EQ(io.take(), (std::vector<std::string>{"main-home.png", "main-home.png", "tela.png"}));
}

TEST_F(Snapshot, AStoppedCaptureIsDroppedAndRestartedAfterThreeSeconds) {
    step();
    ASSERT_EQ(io.take(), (std::vector<std::string>{"main-home.png", "tela.png"}));
    // The next step finds the error: it stops the capture and writes no tela.png. At t = 4, only 2
    // s after the error, there is no restart; at t = 6 there is.
    capture::store_error(*io.slot, "a tela sumiu");
    step();
    EXPECT_EQ(io.take(), std::vector<std::string>{"main-home.png"});
    EXPECT_EQ(io.stops, 1);
    step();
    EXPECT_EQ(io.starts, 1) << "2 s after the error";
    step();
    EXPECT_EQ(io.starts, 2);
    EXPECT_EQ(io.take(), (std::vector<std::string>{"main-home.png", "main-home.png", "tela.png"}));
}

// With no frame the step writes no tela.png but keeps the capture running. Once a frame is stored,
// the next step writes tela.png without a new start.
TEST_F(Snapshot, NoFrameWithinTheWaitWritesNoScreenButKeepsTheCapture) {
    io.frame_arrives = false;
    step();
    EXPECT_EQ(io.take(), std::vector<std::string>{"main-home.png"});
    EXPECT_EQ(io.stops, 0);
    const Bytes white(64 * 48 * 4, 0xFF);
    capture::store_frame(*io.slot, white.data(), 64 * 4, 64, 48);
    step();
    EXPECT_EQ(io.take(), (std::vector<std::string>{"main-home.png", "tela.png"}));
    EXPECT_EQ(io.starts, 1);
}

TEST_F(Snapshot, ThePointerIsPaintedOnlyWhenItIsOverTheMainDisplay) {
    struct Case {
        std::optional<std::pair<std::int32_t, std::int32_t>> at;
        bool painted;
    };
    // The main display covers x from 0 to 63, so x = 64 is already on the second display. A
    // negative x or a missing pointer is never painted.
    const Case cases[] = {
        {std::pair{10, 10}, true},
        {std::pair{70, 10}, false},  // on the second display
        {std::pair{64, 10}, false},  // its first column
        {std::pair{-5, 10}, false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        io.at = c.at;
        step();
        EXPECT_EQ(io.pointer_painted(), c.painted) << (c.at ? fmt::format("{},{}", c.at->first, c.at->second) : "-");
    }
}

TEST_F(Snapshot, AMovedMainDisplayRestartsTheCapture) {
    step();
    // A change of the main display's width means one stop and a fresh start. With no displays at
    // all, only the page file is written.
    io.rects[0].width = 80;
    step();
    EXPECT_EQ(io.stops, 1);
    EXPECT_EQ(io.starts, 2);
    io.rects = {};
    step();
    EXPECT_EQ(io.take().back(), "main-home.png") << "no main display, no tela.png";
}

TEST_F(Snapshot, AViewerGetsSyntheticInputFourToSixSecondsAfterItsFirstPicture) {
    step(true);  // t = 0: no viewer yet
    io.viewer = true;
    // Counting the first step, the steps fall at t = 2 through 10 s. The input goes exactly once
    // even though later pictures keep coming.
    for (int i = 0; i < 5; ++i) step(true);  // viewer pictures at 2, 4, 6, 8, 10 s: 0, 2, 4, 6, 8 s after the first
    EXPECT_EQ(io.synthetic, 1);
    const auto files = io.take();
    EXPECT_EQ(std::count(files.begin(), files.end(), "viewer.png"), 5);

    // Without page cycling there is no synthetic input.
    state.snapshot_started.reset();
    // Resetting both fields starts the timing over, as if no viewer picture had been seen yet.
    state.snapshot_input_sent = false;
    io.synthetic = 0;
    for (int i = 0; i < 4; ++i) step(false);
    EXPECT_EQ(io.synthetic, 0);
}

// A slow machine: the first viewer step (which also starts the capture and
// waits for a frame) may last longer than the steps' two seconds.
TEST_F(Snapshot, TheInputGoesOnceAtTheFirstStepFourSecondsOrMoreAfterTheFirstViewerPicture) {
    using std::chrono::milliseconds;
    // The input is sent at the first viewer step whose time since the first picture reaches 4 s.
    // With 7 s it goes at step 1. With 3 s gaps, step 1 is at 3 s and step 2 at 6 s, so it goes at
    // step 2. With 2 s and then 1.999 s, step 2 is at 3.999 s, so it goes at step 3.
    struct Case {
        const char* what;
        std::vector<milliseconds> gaps;  // from each viewer step to the next
        std::size_t sent_at;             // the viewer step (0 = the first picture) that sends it
    } cases[] = {
        {"steps on time", {2s, 2s, 2s, 2s}, 2},
        {"a first step of 7 s", {7s, 2s, 2s, 2s}, 1},
        {"a first step of 6.4 s", {6400ms, 2s, 2s}, 1},
        {"every step 3 s", {3s, 3s, 3s, 3s}, 2},
        {"just short of 4 s", {2s, 1999ms, 2s, 2s}, 3},
        {"exactly 4 s", {4s, 2s}, 1},
    };
    io.viewer = true;
    for (const auto& c : cases) {
        state.snapshot_started.reset();
        state.snapshot_input_sent = false;
        io.synthetic = 0;
        for (std::size_t i = 0; i <= c.gaps.size(); ++i) {
            app::snapshot_step(state, io, true);
            // The count stays at 1 once sent, which also proves that no later step sends it again.
            EXPECT_EQ(io.synthetic, i < c.sent_at ? 0 : 1) << c.what << ", viewer step " << i;
            if (i < c.gaps.size()) clock->advance(c.gaps[i]);
        }
    }
}

}  // namespace
