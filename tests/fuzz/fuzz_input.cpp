// Mouse and key messages on the host: the held-input set, the messages that
// let go of it, and the injector's mapping onto a sink that records what it
// is told. The input is a display rectangle, then messages: a kind byte of 3
// or 4 takes that message's size, any other kind a length byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "inject.h"
#include "input.h"

namespace {

class RecordingSink final : public inject::EventSink {
public:
    explicit RecordingSink(std::optional<DisplayRect> main) : main_(main) {}
    std::optional<DisplayRect> main_display() override { return main_; }
    void move(std::int32_t x, std::int32_t y) override { moves.push_back({x, y}); }
    void button(unsigned number, bool) override {
        fuzz::require(number >= 1 && number <= 9, "an X button number");
        ++buttons;
    }
    void key(unsigned keycode, bool) override {
        fuzz::require(keycode >= 8 && keycode <= 255, "an X keycode");
        ++keys;
    }
    bool flush() override { return true; }

    std::vector<std::pair<std::int32_t, std::int32_t>> moves;
    std::size_t buttons = 0;
    std::size_t keys = 0;

private:
    std::optional<DisplayRect> main_;
};

std::int32_t i32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool inside(const DisplayRect& r, std::int32_t x, std::int32_t y) {
    const auto in = [](std::int64_t v, std::int64_t from, std::int64_t span) {
        const std::int64_t last = from + std::max<std::int64_t>(span - 1, 0);
        return v >= std::min<std::int64_t>(from, last) && v <= std::max<std::int64_t>(from, last);
    };
    return in(x, r.x, r.width) && in(y, r.y, r.height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 17) return 0;
    const DisplayRect display{i32(data), i32(data + 4), i32(data + 8) & 0xFFFF, i32(data + 12) & 0xFFFF,
                              (data[16] & 1) != 0};
    const bool named = (data[16] & 2) != 0;  // the items name the captured display
    std::vector<InjectItem> batch;
    HeldInputSet held;
    for (std::size_t at = 17; at < size && batch.size() < 4096;) {
        std::size_t n;
        if (data[at] == msgs::kind_byte(PeerMessageKind::Mouse))
            n = input::MOUSE_MESSAGE_SIZE;
        else if (data[at] == msgs::kind_byte(PeerMessageKind::Key))
            n = input::KEY_MESSAGE_SIZE;
        else
            n = at + 1 < size ? data[++at] : 0;
        n = std::min(n, size - at);
        Bytes m(data + at, data + at + n);
        at += n;
        input::track_held(held, m);
        fuzz::require(held.size() <= input::MAX_HELD, "the held set stays within its bound");
        batch.push_back(InjectItem{std::move(m), named ? std::optional(display) : std::nullopt});
    }

    RecordingSink sink(display);
    inject::post_batch(sink, batch);
    for (const auto& [x, y] : sink.moves) fuzz::require(inside(display, x, y), "the pointer lands on the display");

    // What lets go of the set is understood by the host as letting go.
    const std::size_t count = held.size();
    HeldInputSet copy = held;
    const auto releases = input::release_all_held(held);
    fuzz::require(held.empty() && releases.size() == count, "one release per held input");
    for (const auto& r : releases) {
        fuzz::require(input::parse_mouse(r).has_value() || input::parse_key(r).has_value(), "a release parses");
        input::track_held(copy, r);
    }
    fuzz::require(copy.empty(), "the releases empty the set");
    return 0;
}
