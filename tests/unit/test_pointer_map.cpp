// Where a 0..65535 input position lands: one rule for the injector and the
// record of the technician's pointer.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "inject.h"
#include "input.h"
#include "pointer_map.h"
#include "remote_pointer.h"

namespace input {
// Lets gtest print a Pixel as "x,y" in failure messages; it sits in namespace input so
// argument-dependent lookup finds it.
void PrintTo(const Pixel& p, std::ostream* os) { *os << p.x << "," << p.y; }
}  // namespace input

namespace {

struct Case {
    const char* what;
    DisplayRect display;
    input::InputPosition at;
    input::Pixel want;
};

const std::vector<Case>& cases() {
    // 0..65535 spans first to last pixel, rounded to nearest. Width 1920: 65535 gives
    // 100+1919=2019. 17 gives 17*1919/65535≈0.498, so 0, while 18 gives ≈0.527, so 1. Height 101:
    // 32768*100/65535≈50.0008, so 50.
    static const std::vector<Case> c = {
        {"0 is the left and top edge", {100, 50, 1920, 1080, true}, {0, 0}, {100, 50}},
        {"65535 is the last pixel inside", {100, 50, 1920, 1080, true}, {65535, 65535}, {2019, 1129}},
        {"the middle, 50.0008 rounding down", {100, 0, 201, 101, false}, {65535, 32768}, {300, 50}},
        {"a display left of the main one", {-1920, 0, 1920, 1080, false}, {65535, 0}, {-1, 0}},
        {"just under a half rounds down", {0, 0, 1920, 1080, true}, {17, 17}, {0, 0}},
        {"just over a half rounds up", {0, 0, 1920, 1080, true}, {18, 18}, {1, 0}},
        {"negative coordinates round to the nearest too", {-1920, -1080, 1920, 1080, false}, {65535 - 18, 65535 - 18}, {-2, -1}},
        {"a display 1 point wide", {7, 9, 1, 1, true}, {65535, 40000}, {7, 9}},
        {"a display of no size", {7, 9, 0, 0, true}, {65535, 65535}, {7, 9}},
        {"past the 32-bit range, held at its edge", {2147483547, -2147483647 - 1, 640, 2, false}, {65535, 0},
         {2147483647, -2147483647 - 1}},
    };
    // Kept static, so both tests share one table, built on the first call.
    return c;
}

TEST(PointerMap, LandsOnTheDisplaysPixels) {
    for (const auto& c : cases()) EXPECT_EQ(input::pixel_at(c.at, c.display), c.want) << c.what;
    // map_position gives the same point as pixel_at for a display left of the main one.
    EXPECT_EQ(input::map_position({65535, 0}, {-1920, 0, 1920, 1080, false}), (input::DisplayPoint{-1, 0}));
}

// Records where the injector moves the pointer.
class Moves final : public inject::EventSink {
public:
    // Reports no main display, so each item's own display rectangle is what places the pointer.
    std::optional<DisplayRect> main_display() override { return std::nullopt; }
    void move(std::int32_t x, std::int32_t y) override { last = input::Pixel{x, y}; }
    void button(unsigned, bool) override {}
    void key(unsigned, bool) override {}
    bool flush() override { return true; }
    // Empty until the first move arrives.
    std::optional<input::Pixel> last;
};

// The screen loop decides from the record whether the technician's pointer
// is where the host's is: both must name the pixel the injector used.
TEST(PointerMap, TheInjectorAndTheRemotePointerAgree) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        // A fresh sink per case, so last reflects only this case.
        Moves sink;
        inject::post_batch(sink, {InjectItem{input::mouse_message(MouseAction::move(), c.at.x, c.at.y), c.display}});
        input::note_remote_pointer(c.at, c.display);
        const auto noted = input::remote_pointer();
        ASSERT_TRUE(sink.last && noted);
        EXPECT_EQ(*sink.last, c.want);
        EXPECT_EQ((input::Pixel{noted->x, noted->y}), c.want);
    }
    // Clears the recorded pointer so later tests start without one.
    input::clear_remote_pointer();
}

}  // namespace
