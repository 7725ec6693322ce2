// The cells, the action queue and the text rules between the program and GTK.
#include <gtest/gtest.h>
#include <glib.h>

#include "mac/appkit.h"

namespace {

// try_borrow and try_borrow_mut return an empty result at once when the cell is held the
// conflicting way, instead of waiting.
TEST(Cells, OneWriterOrManyReadersNeverWaiting) {
    appkit::Cell<int> cell{5};
    {
        auto w = cell.try_borrow_mut();
        ASSERT_TRUE(w);
        **w = 6;
        EXPECT_FALSE(cell.try_borrow_mut());
        EXPECT_FALSE(cell.try_borrow());
        auto moved = std::move(*w);  // a moved guard still holds the cell
        // Destroying the moved-from guard does not release the cell, because the hold went with
        // the move.
        w.reset();
        EXPECT_FALSE(cell.try_borrow());
    }
    auto r1 = cell.try_borrow();
    auto r2 = cell.try_borrow();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(**r1, 6);
    EXPECT_FALSE(cell.try_borrow_mut());
    r1.reset();
    EXPECT_FALSE(cell.try_borrow_mut()) << "one reader is still there";
    r2.reset();
    EXPECT_TRUE(cell.try_borrow_mut());
    EXPECT_FALSE(cell.borrowed());
}

TEST(ActionQueue, FirstInFirstOut) {
    // The queue is shared by the whole process, so leftovers from earlier tests are drained first.
    while (appkit::take_action()) {
    }
    appkit::post_action(UiAction::Tag{90});
    appkit::post_action(UiAction::RowMenu{2, 1.5, 3});
    EXPECT_EQ(appkit::take_action(), UiAction(UiAction::Tag{90}));
    appkit::post_action(UiAction::ToolbarAction{5, 0});  // queued while one is being handled
    // An action posted between takes still lines up behind those already queued.
    EXPECT_EQ(appkit::take_action(), UiAction(UiAction::RowMenu{2, 1.5, 3}));
    EXPECT_EQ(appkit::take_action(), UiAction(UiAction::ToolbarAction{5, 0}));
    EXPECT_FALSE(appkit::take_action());
}

TEST(Texts, ForAndFromTheToolkit) {
    using namespace std::string_literals;
    // Each case pairs input bytes with what reaches GTK. An embedded NUL empties the whole text,
    // and an invalid byte such as 0xff becomes U+FFFD, encoded as EF BF BD.
    const struct {
        std::string in, to_gtk;
    } cases[] = {
        {"Conexões", "Conexões"},
        {"a\0b"s, ""},  // a C string would be cut at the NUL
        {"\0"s, ""},
        {"x\xffy", "x\xef\xbf\xbdy"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(appkit::nsstring(c.in), c.to_gtk) << c.in;
    EXPECT_EQ(appkit::nsstring_to_string(nullptr), "");
    // A sequence cut short at the end of the string is replaced with U+FFFD too.
    EXPECT_EQ(appkit::nsstring_to_string("ok\xc3"), "ok\xef\xbf\xbd");

    // A null error gives a fixed fallback text, and otherwise the GError's message is returned
    // unchanged.
    EXPECT_EQ(appkit::nserror_text(nullptr), "erro desconhecido");
    GError* e = g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT, "Arquivo não encontrado");
    EXPECT_EQ(appkit::nserror_text(e), "Arquivo não encontrado");
    g_error_free(e);
}

}  // namespace
