/*
 * Throttles repeated log lines by kind. The first line of each kind is written at once; later ones
 * within the interval are only counted. The count is written as one line by add, flush_due or
 * flush_all once that kind's last written line is an interval old. Kinds sit in a small vector
 * searched linearly, and next_due tells the caller when flush_due next has work.
 */
#include "log_repeats.h"

#include <algorithm>

#include <fmt/format.h>

#include "log.h"

namespace conn_log {

RepeatedLines::RepeatedLines(std::shared_ptr<Clock> clock, Writer write, Clock::duration every)
    : clock_(std::move(clock)), write_(std::move(write)), every_(every) {
    if (!write_) write_ = [](std::string_view line) { append_connection_log(line); };
}

void RepeatedLines::add(std::string_view kind, std::string_view line) {
    const auto now = clock_->now();
    auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.kind == kind; });
    if (it == kinds_.end()) {
        kinds_.push_back(Kind{std::string(kind), now, 0});
        write_(line);
        return;
    }
    // With nothing counted and the interval passed, the line itself is written instead of a count.
    // If every were 60 s, lines at 0, 10 and 30 write the first and count two, and flush_due at 60
    // writes "mais 2 vezes".
    if (it->counted == 0 && now - it->last >= every_) {
        it->last = now;
        write_(line);
        return;
    }
    ++it->counted;
    if (now - it->last >= every_) write_count(*it, now);
}

void RepeatedLines::write_count(Kind& k, Clock::time_point now) {
    write_(fmt::format("{}: mais {} {} no último minuto", k.kind, k.counted, k.counted == 1 ? "vez" : "vezes"));
    k.counted = 0;
    k.last = now;
}

void RepeatedLines::flush_due() {
    const auto now = clock_->now();
    for (Kind& k : kinds_)
        if (k.counted > 0 && now - k.last >= every_) write_count(k, now);
}

void RepeatedLines::flush_all() {
    const auto now = clock_->now();
    for (Kind& k : kinds_)
        if (k.counted > 0) write_count(k, now);
}

std::optional<Clock::time_point> RepeatedLines::next_due() const {
    std::optional<Clock::time_point> due;
    for (const Kind& k : kinds_)
        if (k.counted > 0 && (!due || k.last + every_ < *due)) due = k.last + every_;
    return due;
}

}  // namespace conn_log
