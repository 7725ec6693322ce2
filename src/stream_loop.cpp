// The host's screen loop: waits for the send window, follows the tuner,
// keeps a capture of the chosen display running, paints the pointer where the
// viewer needs it, encodes what changed and paces itself by a byte budget.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "channels.h"
#include "codec_encode.h"
#include "cursor_msg.h"
#include "msgs.h"
#include "net/ws7.h"
#include "p2p_link.h"
#include "remote_pointer.h"
#include "screen_source.h"
#include "stream.h"
#include "tune.h"

namespace stream {

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto CAPS_WAIT = 600ms;
constexpr auto CAPS_POLL = 10ms;
constexpr auto IDLE_PAUSE = 500ms;  // no display, or a failed pass
constexpr auto DISPLAY_REFRESH = 2s;
constexpr auto CAPTURE_RETRY = 3s;
constexpr auto FIRST_FRAME_WAIT = 1500ms;
constexpr auto FIRST_FRAME_POLL = 50ms;
constexpr auto FRAME_WAIT = 100ms;
constexpr auto POINTER_POLL = 30ms;
// A capture that reports the pointer's motions can miss one (a warp over a
// window that watches motion itself): read it again this often all the same.
constexpr auto POINTER_REFRESH = 500ms;
constexpr auto MIN_IDLE_GAP = 16ms;
constexpr std::size_t HEADERS = 64;  // room for the relay's slot envelope and framing

constexpr const char* VIDEO_FALLBACK = "H.264 ainda não existe neste computador. Usando JPEG.";

bool is_video_key_frame(ByteView m) {
    return m.size() >= 10 && msgs::is_kind(m, PeerMessageKind::VideoFrame) && (m[9] & 1) != 0;
}

class HostStream {
public:
    HostStream(ws7::WsConnection& conn, StreamShared& s, const EventSender& events, ScreenSource& source)
        : conn_(conn), s_(s), events_(events), source_(source), tune_(clock::now()) {
        encoder_.quality = 0.7f;
        const auto now = clock::now();
        next_capture_ = next_displays_ = retry_at_ = pacing_.previous_send = now;
    }

    Status run();

private:
    enum class Pass { Next, Stop };

    // Sleeps until `until` unless the stream is stopped first.
    bool sleep_until(clock::time_point until) {
        std::unique_lock lk(s_.acked_mu);
        return !s_.wake.wait_until(lk, until, [&] { return s_.stopped.load(); });
    }
    bool sleep_for(clock::duration d) { return sleep_until(clock::now() + d); }

    bool wait_caps();
    Result<Pass> pass();
    // The steps of one pass, in order.
    bool wait_and_tune();
    std::optional<std::size_t> choose_display();
    Status follow_display(std::size_t index, const DisplayRect& chosen);
    bool read_viewer_wishes();
    bool must_encode(bool video);
    bool take_refresh();
    void ask_key_frame_if_unanswered();
    bool place_sprite(const std::optional<PointerPosition>& p, const DisplayRect& chosen);
    Result<std::vector<Bytes>> encode_changes(const Bytes& frame);
    void fall_back_from_video(const Bytes& frame);
    Status send_cursor_if_due(const std::optional<PointerPosition>& p);
    Pass schedule_next_look(clock::time_point taken, bool capture_current, clock::duration elapsed);
    Result<Pass> send_frame(const std::vector<Bytes>& messages, clock::time_point taken);
    Status send(ByteView message) { return ws7::send_binary(conn_, message); }
    void notice(const std::string& text) { net::post_event(events_, UiEvent::Notice{fmt::format("Tela: {}", text)}); }
    // A pass that could not get a frame: one notice per run of failures.
    Pass failed(const std::string& text);
    std::optional<std::string> ensure_capture(const DisplayRect& chosen);
    std::optional<std::string> take_frame(capture::FrameLoan& loan);
    void mark_sprite(const PointerPosition& p, const DisplayRect& rect);
    bool paint_rule(const std::optional<PointerPosition>& p, const DisplayRect& rect) const;
    std::optional<PointerPosition> pointer(std::uint64_t moves);
    bool frame_wait(const DisplayRect& rect);

    ws7::WsConnection& conn_;
    StreamShared& s_;
    const EventSender& events_;
    ScreenSource& source_;

    EncoderState encoder_;
    TuneState tune_;
    std::unique_ptr<ScreenCapture> capture_;
    std::optional<DisplayRect> capture_rect_;
    std::uint64_t last_counter_ = 0;
    clock::time_point retry_at_;

    // The frame taken last is the slot's own (borrowed while it is encoded):
    // its size, and the tiles where it may differ from the one last encoded.
    std::uint64_t width_ = 0, height_ = 0;
    TileMask pending_;
    Bytes raw_copy_;  // video attempt only

    std::vector<DisplayRect> displays_;
    clock::time_point next_displays_;
    std::optional<Bytes> last_list_;

    std::optional<PointerPosition> pointer_;  // sample at the last encode
    // The pointer as last read, and the capture's count of motions then
    // (none: read it at the next look).
    std::optional<PointerPosition> pointer_now_;
    std::optional<std::uint64_t> moves_read_;
    clock::time_point read_at_{};
    std::uint64_t moves_ = 0;  // the count when the frame was taken
    bool painted_ = false;
    PointerPosition painted_at_{};
    bool cursor_must_send_ = true;

    bool force_ = true;
    bool video_fallback_ = false;
    bool notice_streak_ = false;
    bool viewer_cursor_ = false;
    bool recording_ = false;

    std::uint32_t seq_ = 0;
    clock::time_point next_capture_;
    Pacing pacing_;
    std::uint32_t since_key_ = 0;
};

bool HostStream::wait_caps() {
    const auto until = clock::now() + CAPS_WAIT;
    while (!s_.caps_known && !s_.stopped && clock::now() < until) std::this_thread::sleep_for(CAPS_POLL);
    return !s_.stopped;
}

HostStream::Pass HostStream::failed(const std::string& text) {
    if (!notice_streak_) notice(text);
    notice_streak_ = true;
    return sleep_for(IDLE_PAUSE) ? Pass::Next : Pass::Stop;
}

bool HostStream::paint_rule(const std::optional<PointerPosition>& p, const DisplayRect& rect) const {
    return should_paint_pointer(p, rect, viewer_cursor_, recording_, input::remote_pointer());
}

// The pointer: read from the display server, or, from a capture that counts
// its motions, as read last while it has not moved since.
std::optional<PointerPosition> HostStream::pointer(std::uint64_t moves) {
    if (capture_ && capture_->reports_pointer_moves() && moves_read_ == moves &&
        clock::now() - read_at_ < POINTER_REFRESH) {
        return pointer_now_;
    }
    moves_read_ = moves;
    read_at_ = clock::now();
    pointer_now_ = source_.pointer();
    return pointer_now_;
}

// True when there is something to encode: a new frame, an error to report,
// or a pointer move or a change of the painting rule (recording, the
// viewers' cursor, the technician's pointer ageing or going) that changes
// what the picture must show.
bool HostStream::frame_wait(const DisplayRect& rect) {
    capture_->want_frame();
    const auto& slot = capture_->slot();
    const bool told = capture_->reports_pointer_moves();
    const auto deadline = clock::now() + FRAME_WAIT;
    const auto arrived = [&] { return slot->counter != last_counter_ || slot->error.has_value(); };
    for (;;) {
        std::uint64_t moves = 0;
        {
            std::lock_guard lk(slot->lock);
            if (arrived()) return true;
            moves = slot->pointer_moves;
        }
        viewer_cursor_ = s_.viewer_cursor;
        recording_ = s_.recording;
        // A round trip to the display server: never under the slot's lock,
        // which the capture thread needs to store its next frame.
        const auto p = pointer(moves);
        const bool paint = paint_rule(p, rect);
        if (!paint && painted_) return true;  // take the sprite away
        if (paint && (!painted_ || painted_at_ != *p)) return true;
        const auto now = clock::now();
        if (now >= deadline) return false;
        std::unique_lock lk(slot->lock);
        if (!told) {
            if (slot->wake.wait_for(lk, std::min<clock::duration>(deadline - now, POINTER_POLL), arrived)) return true;
            continue;
        }
        // Asleep until a frame or a motion; the pointer is read at most every 30 ms all the same.
        const auto moved = [&] { return arrived() || slot->pointer_moves != moves; };
        if (!slot->wake.wait_until(lk, deadline, moved)) return false;
        if (arrived()) return true;
        if (!slot->wake.wait_until(lk, std::min(deadline, read_at_ + POINTER_POLL), arrived) && clock::now() >= deadline)
            return false;
        if (arrived()) return true;
    }
}

std::optional<std::string> HostStream::ensure_capture(const DisplayRect& chosen) {
    if (capture_rect_ != chosen) {
        capture_rect_ = chosen;
        capture_.reset();
        moves_read_.reset();
        last_counter_ = 0;
        retry_at_ = clock::now();
    }
    if (capture_) return std::nullopt;
    if (clock::now() < retry_at_) return "aguardando a permissão de Gravação de Tela";
    const auto id = source_.display_id(chosen);
    if (!id) return "monitor não encontrado";
    auto started = source_.start_capture(*id, static_cast<std::uint64_t>(std::max(chosen.width, 1)),
                                         static_cast<std::uint64_t>(std::max(chosen.height, 1)));
    if (!started) {
        retry_at_ = clock::now() + CAPTURE_RETRY;
        return started.error();
    }
    capture_ = std::move(*started);
    moves_read_.reset();
    return std::nullopt;
}

std::optional<std::string> HostStream::take_frame(capture::FrameLoan& loan) {
    auto slot = capture_->slot();
    std::unique_lock lk(slot->lock);
    const auto until = clock::now() + FIRST_FRAME_WAIT;
    while (slot->counter == 0 && !slot->error && clock::now() < until) slot->wake.wait_for(lk, FIRST_FRAME_POLL);
    if (slot->error) {
        std::string e = std::move(*slot->error);
        slot->error.reset();
        lk.unlock();
        capture_.reset();
        retry_at_ = clock::now() + CAPTURE_RETRY;
        return fmt::format("a captura de tela parou ({})", e);
    }
    if (slot->counter == 0) return "a captura de tela não mandou imagem";
    if (slot->counter != last_counter_) {
        // Only a frame taken from this slot before holds the tiles outside the mask.
        if (last_counter_ != 0 && slot->width == width_ && slot->height == height_) {
            pending_.join(slot->changed);
        } else {
            pending_ = TileMask();
        }
        slot->changed = TileMask::none(slot->width, slot->height);
        width_ = slot->width;
        height_ = slot->height;
        last_counter_ = slot->counter;
    }
    moves_ = slot->pointer_moves;
    // No copy: the pixels are encoded where they lie, and the capture stores
    // nothing into them until they are given back.
    loan = capture::FrameLoan(slot);
    return std::nullopt;
}

void HostStream::mark_sprite(const PointerPosition& p, const DisplayRect& rect) {
    const auto box = capture::cursor_box(width_, height_, rect, p.x, p.y);
    pending_.add_rect(box.x, box.y, box.width, box.height);
}

// Flow control and tuning; false once the stream is stopped.
bool HostStream::wait_and_tune() {
    const auto t0 = clock::now();
    const auto waited = wait_send_window(s_, conn_, seq_, tune_.window);
    if (s_.stopped) return false;
    const auto wait_end = t0 + waited;
    const auto from = std::max(t0, next_capture_);
    if (wait_end > from) tune_.blocked += wait_end - from;
    for (const auto& sample : take_rtt_samples(s_)) tune::on_rtt_sample(tune_, sample, wait_end);
    tune::set_link(tune_, ws7::direct_link_up(conn_), clock::now());
    tune::tick(tune_, clock::now());
    return true;
}

// The display asked for, else the main one; none when there is neither.
std::optional<std::size_t> HostStream::choose_display() {
    if (clock::now() >= next_displays_) {
        displays_ = source_.display_rects();
        next_displays_ = clock::now() + DISPLAY_REFRESH;
    }
    if (const auto req = s_.monitor_request.load(); req < displays_.size()) return req;
    for (std::size_t i = 0; i < displays_.size(); ++i) {
        if (displays_[i].main) return i;
    }
    return std::nullopt;
}

// The monitor list when it changed, and a fresh start on another display.
Status HostStream::follow_display(std::size_t index, const DisplayRect& chosen) {
    if (s_.encoder_reset.exchange(false)) {
        last_list_.reset();
        codec::reset(encoder_);
        force_ = true;
    }
    Bytes list = msgs::encode_monitor_list(static_cast<std::uint8_t>(index), displays_);
    if (list != last_list_) {
        if (auto st = send(list); !st) return fail(st.error());
        last_list_ = std::move(list);
    }
    {
        std::lock_guard lk(s_.display_mu);
        if (s_.display != chosen) {
            s_.display = chosen;
            s_.refresh = true;
            raw_copy_.clear();
            force_ = true;
        }
    }
    tune_.capture_width = static_cast<std::uint32_t>(std::max(chosen.width, 0));
    tune_.capture_height = static_cast<std::uint32_t>(std::max(chosen.height, 0));
    return {};
}

// What the viewers want shown; true for video.
bool HostStream::read_viewer_wishes() {
    viewer_cursor_ = s_.viewer_cursor;
    recording_ = s_.recording;
    if (s_.cursor_resend.exchange(false)) cursor_must_send_ = true;
    return s_.wants_video && !video_fallback_;
}

// True when this frame is encoded whatever changed.
bool HostStream::must_encode(bool video) {
    if (!video) return take_refresh();
    ask_key_frame_if_unanswered();
    return force_ || s_.refresh;
}

// The JPEG path takes the one-shot refresh. A refresh must really resend:
// after a path switch the viewer may hold stale tiles that no later change
// would replace.
bool HostStream::take_refresh() {
    if (s_.refresh.exchange(false)) {
        codec::forget_previous(encoder_);
        force_ = true;
    }
    return force_;
}

// The video path leaves the refresh asked for, and asks for a key frame
// itself when, 2 s into the stream, no acknowledgement has brought
// statistics and 200 frames went out since the last key frame.
void HostStream::ask_key_frame_if_unanswered() {
    if (!tune_.stats_seen && clock::now() - tune_.started_at >= 2s && since_key_ >= 200) s_.refresh = true;
}

// Whether the pointer is painted into this frame; the tiles it leaves and
// enters are marked as changed.
bool HostStream::place_sprite(const std::optional<PointerPosition>& p, const DisplayRect& chosen) {
    const bool paint = paint_rule(p, chosen);
    // Where the sprite was and where it goes differ too, once it moves.
    if (paint != painted_ || (paint && painted_at_ != *p)) {
        if (painted_) mark_sprite(painted_at_, chosen);
        if (paint) mark_sprite(*p, chosen);
    }
    pointer_ = p;
    painted_ = paint;
    if (paint) painted_at_ = *p;
    return paint;
}

// The changed tiles as JPEG messages; none when nothing changed.
Result<std::vector<Bytes>> HostStream::encode_changes(const Bytes& frame) {
    encoder_.quality = tune_.direct ? 0.8f : 0.7f;
    const std::size_t limit = (ws7::direct_link_up(conn_) ? p2p::kMaxFrame : ws7::kMaxMessage) - HEADERS;
    auto encoded = codec::encode_changes(encoder_, seq_ + 1, width_, height_, frame, limit, pending_);
    if (!encoded) return fail(encoded.error());
    pending_ = TileMask::none(width_, height_);
    return std::move(*encoded);
}

// There is no video encoder: a new or forced frame on the video path turns
// the stream to JPEG, with a notice, and the next pass sends it whole.
void HostStream::fall_back_from_video(const Bytes& frame) {
    if (frame != raw_copy_ || force_ || s_.refresh) {
        raw_copy_ = frame;
        notice(VIDEO_FALLBACK);
        codec::reset(encoder_);
        force_ = true;
        video_fallback_ = true;
    } else {
        force_ = false;
    }
}

Status HostStream::send_cursor_if_due(const std::optional<PointerPosition>& p) {
    if (viewer_cursor_ && p && cursor_must_send_) {
        if (auto st = send(cursor_message(CursorShape{CursorShape::Standard{0}})); !st) return fail(st.error());
        cursor_must_send_ = false;
    }
    return {};
}

// Nothing to send: the next look comes after a pause that grows with what
// this one cost.
HostStream::Pass HostStream::schedule_next_look(clock::time_point taken, bool capture_current, clock::duration elapsed) {
    const auto interval = tune::interval(tune_);
    const clock::duration base = capture_current ? clock::duration(interval) / 2 : clock::duration(interval);
    next_capture_ = taken + std::max({base, clock::duration(MIN_IDLE_GAP), 2 * elapsed});
    return s_.stopped ? Pass::Stop : Pass::Next;
}

// Sends the frame's messages, then paces the next one by the byte budget.
Result<HostStream::Pass> HostStream::send_frame(const std::vector<Bytes>& messages, clock::time_point taken) {
    std::size_t total = 0;
    clock::time_point ts{};
    for (const auto& m : messages) {
        s_.sent_seq = seq_ + 1;  // the number the encoder gave this message
        if (auto st = send(m); !st) {
            if (st.error() != ws7::kTooLargeForRelay) return fail(st.error());
            // Encoded for a link that dropped: the rest of this frame goes
            // too, and a whole frame sized for the relay replaces it.
            s_.refresh = true;
            break;
        }
        since_key_ = is_video_key_frame(m) ? 0 : (since_key_ == UINT32_MAX ? since_key_ : since_key_ + 1);
        ts = clock::now();
        ++seq_;
        note_sent(s_, seq_, ts);
        tune::on_frame_sent(tune_, m.size(), is_video_key_frame(m), ts);
        total += m.size();
    }
    if (total == 0) {
        next_capture_ = clock::now();
        return s_.stopped ? Pass::Stop : Pass::Next;
    }
    const double rate = pacing_rate(tune_.direct, tune_.bitrate);
    const double cap = ws7::direct_link_up(conn_) ? LINK_BUDGET_CAP : RELAY_BUDGET_CAP;
    next_capture_ = pace(pacing_, rate, cap, taken, tune::interval(tune_), ts, total);
    force_ = false;
    return s_.stopped ? Pass::Stop : Pass::Next;
}

Result<HostStream::Pass> HostStream::pass() {
    if (!wait_and_tune()) return Pass::Stop;
    const auto index = choose_display();
    if (!index) return sleep_for(IDLE_PAUSE) ? Pass::Next : Pass::Stop;
    const DisplayRect chosen = displays_[*index];
    if (auto st = follow_display(*index, chosen); !st) return fail(st.error());

    if (clock::now() < next_capture_ && !sleep_until(next_capture_)) return Pass::Stop;
    if (s_.stopped) return Pass::Stop;
    const bool video = read_viewer_wishes();
    const bool forced = must_encode(video);
    const bool capture_current = capture_ && capture_rect_ == chosen;
    if (!forced && capture_current && !frame_wait(chosen)) return Pass::Next;

    // A frame.
    const auto taken = clock::now();
    capture::FrameLoan loan;
    auto problem = ensure_capture(chosen);
    if (!problem) problem = take_frame(loan);
    if (problem) return failed(*problem);
    notice_streak_ = false;
    Bytes& frame = loan->pixels;

    const auto p = pointer(moves_);
    const bool paint = place_sprite(p, chosen);
    // Painted into the frame itself and taken out again once it is encoded.
    capture::CursorUnder under;
    if (paint) under = capture::draw_cursor_over(frame, width_, height_, chosen, p->x, p->y);
    const auto elapsed = clock::now() - taken;
    Result<std::vector<Bytes>> messages;  // none from the video path
    if (video)
        fall_back_from_video(frame);
    else
        messages = encode_changes(frame);
    if (paint) capture::restore(frame, width_, under);
    loan.give_back();
    if (!messages) return fail(messages.error());

    if (auto st = send_cursor_if_due(p); !st) return fail(st.error());
    if (messages->empty()) return schedule_next_look(taken, capture_current, elapsed);
    return send_frame(*messages, taken);
}

Status HostStream::run() {
    if (!wait_caps()) return {};
    for (;;) {
        auto r = pass();
        if (!r) return fail(r.error());
        if (*r == Pass::Stop || s_.stopped) return {};
    }
}

}  // namespace

bool should_paint_pointer(const std::optional<PointerPosition>& pointer, const DisplayRect& rect, bool viewer_cursor,
                          bool recording, const std::optional<input::RemotePointerSample>& remote) {
    if (!pointer) return false;
    const std::int64_t x = pointer->x, y = pointer->y;
    if (x < rect.x || x > std::int64_t{rect.x} + rect.width - 1) return false;
    if (y < rect.y || y > std::int64_t{rect.y} + rect.height - 1) return false;
    if (!viewer_cursor || recording || !remote) return true;
    return !remote->recent && (std::llabs(x - remote->x) >= 3 || std::llabs(y - remote->y) >= 3);
}

double pacing_rate(bool direct, double bitrate) {
    if (direct) return 6'250'000.0;
    return std::min(std::max(bitrate * 1.5, 6'000'000.0), 12'000'000.0) / 8.0;
}

clock::time_point pace(Pacing& p, double rate, double cap, clock::time_point tr, clock::duration interval,
                       clock::time_point ts, std::size_t length) {
    auto next = tr + interval;
    const double elapsed = std::chrono::duration<double>(ts - p.previous_send).count();
    p.budget = std::min(p.budget + rate * std::max(elapsed, 0.0), cap) - static_cast<double>(length);
    if (p.budget < 0) {
        const auto delay = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(-p.budget / rate));
        next = std::max(next, ts + delay);
    }
    p.previous_send = ts;
    return next;
}

Status run_host_stream(ws7::WsConnection& conn, StreamShared& shared, const EventSender& events, ScreenSource& source) {
    HostStream loop(conn, shared, events, source);
    return loop.run();
}

}  // namespace stream
