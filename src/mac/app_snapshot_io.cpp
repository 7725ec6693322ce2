// Snapshot mode's reach into the toolkit and the X server: the window
// pictures, the display list, the capture and the pointer.
#include <cstdlib>
#include <memory>
#include <optional>

#include "mac/capture.h"
#include "mac/display.h"
#include "mac/image.h"
#include "mac/snapshot.h"
#include "mac/xconn.h"

// Last: Xlib's macros (None, Status, …) would clash with the headers above.
#include <X11/Xlib.h>
#undef Status

namespace app {

namespace {

// Holds one capture stream and, once the pointer is first asked for, one X connection, both kept
// from step to step. write_viewer and viewer_synthetic_input do nothing here.
class DesktopSnapshotIo final : public SnapshotIo {
public:
    explicit DesktopSnapshotIo(GtkWidget* home) : home_(home) {}

    // The result of image::snapshot_window is dropped, so a failed write only leaves main-*.png
    // unwritten this step.
    void write_home(const std::filesystem::path& path) override { (void)image::snapshot_window(home_, path); }

    std::vector<DisplayRect> display_rects() override { return capture::display_rects(); }

    std::optional<std::uint32_t> main_display_id(const DisplayRect& rect) override {
        // A display gives its id only when its rect equals the given one and it is marked main. If
        // the displays changed since display_rects was read, none matches, and snapshot_screen
        // skips the capture for this step.
        for (const auto& d : capture::displays())
            if (d.rect() == rect && d.main) return d.id;
        return std::nullopt;
    }

    Result<std::shared_ptr<capture::FrameSlot>> start_capture(std::uint32_t id, std::uint64_t width,
                                                              std::uint64_t height) override {
        // On success the new stream replaces the one in stream_ and its slot is returned. On
        // failure stream_ is left as it was and the error is passed on.
        auto started = capture::start(id, width, height);
        if (!started) return fail(started.error());
        stream_ = std::move(*started);
        return stream_.slot();
    }

    // stream_ is moved into capture::stop, so it holds a moved-from stream until the next
    // start_capture.
    void stop_capture() override { capture::stop(std::move(stream_)); }

    std::optional<std::pair<std::int32_t, std::int32_t>> pointer() override {
        // A lost connection is dropped so the next lines open a new one. A failed open gives no
        // pointer this step and is tried again at the next call.
        if (conn_ && conn_->lost()) conn_.reset();
        if (!conn_) {
            auto opened = xconn::Connection::open();
            if (!opened) return std::nullopt;
            conn_.emplace(std::move(*opened));
        }
        Display* d = conn_->get();
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // Only the root coordinates rx and ry are returned; the child window, the window-relative
        // position and the button mask are ignored.
        if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
        return std::pair{rx, ry};
    }

    void write_png(ByteView bgra, std::uint64_t width, std::uint64_t height,
                   const std::filesystem::path& path) override {
        // Sizes that do not fit 32 bits cannot be narrowed for the image, so nothing is written.
        if (width > UINT32_MAX || height > UINT32_MAX) return;
        auto surface = image::cgimage_from_bgra(bgra, static_cast<std::uint32_t>(width),
                                                static_cast<std::uint32_t>(height));
        (void)image::write_png(surface.get(), path);
    }

    // Always false, so with this io snapshot_step never sets snapshot_started and never sends the
    // synthetic input.
    bool write_viewer(const std::filesystem::path&) override { return false; }
    void viewer_synthetic_input() override {}

private:
    GtkWidget* home_;
    capture::CaptureStream stream_;
    std::optional<xconn::Connection> conn_;
};

}  // namespace

void snapshot_step(AppState& state, GtkWidget* home_window) {
    // Kept for the program's life: its capture runs from step to step.
    static std::unique_ptr<DesktopSnapshotIo> io;
    // Built on the first call only; the home_window of later calls is not used.
    if (!io) io = std::make_unique<DesktopSnapshotIo>(home_window);
    // Only the variable's presence counts, not its value. When set, each step also moves to the
    // next page and allows the synthetic input.
    snapshot_step(state, *io, std::getenv("PALVERO_SNAPSHOT_PAGES") != nullptr);
}

}  // namespace app
