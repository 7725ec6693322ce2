#include "stream.h"

#include <system_error>
#include <thread>

void StreamHandle::release() {
    if (!shared_) return;
    shared_->stopped = true;
    stream::signal(*shared_);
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
    const bool known = (capability_byte & 0x80) != 0;
    s->caps_known = known;
    s->wants_video = known && (capability_byte & 0x01) != 0;
    s->viewer_cursor = known && (capability_byte & 0x02) != 0;
    s->monitor_request = 255;
    return s;
}

void screen_thread(std::shared_ptr<ws7::WsConnection> conn, std::shared_ptr<StreamShared> shared,
                   EventSender events) {
    // Will capture the chosen display and send its changed tiles until stopped.
    (void)conn;
    (void)shared;
    (void)events;
}

void start(std::shared_ptr<ws7::WsConnection> conn, std::shared_ptr<StreamShared> shared, EventSender events) {
    try {
        std::thread(screen_thread, std::move(conn), std::move(shared), std::move(events)).detach();
    } catch (const std::system_error&) {
        // No thread, no stream: the session stays up and the viewer sees no picture.
    }
}

}  // namespace stream
