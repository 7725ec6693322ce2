// Where the technician last put the host's pointer.
#include <gtest/gtest.h>

#include "input.h"
#include "remote_pointer.h"

namespace {

struct RemotePointer : ::testing::Test {
    ~RemotePointer() override {
        input::set_main_display_lookup(nullptr);
        input::clear_remote_pointer();
    }
};

TEST_F(RemotePointer, MapsOntoTheShownDisplayOrElseTheMainOne) {
    const input::InputPosition corner{65535, 32768};
    input::note_remote_pointer(corner, DisplayRect{100, 0, 201, 101, false});
    auto p = input::remote_pointer();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, 300);
    EXPECT_EQ(p->y, 50);  // 50.0008 rounds to 50
    EXPECT_TRUE(p->recent);

    // No display shown and no lookup: the position is not noted.
    input::clear_remote_pointer();
    input::note_remote_pointer(corner, std::nullopt);
    EXPECT_FALSE(input::remote_pointer());

    input::set_main_display_lookup([] { return std::optional<DisplayRect>(DisplayRect{0, 0, 1001, 11, true}); });
    input::note_remote_pointer(corner, std::nullopt);
    p = input::remote_pointer();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, 1000);
    EXPECT_EQ(p->y, 5);
}

}  // namespace
