#include "stream.h"

#include <fmt/format.h>

#include "lock_order.h"
#include "peer_message.h"

void StreamHandle::release() {
    if (!shared_) return;
    shared_->stopped = true;
    stream::signal(*shared_);
    // The thread closes its X connection on its way out: nothing may be left
    // inside Xlib once the session has ended.
    (void)shared_->threads->wait_idle(stream::THREAD_STOP_WAIT);
    shared_.reset();
}

namespace stream {

void signal(StreamShared& s) {
    { std::lock_guard lk(s.acked_mu); }
    s.wake.notify_one();
}

std::optional<DisplayRect> selected_display(StreamShared& s) {
    std::lock_guard lk(s.display_mu);
    return s.display;
}

std::shared_ptr<StreamShared> new_shared(std::uint8_t capability_byte) {
    auto s = std::make_shared<StreamShared>();
    const bool known = (capability_byte & kCapsKnown) != 0;
    s->caps_known = known;
    s->wants_video = known && (capability_byte & msgs::ViewerCaps::kVideo) != 0;
    s->viewer_cursor = known && (capability_byte & msgs::ViewerCaps::kCursor) != 0;
    s->monitor_request = 255;
    return s;
}

namespace {

// A host without a display server: no display, so the loop only idles.
class NoScreen final : public ScreenSource {
public:
    std::vector<DisplayRect> display_rects() override { return {}; }
    std::optional<std::uint32_t> display_id(const DisplayRect&) override { return std::nullopt; }
    Result<std::unique_ptr<ScreenCapture>> start_capture(std::uint32_t, std::uint64_t, std::uint64_t) override {
        return fail("monitor não encontrado");
    }
    std::optional<PointerPosition> pointer() override { return std::nullopt; }
};

OrderedMutex factory_mu{LockRank::DisplayServer};
ScreenSourceFactory& factory() {
    static ScreenSourceFactory f;
    return f;
}

}  // namespace

void set_screen_source_factory(ScreenSourceFactory f) {
    std::lock_guard lk(factory_mu);
    factory() = std::move(f);
}

std::unique_ptr<ScreenSource> make_screen_source() {
    ScreenSourceFactory f;
    {
        std::lock_guard lk(factory_mu);
        f = factory();
    }
    std::unique_ptr<ScreenSource> source = f ? f() : nullptr;
    if (!source) source = std::make_unique<NoScreen>();
    return source;
}

void screen_thread(std::shared_ptr<ws7::WsConnection> conn, std::shared_ptr<StreamShared> shared,
                   EventSender events) {
    if (!shared) return;
    if (conn) {
        auto source = make_screen_source();
        auto result = run_host_stream(*conn, *shared, events, *source);
        if (!result && !shared->stopped)
            net::post_event(events, UiEvent::Notice{fmt::format("Tela: {}", result.error())});
    }  // the screen source, and with it the X connection, is gone here
}

void start(std::shared_ptr<ws7::WsConnection> conn, std::shared_ptr<StreamShared> shared, EventSender events) {
    if (!shared) return;
    const auto threads = shared->threads;
    // No thread, no stream: the session stays up and the viewer sees no picture.
    (void)start_counted_thread(threads, [conn = std::move(conn), shared = std::move(shared),
                                         events = std::move(events)]() mutable {
        screen_thread(std::move(conn), std::move(shared), std::move(events));
    });
}

}  // namespace stream
