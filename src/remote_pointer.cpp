/*
 * Keeps one process-wide record, under its own lock, of the pixel where the technician last placed
 * the pointer and when. note_remote_pointer maps a position onto the shown display, or else onto
 * the main display from an installed lookup. remote_pointer reads the record back and marks it
 * recent when it is under 300 ms old.
 */
#include "remote_pointer.h"

#include <chrono>
#include <mutex>

#include "lock_order.h"
#include "pointer_map.h"


namespace input {

namespace {
struct Record {
    OrderedMutex mu{LockRank::RemotePointer};
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::optional<std::chrono::steady_clock::time_point> when;
};
Record& record() {
    static Record r;
    return r;
}

OrderedMutex lookup_mu{LockRank::RemotePointer};
std::function<std::optional<DisplayRect>()>& main_lookup() {
    static std::function<std::optional<DisplayRect>()> f;
    return f;
}

// The lookup is copied under lookup_mu and called after the lock is released, so a slow lookup
// never holds it and set_main_display_lookup can replace it meanwhile.
std::optional<DisplayRect> main_display() {
    std::function<std::optional<DisplayRect>()> f;
    {
        std::lock_guard lk(lookup_mu);
        f = main_lookup();
    }
    return f ? f() : std::nullopt;
}
}  // namespace

void set_main_display_lookup(std::function<std::optional<DisplayRect>()> lookup) {
    std::lock_guard lk(lookup_mu);
    main_lookup() = std::move(lookup);
}

void note_remote_pointer(InputPosition at, const std::optional<DisplayRect>& shown) {
    const std::optional<DisplayRect> display = shown ? shown : main_display();
    if (!display) return;
    const Pixel p = pixel_at(at, *display);
    auto& r = record();
    std::lock_guard lk(r.mu);
    r.x = p.x;
    r.y = p.y;
    r.when = std::chrono::steady_clock::now();
}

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
