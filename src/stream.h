#pragma once
// The host's screen stream: the record shared between the session engine and
// the screen thread, and the session's handle on it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ack_msg.h"
#include "bytes.h"
#include "channels.h"
#include "display_rect.h"
#include "lock_order.h"
#include "remote_pointer.h"
#include "result.h"
#include "screen_source.h"
#include "thread_count.h"

namespace ws7 {
struct WsConnection;
}

// One sent frame not yet acknowledged.
struct InFlightFrame {
    std::chrono::steady_clock::time_point sent_at;
    std::uint32_t seq = 0;
};

// The acknowledgement of a frame that was still in flight.
struct RttSample {
    stream::AckStats stats;
    std::chrono::steady_clock::duration rtt{};
};

struct StreamShared {
    OrderedMutex display_mu{LockRank::StreamRecord};
    std::optional<DisplayRect> display;  // the display being captured

    OrderedMutex acked_mu{LockRank::StreamAcked};
    std::uint32_t acked_seq = 0;
    // The newest frame handed to the send path, set before it goes: every
    // frame numbered above it goes out later.
    std::atomic<std::uint32_t> sent_seq{0};

    static constexpr std::size_t MAX_IN_FLIGHT = 64;
    OrderedMutex in_flight_mu{LockRank::StreamRecord};
    std::deque<InFlightFrame> in_flight;  // sending order

    OrderedMutex rtt_mu{LockRank::StreamRecord};
    std::vector<RttSample> rtt_samples;  // until the screen loop drains them

    std::condition_variable_any wake;  // waits hold acked_mu

    std::atomic<bool> stopped{false};
    std::atomic<bool> caps_known{false};
    std::atomic<bool> wants_video{false};
    std::atomic<bool> viewer_cursor{false};
    std::atomic<bool> refresh{false};        // one-shot: encode the current frame now
    std::atomic<bool> resync{false};         // one-shot: forget unacknowledged frames
    std::atomic<bool> cursor_resend{false};  // one-shot: send the cursor message again
    std::atomic<bool> encoder_reset{false};  // one-shot: forget the previous frame, resend the monitor list
    std::atomic<bool> recording{false};
    std::atomic<std::uint8_t> monitor_request{255};  // 255: none

    // The screen thread on this record, counted until it has let go of the
    // display server.
    const std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();
};

// The session's reference to its stream. Releasing it stops the stream and
// waits, a bounded time, for its thread to have left the display server.
class StreamHandle {
public:
    StreamHandle() = default;
    explicit StreamHandle(std::shared_ptr<StreamShared> s) : shared_(std::move(s)) {}
    StreamHandle(StreamHandle&& o) noexcept = default;
    StreamHandle& operator=(StreamHandle&& o) noexcept {
        if (this != &o) {
            release();
            shared_ = std::move(o.shared_);
        }
        return *this;
    }
    StreamHandle(const StreamHandle&) = delete;
    StreamHandle& operator=(const StreamHandle&) = delete;
    ~StreamHandle() { release(); }

    StreamShared* get() const { return shared_.get(); }
    StreamShared* operator->() const { return shared_.get(); }
    StreamShared& operator*() const { return *shared_; }
    const std::shared_ptr<StreamShared>& shared() const { return shared_; }
    explicit operator bool() const { return shared_ != nullptr; }

    // Marks the stream stopped, wakes it, waits for its thread and lets go.
    void release();

private:
    std::shared_ptr<StreamShared> shared_;
};

namespace stream {

// Wakes the screen thread after one-shot flags were set.
void signal(StreamShared& s);

std::optional<DisplayRect> selected_display(StreamShared& s);

// The session record's capability byte: the ViewerCaps bits every technician
// shares, and this bit once some technician's are known.
inline constexpr std::uint8_t kCapsKnown = 0x80;

// A new record for the first technician: capability byte bit 7 says whether
// the viewers' capabilities are known, bits 0 and 1 what they are.
std::shared_ptr<StreamShared> new_shared(std::uint8_t capability_byte);

// Thread body of one host session's screen stream.
void screen_thread(std::shared_ptr<ws7::WsConnection> conn, std::shared_ptr<StreamShared> shared,
                   EventSender events);

// The loop itself; returns when the stream is stopped (nothing) or when a
// send or the encoder fails (the error text).
Status run_host_stream(ws7::WsConnection& conn, StreamShared& shared, const EventSender& events, ScreenSource& source);

// Whether the local pointer is painted into the frame: it is inside the
// display and some viewer cannot show it, a viewer records, or the
// technician did not just put it there.
bool should_paint_pointer(const std::optional<PointerPosition>& pointer, const DisplayRect& rect, bool viewer_cursor,
                          bool recording, const std::optional<input::RemotePointerSample>& remote);

// The byte budget that paces frames.
struct Pacing {
    double budget = 400'000;
    std::chrono::steady_clock::time_point previous_send{};
};
inline constexpr double RELAY_BUDGET_CAP = 400'000;
inline constexpr double LINK_BUDGET_CAP = 4'000'000;

// Bytes per second: fixed on a direct link, from the tuner's bit rate on the relay.
double pacing_rate(bool direct, double bitrate);
// After a send of `length` bytes at `ts` in a pass that began at `tr`: the
// budget refills at `rate` up to `cap`, and the next capture waits for the
// frame interval and for a budget that went negative to fill up again.
std::chrono::steady_clock::time_point pace(Pacing& p, double rate, double cap, std::chrono::steady_clock::time_point tr,
                                           std::chrono::steady_clock::duration interval,
                                           std::chrono::steady_clock::time_point ts, std::size_t length);

// How long the end of a session waits for its screen thread.
inline constexpr auto THREAD_STOP_WAIT = std::chrono::seconds(3);

// Starts screen_thread detached, counted in the record's `threads` until it ends.
void start(std::shared_ptr<ws7::WsConnection> conn, std::shared_ptr<StreamShared> shared, EventSender events);

// ---- frame acknowledgement ----

// The viewer has shown frame `seq`: retires it and every older frame in
// flight, hands its round trip to the tuner and opens the send window.
void on_frame_ack(StreamShared& s, std::uint32_t seq, const AckStats& stats);

// ---- send window ----

inline constexpr std::uint64_t MAX_QUEUED_BYTES = 262'144;
inline constexpr auto ACK_DEADLINE = std::chrono::seconds(2);
inline constexpr auto QUEUE_POLL = std::chrono::milliseconds(10);

// A frame went out at `at`; the oldest of 64 in flight is dropped.
void note_sent(StreamShared& s, std::uint32_t seq, std::chrono::steady_clock::time_point at);
// The round-trip samples since the last call, oldest first.
std::vector<RttSample> take_rtt_samples(StreamShared& s);

// Waits until fewer than `window` frames are unacknowledged and at most
// 256 KiB are queued. With nothing queued and no acknowledgement for
// `ack_deadline`, the frames in flight are given up. Returns the time waited.
std::chrono::steady_clock::duration wait_send_window(StreamShared& s, ws7::WsConnection& conn, std::uint32_t last_sent,
                                                     std::uint32_t window);
std::chrono::steady_clock::duration wait_send_window(StreamShared& s, const std::function<std::uint64_t()>& queued,
                                                     std::uint32_t last_sent, std::uint32_t window,
                                                     std::chrono::steady_clock::duration ack_deadline = ACK_DEADLINE);

}  // namespace stream
