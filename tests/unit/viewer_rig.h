#pragma once
// A viewer window without a window: a fake surface that records what the
// logic asked of it, the record on a fake clock, and the messages it sent.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channels.h"
#include "clock.h"
#include "input.h"
#include "mac/appkit.h"
#include "mac/viewwin.h"
#include "viewer_shared.h"

namespace viewer_rig {

// What the fake surface was asked; shared, so the test still sees it after
// the record (which owns the surface) is gone.
struct SurfaceLog {
    draw::Size size{960, 584};
    double scale = 1;
    bool visible = true;
    bool key_window = true;
    std::vector<std::string> titles;
    std::vector<std::string> cursors;
    int redraws = 0;
    std::vector<draw::Rect> redrawn_areas;
    // Set: paint_now paints onto `now_target` at once, as the real window
    // does, and notes its areas and whether the canvas was free meanwhile.
    cairo_t* now_target = nullptr;
    OrderedMutex* canvas = nullptr;
    std::vector<std::vector<draw::Rect>> painted_now;
    bool canvas_held_while_painting = false;
    int focused = 0;
    int closed = 0;
};

class FakeSurface final : public ViewerSurface {
public:
    explicit FakeSurface(std::shared_ptr<SurfaceLog> log) : log_(std::move(log)) {}
    draw::Size view_size() override { return log_->size; }
    double backing_scale() override { return log_->scale; }
    void set_title(std::string_view t) override { log_->titles.emplace_back(t); }
    void redraw() override { ++log_->redraws; }
    void redraw_area(const draw::Rect& a) override { log_->redrawn_areas.push_back(a); }
    void paint_now(const std::vector<draw::Rect>& areas, const std::function<void(cairo_t*)>& paint) override {
        if (!log_->now_target) return ViewerSurface::paint_now(areas, paint);
        log_->painted_now.push_back(areas);
        cairo_save(log_->now_target);
        for (const draw::Rect& a : areas) cairo_rectangle(log_->now_target, a.x, a.y, a.width, a.height);
        cairo_clip(log_->now_target);
        paint(log_->now_target);
        cairo_restore(log_->now_target);
        if (log_->canvas) {
            // Asked from another thread: this one may not ask a mutex it might hold.
            OrderedMutex* m = log_->canvas;
            const bool free = std::async(std::launch::async, [m] {
                                  const bool got = m->try_lock();
                                  if (got) m->unlock();
                                  return got;
                              }).get();
            if (!free) log_->canvas_held_while_painting = true;
        }
    }
    void set_cursor(std::string_view name) override { log_->cursors.emplace_back(name); }
    bool visible() override { return log_->visible; }
    bool key_window() override { return log_->key_window; }
    void focus_view() override { ++log_->focused; }
    void close() override { ++log_->closed; }

private:
    std::shared_ptr<SurfaceLog> log_;
};

inline void drain_actions() {
    while (appkit::take_action()) {
    }
}

inline std::vector<UiAction> take_actions() {
    std::vector<UiAction> out;
    for (int i = 0; i < 1000; ++i) {
        auto a = appkit::take_action();
        if (!a) break;
        out.push_back(std::move(*a));
    }
    return out;
}

// A frame of w x h BGRX pixels from a function of the pixel position, all
// of it changed.
template <class F>
void set_frame(ViewerShared& v, std::uint64_t w, std::uint64_t h, F colour) {
    std::lock_guard lk(v.canvas_mu);
    v.canvas.width = w;
    v.canvas.height = h;
    v.canvas.pixels.assign(w * h * 4, 0);
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) {
            const std::uint32_t c = colour(x, y);
            std::uint8_t* p = &v.canvas.pixels[(y * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(c);
            p[1] = static_cast<std::uint8_t>(c >> 8);
            p[2] = static_cast<std::uint8_t>(c >> 16);
            p[3] = 0xFF;
        }
    v.canvas.changed.reset_to({0, 0, w, h});
    v.frame_generation.fetch_add(1);
}

inline DisplayRect monitor(std::int32_t w, std::int32_t h, bool main = false) { return {0, 0, w, h, main}; }

struct Rig {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ViewerShared> shared = viewer::new_shared(clock);
    std::shared_ptr<SurfaceLog> surface = std::make_shared<SurfaceLog>();
    CommandReceiver rx;
    ViewerWindow w;

    explicit Rig(double width = 960, double height = 584) {
        surface->size = {width, height};
        auto [tx, r] = make_command_channel();
        rx = std::move(r);
        w = viewwin::make_record(shared, "s-1", "123456789", std::move(tx), std::make_unique<FakeSurface>(surface));
        drain_actions();
    }
    // A remote screen of that size, as the host announces it.
    void remote(std::int32_t width, std::int32_t height) { viewer::set_monitors(*shared, 0, {monitor(width, height)}); }

    // Every peer message sent since the last call.
    std::vector<Bytes> sent() {
        std::vector<Bytes> out;
        for (int i = 0; i < 10000; ++i) {
            auto c = rx.try_recv();
            if (!c) break;
            if (auto* m = std::get_if<SessionCommand::PeerMessage>(&c->v)) out.push_back(std::move(m->bytes));
        }
        return out;
    }
    std::vector<input::MouseMessage> mice() {
        std::vector<input::MouseMessage> out;
        for (const Bytes& b : sent()) {
            auto m = input::parse_mouse(b);
            EXPECT_TRUE(m) << "not a mouse message";
            if (m) out.push_back(*m);
        }
        return out;
    }
    std::vector<input::KeyMessage> keys() {
        std::vector<input::KeyMessage> out;
        for (const Bytes& b : sent()) {
            auto k = input::parse_key(b);
            EXPECT_TRUE(k) << "not a key message";
            if (k) out.push_back(*k);
        }
        return out;
    }
};

}  // namespace viewer_rig
