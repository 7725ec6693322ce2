#pragma once
// Snapshot mode: every two seconds the desktop photographs its home window,
// the local main display as the capture sees it and the viewer window, and
// with PALVERO_SNAPSHOT_PAGES also steps through the home pages and feeds a
// viewer window synthetic input. The step is plain logic over `SnapshotIo`,
// which the toolkit side implements (app_snapshot_io.cpp) and tests fake.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"
#include "capture_frame.h"
#include "clock.h"
#include "display_rect.h"
#include "mac/app.h"
#include "result.h"

namespace app {

class SnapshotIo {
public:
    virtual ~SnapshotIo() = default;
    // The home window as a PNG.
    virtual void write_home(const std::filesystem::path& path) = 0;
    // The displays in the viewer's order, and the id of the main one with
    // that rectangle (none when it is not there or not main).
    virtual std::vector<DisplayRect> display_rects() = 0;
    virtual std::optional<std::uint32_t> main_display_id(const DisplayRect& rect) = 0;
    // Starts capturing a display; the slot its frames arrive in. At most one
    // runs; stop_capture ends it.
    virtual Result<std::shared_ptr<capture::FrameSlot>> start_capture(std::uint32_t id, std::uint64_t width,
                                                                      std::uint64_t height) = 0;
    virtual void stop_capture() = 0;
    // The local pointer on the whole screen; none when it cannot be read.
    virtual std::optional<std::pair<std::int32_t, std::int32_t>> pointer() = 0;
    virtual void write_png(ByteView bgra, std::uint64_t width, std::uint64_t height,
                           const std::filesystem::path& path) = 0;
    // The viewer window as a PNG; false when none is open or it is busy.
    virtual bool write_viewer(const std::filesystem::path& path) = 0;
    // A pointer move and a left click at the centre of the remote image, then
    // a key down and up of A and a key down of C with the Command modifier,
    // delivered as the toolkit delivers real events.
    virtual void viewer_synthetic_input() = 0;
};

// The progress of snapshot mode between steps.
struct SnapshotState {
    Bytes frame;      // copy of the last captured frame, BGRA rows packed
    Bytes composed;   // the frame with the pointer painted in
    Clock::time_point next_attempt{};
    std::shared_ptr<capture::FrameSlot> slot;  // of the running capture
    std::uint64_t frame_width = 0;
    std::uint64_t frame_height = 0;
    std::uint64_t frame_counter = 0;
    std::optional<DisplayRect> display;
};

// "home", "recent", "saved", "settings", "help".
const char* page_name(std::uint8_t page);

// One step; `pages` is whether PALVERO_SNAPSHOT_PAGES is set.
void snapshot_step(AppState& state, SnapshotIo& io, bool pages);

}  // namespace app
