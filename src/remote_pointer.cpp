#include "remote_pointer.h"

#include <chrono>
#include <mutex>

namespace input {

namespace {
struct Record {
    std::mutex mu;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::optional<std::chrono::steady_clock::time_point> when;
};
Record& record() {
    static Record r;
    return r;
}
}  // namespace

void clear_remote_pointer() {
    auto& r = record();
    std::lock_guard lk(r.mu);
    r.when.reset();
}

std::optional<RemotePointerSample> remote_pointer() {
    auto& r = record();
    std::lock_guard lk(r.mu);
    if (!r.when) return std::nullopt;
    const bool recent = std::chrono::steady_clock::now() - *r.when < std::chrono::milliseconds(300);
    return RemotePointerSample{r.x, r.y, recent};
}

}  // namespace input
