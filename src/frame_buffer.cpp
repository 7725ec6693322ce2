#include "frame_buffer.h"

#include <algorithm>
#include <utility>

namespace {

bool inside(const TileRect& r, const TileRect& box) {
    return r.x >= box.x && r.y >= box.y && r.x + r.width <= box.x + box.width &&
           r.y + r.height <= box.y + box.height;
}

TileRect bounding_box(const std::vector<TileRect>& rects, const TileRect& more) {
    std::uint64_t x1 = more.x, y1 = more.y, x2 = more.x + more.width, y2 = more.y + more.height;
    for (const TileRect& r : rects) {
        x1 = std::min(x1, r.x);
        y1 = std::min(y1, r.y);
        x2 = std::max(x2, r.x + r.width);
        y2 = std::max(y2, r.y + r.height);
    }
    return {x1, y1, x2 - x1, y2 - y1};
}

}  // namespace

void ChangedArea::add(const TileRect& r) {
    if (r.width == 0 || r.height == 0) return;
    if (!rects_.empty() && inside(r, rects_.front())) return;
    if (rects_.size() < kMaxRects) {
        rects_.push_back(r);
        return;
    }
    // A window that has not taken them for a while: one box is cheaper to
    // keep than every tile, and copying it is still right.
    reset_to(bounding_box(rects_, r));
}

void ChangedArea::reset_to(const TileRect& r) {
    rects_.clear();
    if (r.width != 0 && r.height != 0) rects_.push_back(r);
}

std::vector<TileRect> ChangedArea::take() { return std::exchange(rects_, {}); }
