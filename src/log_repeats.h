#pragma once
// Connection-log lines about messages this computer ignored. A relay can send
// such messages as fast as it likes, and a line for each would push the lines
// of real sessions out of the log's rotation: the first line of a kind is
// written at once, more of that kind are counted, and the count is written as
// one line once the kind's last line is an interval old.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "timeouts.h"

namespace conn_log {

class RepeatedLines {
public:
    using Writer = std::function<void(std::string_view)>;

    // Writes through append_connection_log unless given another writer.
    explicit RepeatedLines(std::shared_ptr<Clock> clock, Writer write = {},
                           Clock::duration every = timeouts::kLogRepeats);

    // A line of a kind: `kind` is the program's own short summary (the count
    // line starts with it), `line` the whole text.
    void add(std::string_view kind, std::string_view line);
    // Writes the counts that are due.
    void flush_due();
    // Writes every count now, due or not.
    void flush_all();
    // When the next count is due; none while nothing is counted.
    std::optional<Clock::time_point> next_due() const;

private:
    struct Kind {
        std::string kind;
        Clock::time_point last;  // its last line
        std::size_t counted = 0;
    };
    void write_count(Kind& k, Clock::time_point now);

    std::shared_ptr<Clock> clock_;
    Writer write_;
    Clock::duration every_;
    std::vector<Kind> kinds_;  // a handful: the kinds are the program's own
};

}  // namespace conn_log
