/*
 * Adapts a stream's frame-interval level (0 to 4, 33 to 100 ms), half-resolution flag, send window
 * and bit rate from round-trip samples, frame sizes and the viewer's decode-and-present time.
 * on_rtt_sample and on_frame_sent accumulate into TuneState between ticks. tick runs at most once
 * a second: it drains the per-tick counters, then runs view-size following, slow-viewer back-off,
 * link_control and ease, in that order. set_link resets the link-dependent fields whenever the
 * link kind changes. Every instant comes from the caller, so the same inputs always produce the
 * same state.
 */
#include "tune.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

using namespace std::chrono_literals;
using time_point = TuneState::time_point;
using duration = TuneState::duration;

// Highest index into the interval table in tune::interval.
constexpr int kMaxLevel = 4;
constexpr std::uint32_t kMinWindow = 2;
constexpr std::uint32_t kMaxWindow = 8;

// Fields in LinkProfile order: start level, minimum level, then start, lowest and highest bit
// rate. A relay starts at level 2 (50 ms) and 3 Mbit/s, a direct link at level 0 (33 ms) and 10
// Mbit/s.
constexpr LinkProfile kRelay{2, 1, 3'000'000, 1'000'000, 8'000'000};
constexpr LinkProfile kDirect{0, 0, 10'000'000, 2'000'000, 20'000'000};

// Moving average with weight 1/8, seeded by the first value; an average of 40 fed 80 becomes 45.
void feed(std::optional<double>& avg, double x) {
    avg = avg ? *avg + (x - *avg) / 8 : x;
}

double ms_of(duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double interval_ms(int level) {
    return static_cast<double>(tune::interval(level).count());
}

// The smaller of the two window minimums; kNoRtt while unknown.
double min_rtt(const TuneState& st) {
    return std::min(st.prev_min_rtt_ms, st.cur_min_rtt_ms);
}

bool min_rtt_known(const TuneState& st) {
    return min_rtt(st) != TuneState::kNoRtt;
}

void raise_level(TuneState& st) {
    if (st.level < kMaxLevel) ++st.level;
}

// One step back for a viewer that cannot keep up; true when something changed.
bool back_off_step(TuneState& st) {
    // Very narrow captures and levels 0 and 1 only ever step to a slower level. Otherwise half
    // resolution is taken first, then slower levels. At level 4 with half resolution already on,
    // nothing changes and the result is false.
    const int before = st.level;
    if (st.capture_width <= 255) {
        raise_level(st);
    } else if (st.level <= 1) {
        raise_level(st);
    } else if (st.capture_height <= 255 || st.half_res) {
        raise_level(st);
    } else {
        st.half_res = true;
        return true;
    }
    return st.level != before;
}

// The half-resolution flag follows the size at which the viewer shows the picture.
void follow_view_size(TuneState& st, time_point now) {
    const double cw = st.capture_width, ch = st.capture_height;
    const double vw = st.view_width, vh = st.view_height;
    // small means the view is at most half the capture on both sides; between, up to 55%, is a
    // dead band that leaves the flag alone. For a 1920x1080 capture, 900x500 is small and 1000x580
    // is between.
    const bool small = cw != 0 && vw != 0 && vw <= cw / 2 && vh <= ch / 2;
    const bool between = !small && vw != 0 && vw <= 0.55 * cw && vh <= 0.55 * ch;
    if (small) {
        if (!st.view_small_since) st.view_small_since = now;
        // Half resolution turns on only after the view has stayed small for 2 s; just_enabled
        // marks it as undoable here.
        if (!st.half_res && now - *st.view_small_since >= 2s) {
            st.half_res = true;
            st.just_enabled = true;
            st.last_level_change = now;
        }
        return;
    }
    st.view_small_since.reset();
    if (between) return;
    if (st.just_enabled) {
        // Only undo what the small view switched on; a back-off is eased elsewhere.
        st.just_enabled = false;
        const double iv = interval_ms(st.level);
        // Turned back off only when no statistics have arrived yet, or when three times the viewer
        // time is under 80% of the interval. At 50 ms that needs a viewer time under about 13.3
        // ms.
        if (st.half_res && (!st.stats_seen || st.viewer_ms.value_or(0) * 3 < 0.8 * iv)) {
            st.half_res = false;
            st.last_level_change = now;
        }
    }
}

// Probe, growth, congestion and bit-rate steps of one tick.
void link_control(TuneState& st, time_point now, double elapsed_s, double bytes, bool slowish,
                  bool blocked_long, bool blocked_at_all, bool samples_arrived) {
    const LinkProfile p = tune::profile(st.direct);
    const double iv = interval_ms(st.level);
    // tick calls this only when a smoothed round trip and a minimum are known.
    const double s = *st.smoothed_rtt_ms;
    const double m = min_rtt(st);

    // During a window probe, after 2 s a rise of more than max(half the interval, 15 ms) over the
    // baseline undoes the grown window, cuts the rate by 20% and holds growth for 5 s. With no
    // rise by 4 s, the probe simply ends.
    if (st.probe_started) {
        const duration ran = now - *st.probe_started;
        if (ran < 2s) return;
        if (s > st.probe_baseline_ms + std::max(0.5 * iv, 15.0)) {
            st.probe_started.reset();
            // Taking max with 3 before subtracting keeps the window at kMinWindow or above.
            st.window = std::max(st.window, kMinWindow + 1) - 1;
            st.bitrate = std::max(st.bitrate * 0.8, p.lowest_bitrate);
            st.growth_hold_until = now + 5s;
            st.congestion_count = 0;
            return;
        }
        if (ran < 4s) return;
        st.probe_started.reset();
    }

    // d is delay above the minimum, and margin is half the minimum or 40 ms, whichever is larger.
    // With a minimum of 100 and a smoothed value of 160, d is 60 and margin is 50, which counts as
    // congested.
    const double d = s - m;
    const double margin = std::max(0.5 * m, 40.0);

    // Blocked in the window with neither a slow viewer nor extra delay, the window is the limit:
    // grow it by one frame and start a probe.
    if (!slowish && blocked_at_all && d <= margin) {
        if (st.window < kMaxWindow) {
            ++st.window;
            st.probe_baseline_ms = s;
            st.probe_started = now;
        }
        st.congestion_count = 0;
        return;
    }

    // Two congested ticks in a row reset the window and cut the rate by 20%. At the lowest rate
    // they step to a slower level instead, and congestion_levels records it so ease can give it
    // back.
    if ((samples_arrived && d > margin) || blocked_long) {
        if (++st.congestion_count >= 2) {
            st.congestion_count = 0;
            st.window = kMinWindow;
            st.growth_hold_until = now + 5s;
            if (st.bitrate <= p.lowest_bitrate) {
                if (st.level < kMaxLevel) {
                    ++st.level;
                    ++st.congestion_levels;
                    st.last_level_change = now;
                }
            } else {
                st.bitrate = std::max(st.bitrate * 0.8, p.lowest_bitrate);
            }
        }
        return;
    }

    st.congestion_count = 0;
    if (now < st.growth_hold_until) return;
    // The window is capped at the frames that fit in one round trip, plus one. A 120 ms round trip
    // at 50 ms gives ceil(2.4)+1 = 4. This step only shrinks the window; growth comes from probes.
    const double fit = std::max(std::ceil(s / iv) + 1, static_cast<double>(kMinWindow));
    st.window = static_cast<std::uint32_t>(std::min({static_cast<double>(st.window), fit,
                                                     static_cast<double>(kMaxWindow)}));
    if (blocked_at_all || d >= 20) return;
    const double t = bytes * 8 / elapsed_s;
    // busy means throughput reached 70% of the rate. Below the start rate the rate climbs 10%
    // toward it regardless; above, it climbs only while busy, up to the highest rate, and at most
    // once every 2 s.
    const bool busy = t >= 0.7 * st.bitrate;
    if ((st.bitrate < p.start_bitrate || busy) && now - st.last_raise >= 2s) {
        st.bitrate = std::min(st.bitrate * 1.1, busy ? p.highest_bitrate : p.start_bitrate);
        st.last_raise = now;
    }
}

// Gives back one level or the half resolution once things have been calm.
void ease(TuneState& st, time_point now) {
    // Nothing is given back within 10 s of a level change or back-off, during a growth hold, or
    // while congestion is being counted.
    if (now - st.last_level_change < 10s || now - st.last_backoff < 10s || now < st.growth_hold_until ||
        st.congestion_count != 0) {
        return;
    }
    const int floor = tune::min_level(st, now);
    const double vt = st.viewer_ms.value_or(0);
    const double iv = interval_ms(st.level);
    const double iv_below = interval_ms(st.level - 1);

    // Congestion-added levels are returned one per call while the viewer fits the faster interval
    // with 20% to spare. Otherwise they are forgotten, and the steps below judge by viewer time
    // alone.
    if (st.congestion_levels > 0 && st.level > floor) {
        if (!st.stats_seen || vt < 0.8 * iv_below) {
            --st.level;
            --st.congestion_levels;
            st.last_level_change = now;
            return;
        }
        st.congestion_levels = 0;
    }
    // At level 4 (100 ms), a viewer time of 30 ms is under 33, half of 66, so the level steps to
    // 3.
    if (st.level >= 3 && vt < 0.5 * iv_below) {
        --st.level;
        st.last_level_change = now;
        return;
    }
    if (st.half_res && !st.just_enabled) {
        // Half resolution from a back-off is dropped after 30 s below level 3, without statistics,
        // or when three times the viewer time is under half the interval. No level step happens on
        // that call.
        if ((st.level < 3 && now - st.last_backoff >= 30s) || !st.stats_seen || vt * 3 < 0.5 * iv) {
            st.half_res = false;
            st.last_level_change = now;
        }
        return;
    }
    // Levels 1 and 2 step down only at full resolution and above the floor.
    if (!st.half_res && (st.level == 1 || st.level == 2) && st.level > floor && vt < 0.5 * iv_below) {
        --st.level;
        st.last_level_change = now;
    }
}

}  // namespace

// last_backoff starts 10 s back, so the 10 s back-off windows in ease and set_link have already
// passed at the start.
TuneState::TuneState(time_point now)
    : started_at(now),
      last_backoff(now - 10s),
      last_level_change(now),
      min_window_start(now),
      rtt_holdoff_until(now),
      growth_hold_until(now),
      last_raise(now),
      last_tick(now) {}

namespace tune {

LinkProfile profile(bool direct) { return direct ? kDirect : kRelay; }

TuneState make_state(time_point now) { return TuneState(now); }

std::chrono::milliseconds interval(int level) {
    // Milliseconds per level; a higher level means a longer interval.
    static constexpr int kMs[] = {33, 40, 50, 66, 100};
    return std::chrono::milliseconds(kMs[std::clamp(level, 0, kMaxLevel)]);
}

std::chrono::milliseconds interval(const TuneState& st) { return interval(st.level); }

int min_level(const TuneState& st, time_point now) {
    // A viewer that sent no statistics within 2 s of the start keeps the level at 2 or slower.
    if (!st.stats_seen && now - st.started_at >= 2s) return 2;
    return profile(st.direct).min_level;
}

void on_rtt_sample(TuneState& st, const RttSample& sample, time_point now) {
    double rtt = ms_of(sample.rtt);
    // Statistics update viewer time and view size even during a hold-off, and the decode time is
    // taken out of the round trip.
    if (sample.stats.present) {
        st.stats_seen = true;
        feed(st.viewer_ms, static_cast<double>(sample.stats.decode_ms) + sample.stats.present_ms);
        st.view_width = sample.stats.view_width;
        st.view_height = sample.stats.view_height;
        ++st.stats_this_tick;
        rtt = std::max(rtt - sample.stats.decode_ms, 0.0);
    }
    // Round trips inside a hold-off set by key frames or bursts are not counted.
    if (now < st.rtt_holdoff_until) return;

    // After a gap the old average says nothing about the link now.
    if (st.last_sample && now - *st.last_sample > 1s) st.smoothed_rtt_ms.reset();
    st.last_sample = now;
    ++st.samples_this_tick;
    feed(st.smoothed_rtt_ms, rtt);

    // The minimum spans two 5 s windows, so min_rtt covers the last 5 to 10 s and an old low value
    // expires.
    if (now - st.min_window_start >= 5s) {
        st.prev_min_rtt_ms = st.cur_min_rtt_ms;
        st.min_window_start = now;
        st.cur_min_rtt_ms = TuneState::kNoRtt;
    }
    st.cur_min_rtt_ms = std::min(st.cur_min_rtt_ms, rtt);
}

void on_frame_sent(TuneState& st, std::size_t length, bool key_frame, time_point now) {
    const double s = static_cast<double>(length);
    // Key frames add their full size to the byte count but stay out of the size average, and they
    // stop round-trip counting for 1 s.
    if (key_frame) {
        st.bytes_this_tick += s;
        st.rtt_holdoff_until = std::max(st.rtt_holdoff_until, now + 1s);
        return;
    }
    const bool had_average = st.frame_size_avg.has_value();
    const double w = std::max(st.frame_size_avg.value_or(0), 10'000.0);
    const double limit = had_average ? 4 * w : 40'000.0;
    feed(st.frame_size_avg, std::min(s, limit));
    // A frame over four times the average is a burst: only 4w is counted, and round trips are held
    // off for its excess at the current rate plus the minimum, capped at 1 s. With w 10 000, a 60
    // 000-byte frame at 3 Mbit/s and a 50 ms minimum, that is about 0.183 s.
    const bool burst = had_average && s > 4 * w;
    st.bytes_this_tick += burst ? 4 * w : s;
    if (burst) {
        // Round trips measured behind a burst show the burst, not the link.
        const double m = min_rtt_known(st) ? min_rtt(st) : 0;
        const double secs = std::min(1.0, (s - w) * 8 / std::max(st.bitrate, 1.0) + m / 1000);
        const auto hold = std::chrono::duration_cast<duration>(std::chrono::duration<double>(secs));
        st.rtt_holdoff_until = std::max(st.rtt_holdoff_until, now + hold);
    }
}

void set_link(TuneState& st, bool direct, time_point now) {
    if (direct == st.direct) return;
    st.direct = direct;
    const LinkProfile p = profile(direct);
    // A back-off within the last 10 s keeps the slower of the current and start levels; otherwise
    // the profile's start level applies. The floor wins over either.
    st.level = now - st.last_backoff < 10s ? std::max(st.level, p.start_level) : p.start_level;
    st.level = std::max(st.level, min_level(st, now));

    st.bitrate = p.start_bitrate;
    st.window = kMinWindow;
    st.congestion_count = 0;
    st.congestion_levels = 0;
    st.probe_started.reset();
    st.last_sample.reset();
    st.smoothed_rtt_ms.reset();
    st.prev_min_rtt_ms = TuneState::kNoRtt;
    st.cur_min_rtt_ms = TuneState::kNoRtt;
    st.min_window_start = now;
    st.rtt_holdoff_until = now + 1s;
    st.growth_hold_until = now;
    st.last_level_change = now;
}

void tick(TuneState& st, time_point now) {
    // Acting ticks are at least 1 s apart, so elapsed_s is at least 1 and the throughput division
    // is defined.
    if (now - st.last_tick < 1s) return;
    const double elapsed_s = std::chrono::duration<double>(now - st.last_tick).count();
    st.last_tick = now;
    const duration blocked = std::exchange(st.blocked, duration::zero());
    const std::uint32_t samples = std::exchange(st.samples_this_tick, 0);
    const std::uint32_t stats = std::exchange(st.stats_this_tick, 0);
    const double bytes = std::exchange(st.bytes_this_tick, 0.0);

    // The floor can rise to 2 when statistics never arrived within the first 2 s.
    if (const int floor = min_level(st, now); st.level < floor) {
        st.level = floor;
        st.last_level_change = now;
    }

    follow_view_size(st, now);

    // Three ticks in a row with new statistics and a viewer time above 80% of the interval cause
    // one back-off step. A tick with no new statistics leaves the count as it is.
    if (stats > 0 && st.stats_seen) {
        if (st.viewer_ms.value_or(0) > 0.8 * interval_ms(st.level)) {
            ++st.slow_count;
        } else {
            st.slow_count = 0;
        }
        if (st.slow_count >= 3) {
            st.slow_count = 0;
            st.last_backoff = now;
            if (back_off_step(st)) {
                st.congestion_levels = 0;
                st.last_level_change = now;
            }
        }
    }

    const double iv = interval_ms(st.level);
    const bool slowish = st.stats_seen && st.viewer_ms.value_or(0) > 0.6 * iv;
    // Long blocking counts as congestion only when the viewer is not slowish, so a slow viewer's
    // backlog is not read as a full link.
    const bool blocked_long = blocked > 250ms && !slowish;
    const bool blocked_at_all = blocked > std::chrono::nanoseconds(83'333'333);

    // Link control needs fresh samples or a long block, plus a known minimum and a smoothed round
    // trip; ease runs on every acting tick.
    if ((samples > 0 || blocked_long) && min_rtt_known(st) && st.smoothed_rtt_ms) {
        link_control(st, now, elapsed_s, bytes, slowish, blocked_long, blocked_at_all, samples > 0);
    }
    ease(st, now);
}

}  // namespace tune
