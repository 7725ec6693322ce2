#pragma once
// The host stream's controller: frame-interval level, send window and bit rate,
// adapted to the link and to how fast the viewer keeps up. Plain arithmetic on
// one record owned by the screen thread; the caller passes every instant in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "stream.h"

// Constants of one link kind.
struct LinkProfile {
    int start_level;
    int min_level;
    double start_bitrate;    // bit/s
    double lowest_bitrate;   // bit/s
    double highest_bitrate;  // bit/s
};

struct TuneState {
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;
    static constexpr double kNoRtt = std::numeric_limits<double>::max();  // minimum not known

    explicit TuneState(time_point now);

    // Moving averages (weight 1/8).
    std::optional<double> viewer_ms;        // decode + present time from the statistics
    std::optional<double> smoothed_rtt_ms;  // round trip minus the viewer's decode time
    std::optional<double> frame_size_avg;   // clamped sizes of non-key frames, bytes

    time_point started_at;
    time_point last_backoff;       // last time a slow viewer made us back off
    time_point last_level_change;  // level or half resolution
    time_point min_window_start;   // start of the current 5 s minimum-RTT window
    time_point rtt_holdoff_until;  // samples before this do not count
    time_point growth_hold_until;  // no window shrink, bit-rate raise or level decrease before this
    time_point last_raise;         // last bit-rate raise
    duration blocked{};            // blocked in the send window since the last tick; the loop adds
    time_point last_tick;          // last tick that acted
    std::optional<time_point> view_small_since;
    std::optional<time_point> last_sample;  // last counted round-trip sample
    double probe_baseline_ms = 0;           // smoothed RTT when the window last grew
    std::optional<time_point> probe_started;

    int level = 2;  // 0..4
    bool half_res = false;
    double bitrate = 3'000'000;  // bit/s
    std::uint32_t capture_width = 0;  // points; the loop writes them every pass
    std::uint32_t capture_height = 0;
    std::uint32_t view_width = 0;  // device pixels from the last statistics; 0: actual size
    std::uint32_t view_height = 0;
    double prev_min_rtt_ms = kNoRtt;
    double cur_min_rtt_ms = kNoRtt;
    double bytes_this_tick = 0;
    std::uint32_t window = 2;  // 2..8 frames unacknowledged
    std::uint32_t slow_count = 0;
    std::uint32_t congestion_count = 0;
    std::uint32_t congestion_levels = 0;  // levels added by congestion at the lowest bit rate
    std::uint32_t samples_this_tick = 0;
    std::uint32_t stats_this_tick = 0;
    bool direct = false;        // direct link at the last link check
    bool just_enabled = false;  // half resolution came from a small view
    bool stats_seen = false;    // an acknowledgement with statistics has arrived
};

namespace tune {

using ::LinkProfile;
using ::TuneState;
using time_point = std::chrono::steady_clock::time_point;

LinkProfile profile(bool direct);

// A fresh record for a stream starting at `now`.
TuneState make_state(time_point now);

// Frame interval of level 0..4 (out-of-range levels are clamped).
std::chrono::milliseconds interval(int level);
std::chrono::milliseconds interval(const TuneState& st);

int min_level(const TuneState& st, time_point now);

// One acknowledgement sample, oldest first.
void on_rtt_sample(TuneState& st, const RttSample& sample, time_point now);
// One frame message of `length` bytes sent at `now`.
void on_frame_sent(TuneState& st, std::size_t length, bool key_frame, time_point now);
// Acts only when `direct` differs from the last link check.
void set_link(TuneState& st, bool direct, time_point now);
// Acts at most once a second.
void tick(TuneState& st, time_point now);

}  // namespace tune
