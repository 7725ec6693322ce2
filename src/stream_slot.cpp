/*
 * Guards one StreamHandle under a ranked mutex, so that the relay session and other threads can
 * read or change the running stream at the same time. Each call locks, returns early or does
 * nothing on an empty handle, and then reads or sets fields of the StreamShared record. Calls into
 * stream:: wake the stream thread. start and take move the handle in and out of the slot, and
 * releasing a handle happens outside the lock.
 */
#include "stream_slot.h"

#include <utility>

#include "peer_message.h"

void HostStreamSlot::start(StreamHandle stream) {
    StreamHandle old;
    {
        std::lock_guard lk(mu_);
        // The exchange leaves the replaced handle, which may be empty, in old, so it can be
        // stopped after the lock is gone.
        old = std::exchange(stream_, std::move(stream));
    }
    old.release();  // outside the lock: it waits for the old screen thread
}

StreamHandle HostStreamSlot::take() {
    std::lock_guard lk(mu_);
    // Leaves the slot empty, so every later call behaves as if no stream runs.
    return std::exchange(stream_, StreamHandle{});
}

bool HostStreamSlot::streaming() const {
    std::lock_guard lk(mu_);
    return static_cast<bool>(stream_);
}

std::shared_ptr<StreamShared> HostStreamSlot::record() const {
    std::lock_guard lk(mu_);
    return stream_.shared();
}

std::optional<HostStreamSlot::Capturing> HostStreamSlot::capturing() const {
    std::lock_guard lk(mu_);
    if (!stream_) return std::nullopt;
    return Capturing{stream::selected_display(*stream_)};
}

void HostStreamSlot::frame_acknowledged(std::uint32_t seq, const stream::AckStats& stats) {
    std::lock_guard lk(mu_);
    if (stream_) stream::on_frame_ack(*stream_, seq, stats);
}

std::uint32_t HostStreamSlot::next_frame() const {
    std::lock_guard lk(mu_);
    // With no stream, 0 + 1 gives 1; once frame 41 has gone out, sent_seq is 41 and this returns
    // 42.
    return (stream_ ? stream_->sent_seq.load() : 0) + 1;
}

void HostStreamSlot::request_refresh() {
    std::lock_guard lk(mu_);
    if (stream_) stream_->refresh = true;
}

void HostStreamSlot::select_monitor(std::uint8_t index) {
    std::lock_guard lk(mu_);
    if (stream_) stream_->monitor_request = index;
}

bool HostStreamSlot::set_recording(bool recording) {
    std::lock_guard lk(mu_);
    if (!stream_) return false;
    stream_->recording = recording;
    return true;
}

void HostStreamSlot::set_viewer_caps(std::uint8_t common) {
    std::lock_guard lk(mu_);
    if (!stream_) return;
    stream_->wants_video = (common & msgs::ViewerCaps::kVideo) != 0;
    stream_->viewer_cursor = (common & msgs::ViewerCaps::kCursor) != 0;
    stream_->caps_known = true;
}

void HostStreamSlot::restart_on_new_path() {
    std::lock_guard lk(mu_);
    if (!stream_) return;
    stream_->refresh = true;
    stream_->resync = true;
    stream_->cursor_resend = true;
    stream::signal(*stream_);
}

void HostStreamSlot::restart_for_new_viewer() {
    std::lock_guard lk(mu_);
    if (!stream_) return;
    StreamShared& st = *stream_;
    st.refresh = true;
    st.cursor_resend = true;
    st.encoder_reset = true;
    stream::signal(st);
    st.resync = true;
    st.cursor_resend = true;
    stream::signal(st);
}
