// The chat window's rules over a fake toolkit window: which window a peer
// gets, the transcript's lines, the button's edges, and the painted back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "canvas.h"
#include "mac/chatwin.h"
#include "mac/image.h"
#include "msgs.h"

namespace {

using canvas_rig::Canvas;
using canvas_rig::near;

// What the rules did to the windows they made, in order.
struct Journal {
    // Entries are "make <title>", "show focused", "show unfocused" or "close <title>", pushed by
    // FakeSurface in the order the rules call it; tests compare the whole vector, so an extra or
    // missing call fails them.
    std::vector<std::string> calls;
    // One text shared by every surface the factory makes, so it always mirrors the window made
    // last; the constructor empties it for that reason.
    std::string transcript;
    // What the fake input field returns; tests write it directly to play a user typing.
    std::string input;
};

// Draws nothing: each call becomes a journal entry or an edit of the journal's text, so a test can
// check what chatwin asked of its window.
class FakeSurface final : public ChatSurface {
public:
    FakeSurface(std::shared_ptr<Journal> j, std::string title) : j_(std::move(j)), title_(std::move(title)) {
        j_->calls.push_back("make " + title_);
        // All surfaces write to one journal, so without this a window for a new peer would seem to
        // inherit the old peer's lines; the test where another peer replaces the window depends on
        // it.
        j_->transcript.clear();  // a new window shows nothing yet
    }
    void show(bool focus_input) override { j_->calls.push_back(focus_input ? "show focused" : "show unfocused"); }
    // As the GTK window does it, on the text it shows.
    void add_line(std::string_view line) override {
        // A break goes only between lines, so "a" then "b" gives "a\nb" with no leading or
        // trailing break, matching Transcript::text().
        if (!j_->transcript.empty()) j_->transcript += '\n';
        j_->transcript += line;
    }
    void drop_oldest(std::string_view line) override {
        // Removes the oldest line and the break after it; min covers the last remaining line,
        // which has none: with text "ab" and line "ab" it erases min(2, 3) = 2 bytes.
        j_->transcript.erase(0, std::min(j_->transcript.size(), line.size() + 1));
    }
    std::string input() override { return j_->input; }
    void clear_input() override { j_->input.clear(); }
    void close() override { j_->calls.push_back("close " + title_); }

private:
    std::shared_ptr<Journal> j_;
    std::string title_;
};

struct ChatRules : ::testing::Test {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    // Every surface gets a copy of the same journal pointer, so the fixture reads what any window
    // did, including one already closed.
    chatwin::SurfaceFactory make = [j = journal](std::string_view title) {
        return std::make_unique<FakeSurface>(j, std::string(title));
    };
    // chatwin keeps its window between calls, so each test closes it here so the next one starts
    // with none; a second close with no window adds nothing to the journal.
    void TearDown() override { chatwin::close(); }

    // Only hour and minute are set; these two are all the transcript line shows of the time.
    static std::tm at(int h, int m) {
        std::tm t{};
        t.tm_hour = h;
        t.tm_min = m;
        return t;
    }
};

TEST(ChatLine, IsTimeNameAndTextWithTwoDigitHourAndMinute) {
    std::tm t{};
    t.tm_hour = 9;
    t.tm_min = 5;
    // The time is zero-padded to two digits each, and "Você" and "olá" pass through unchanged
    // because they are valid UTF-8.
    EXPECT_EQ(chatwin::transcript_line(t, "Você", "olá"), "[09:05] Você: olá");
    t.tm_hour = 23;
    t.tm_min = 59;
    // An empty name and an empty text still keep the brackets, the colon and the space after it.
    EXPECT_EQ(chatwin::transcript_line(t, "", ""), "[23:59] : ");
    // A peer's bytes that GTK would refuse or cut short are mended in place.
    EXPECT_EQ(chatwin::transcript_line(t, "a\xFFz", std::string("x\0y", 3)),
              "[23:59] a\xEF\xBF\xBDz: x\xEF\xBF\xBDy");
}

TEST(ChatLine, ATextLongerThanAChatLineIsCutWithAMark) {
    std::tm t{};
    // Three megabytes of text are cut to kMaxChatTextBytes and marked with the three UTF-8 bytes
    // of a horizontal ellipsis, while the time and name stay whole.
    const std::string line = chatwin::transcript_line(t, "Você", std::string(3'000'000, 'x'));
    EXPECT_EQ(line, "[00:00] Você: " + std::string(msgs::kMaxChatTextBytes, 'x') + "\xE2\x80\xA6");
}

// The input takes no more than a chat line keeps, cut where a character ends.
TEST(ChatInput, TakesWhatFitsALineAndCutsWhereACharacterEnds) {
    constexpr std::size_t kLine = msgs::kMaxChatTextBytes;
    std::string euros;  // three bytes each
    // 2000 euro signs make 6000 bytes of three-byte characters, so any cut that is not a multiple
    // of three would split one.
    for (int i = 0; i < 2000; ++i) euros += "\xE2\x82\xAC";
    struct Case {
        const char* name;
        std::size_t held;
        std::string text;
        std::size_t fits;
    } cases[] = {
        {"a word into an empty input", 0, "olá", 4},
        {"three megabytes into an empty input", 0, std::string(3'000'000, 'x'), kLine},
        {"the bound inside a character", 0, euros, kLine - 1},
        {"what is left of the room", kLine - 10, std::string(100, 'y'), 10},
        {"the room ends inside a character", kLine - 5, euros, 3},
        {"just the room", kLine - 6, "\xC3\xA9\xC3\xA9\xC3\xA9", 6},
        {"a full input takes nothing", kLine, "z", 0},
        {"nor does one past the bound", kLine + 7, "z", 0},
        {"an empty text", kLine, "", 0},
    };
    // input_fits(held, text) answers how many leading bytes of text may join an input already
    // holding held bytes: never past kMaxChatTextBytes in all, and never inside a character. "olá"
    // fits whole at 4 bytes because "á" takes two. With five bytes of room only one three-byte
    // euro fits, giving 3. The case expecting kLine - 1 for euros shows that kLine leaves a
    // remainder of one when divided by three. A held count at or beyond the bound takes nothing.
    for (const auto& c : cases) EXPECT_EQ(chatwin::input_fits(c.held, c.text), c.fits) << c.name;
}

TEST(ChatTranscript, KeepsItsNewestLinesWithinItsBounds) {
    Transcript t;
    // add returns the lines it had to drop, so an empty vector means nothing was dropped; an empty
    // line still counts as a line.
    EXPECT_TRUE(t.add("um").empty());
    EXPECT_TRUE(t.add("").empty());
    EXPECT_TRUE(t.add("três").empty());
    EXPECT_EQ(t.text(), "um\n\ntrês") << "the first line has no leading break";

    // Past the line count the oldest go, one for each new one.
    Transcript many;
    // Exactly kMaxLines lines fit without dropping; the next add is the first to push one out.
    for (std::size_t i = 0; i < Transcript::kMaxLines; ++i) ASSERT_TRUE(many.add(std::to_string(i)).empty());
    EXPECT_EQ(many.add("novo"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(many.size(), Transcript::kMaxLines);
    // The oldest line "0" is gone, so the text now begins with "1".
    EXPECT_EQ(many.text().substr(0, 4), "1\n2\n");

    // Past the byte count as many go as make room; the newest always stays.
    Transcript big;
    // Four lines of a quarter of kMaxBytes each fill the byte bound without going over.
    const std::string line(Transcript::kMaxBytes / 4, 'a');
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(big.add(line).empty());
    // A half-bound line needs two quarters freed, so the two oldest go and three lines remain,
    // still within kMaxBytes.
    EXPECT_EQ(big.add(std::string(Transcript::kMaxBytes / 2, 'b')).size(), 2u);
    EXPECT_LE(big.bytes(), Transcript::kMaxBytes);
    EXPECT_EQ(big.size(), 3u);
    Transcript one;
    (void)one.add("x");
    // A line larger than the whole bound pushes out every older line but stays itself, leaving one
    // line, although its bytes then exceed kMaxBytes.
    EXPECT_EQ(one.add(std::string(Transcript::kMaxBytes + 1, 'c')), (std::vector<std::string>{"x"}));
    EXPECT_EQ(one.size(), 1u);
}

TEST(ChatButton, EdgesAreInsideAndOneStepBeyondIsOut) {
    struct Case {
        double x, y;
        bool hit;
    } cases[] = {
        {264, 404, true},   {402, 446, true},   {402, 404, true},  {264, 446, true},   {333, 425, true},
        {263.9, 425, false}, {402.1, 425, false}, {333, 403.9, false}, {333, 446.1, false}, {0, 0, false},
    };
    // The button covers x from 264 to 402 and y from 404 to 446, both edges included; a tenth of a
    // pixel beyond any edge misses.
    for (const auto& c : cases) EXPECT_EQ(chatwin::send_button_hit(c.x, c.y), c.hit) << c.x << "," << c.y;
}

TEST_F(ChatRules, OpeningTheSamePeerAgainShowsTheSameWindowWithItsLines) {
    // The first open makes a window titled "Chat · <peer>"; the flag asks for the input to take
    // focus.
    chatwin::open("123 456 789", true, make);
    chatwin::append_at(at(10, 1), "Você", "oi");
    // Opening the same peer again reuses the window: only a second "show", here without focus, and
    // the line added before stays.
    chatwin::open("123 456 789", false, make);  // a line came while it was closed
    chatwin::append_at(at(10, 2), "123 456 789", "olá");
    EXPECT_EQ(journal->calls,
              (std::vector<std::string>{"make Chat · 123 456 789", "show focused", "show unfocused"}));
    EXPECT_EQ(journal->transcript, "[10:01] Você: oi\n[10:02] 123 456 789: olá");
}

TEST_F(ChatRules, AnotherPeerReplacesTheWindowWithAnEmptyTranscript) {
    chatwin::open("A", false, make);
    chatwin::append_at(at(8, 0), "A", "antes");
    // Another peer's window replaces A's: A is closed before B's is made, and B starts with an
    // empty transcript.
    chatwin::open("B", false, make);
    chatwin::append_at(at(8, 1), "B", "depois");
    EXPECT_EQ(journal->calls, (std::vector<std::string>{"make Chat · A", "show unfocused", "close Chat · A",
                                                        "make Chat · B", "show unfocused"}));
    EXPECT_EQ(journal->transcript, "[08:01] B: depois");
}

TEST_F(ChatRules, WithoutAWindowLinesAreDroppedAndTheInputIsNone) {
    // With no window open, the line is dropped outright, not kept for a later window.
    chatwin::append_at(at(1, 1), "X", "perdida");
    chatwin::close();
    // Without a window there is no input to read, hence nullopt rather than an empty string;
    // clear_input is then harmless.
    EXPECT_EQ(chatwin::input(), std::nullopt);
    chatwin::clear_input();
    chatwin::open("A", true, make);
    EXPECT_EQ(journal->transcript, "") << "the dropped line does not come back";
    journal->input = "  texto ";
    // The input comes back exactly as typed, surrounding spaces included.
    EXPECT_EQ(chatwin::input(), "  texto ");
    chatwin::clear_input();
    EXPECT_EQ(chatwin::input(), "");
}

// What the window shows is the record's transcript, also once old lines go,
// and a flood of long lines costs no more than the bounds.
TEST_F(ChatRules, TheWindowShowsTheBoundedTranscriptOfAFlood) {
    chatwin::open("A", false, make);
    // 2000 lines of 100 000 bytes each far exceed both bounds, so the record must drop old lines
    // while the window follows through drop_oldest.
    for (int i = 0; i < 2000; ++i) chatwin::append_at(at(9, i % 60), "A", std::string(100'000, 'a' + i % 26));
    // try_borrow reaches the record behind the window; the assertion needs both a borrow and an
    // open window in it.
    auto cell = chatwin::window_cell().try_borrow();
    ASSERT_TRUE(cell && **cell);
    const Transcript& kept = (**cell)->transcript;
    EXPECT_LE(kept.bytes(), Transcript::kMaxBytes);
    EXPECT_GT(kept.size(), 10u);
    // The fake's text equals the record's after all the drops, so every drop_oldest removed the
    // same line the record dropped.
    EXPECT_EQ(journal->transcript, kept.text());
    // The last line is i = 1999: minute 1999 % 60 = 19 and letter 'a' + 1999 % 26 = 'a' + 23 =
    // 'x', so it reads "[09:19] A: xxx…".
    EXPECT_EQ(journal->transcript.substr(journal->transcript.rfind('\n') + 1, 14), "[09:19] A: xxx");
}

TEST_F(ChatRules, CloseDestroysTheWindowAndAFreshOpenStartsOver) {
    chatwin::open("A", true, make);
    chatwin::append_at(at(1, 2), "A", "x");
    chatwin::close();
    // A second close with no window open adds no journal entry.
    chatwin::close();
    // A fresh open after close makes a new window, and the old transcript is not carried over.
    chatwin::open("A", true, make);
    EXPECT_EQ(journal->calls,
              (std::vector<std::string>{"make Chat · A", "show focused", "close Chat · A", "make Chat · A",
                                        "show focused"}));
    chatwin::append_at(at(1, 3), "A", "y");
    EXPECT_EQ(journal->transcript, "[01:03] A: y");
}

TEST(ChatBack, PanelsButtonAndPlaceholderAreWhereTheyBelong) {
    Canvas with(chatwin::kWidth, chatwin::kHeight, 0x000000), without(chatwin::kWidth, chatwin::kHeight, 0x000000);
    // The flag draws the input's placeholder; the second canvas is painted without it so the
    // placeholder can be found by difference.
    chatwin::paint_back(with.cr(), true);
    chatwin::paint_back(without.cr(), false);
    const auto out = std::filesystem::path(PALVERO_PICTURES_OUT).parent_path() / "viewer-pages";
    std::filesystem::create_directories(out);
    // The picture goes to a "viewer-pages" folder beside the pictures output path, to be looked at
    // by eye; the checks below do not read it.
    EXPECT_TRUE(image::write_png(with.surface(), out / "chat-empty.png"));

    EXPECT_EQ(with.at(5, 5), 0xFFFFFFu);
    EXPECT_EQ(with.at(200, 150), 0xF1F3F7u) << "transcript panel";
    EXPECT_EQ(with.at(200, 18), 0xCDD3DDu) << "its top border";
    EXPECT_EQ(with.at(200, 270), 0xFFFFFFu) << "between the panels";
    EXPECT_EQ(with.at(200, 387), 0xCDD3DDu) << "input panel's bottom border";
    EXPECT_EQ(with.at(200, 395), 0xFFFFFFu) << "below the input panel";
    // The button is a vertical gradient, so its top and bottom are compared with a tolerance
    // instead of exact colours.
    EXPECT_TRUE(near(with.at(270, 408), 0xE11B2E, 24)) << "the button's top is the start colour";
    EXPECT_TRUE(near(with.at(270, 442), 0xB41222, 30)) << "fading to the dark red";
    EXPECT_EQ(with.at(260, 425), 0xFFFFFFu) << "left of the button";
    // The white label: near-white pixels on the red button.
    const Canvas::Box label{300, 410, 366, 440};
    // The label box is 67 × 31 pixels, so area is 2077.
    const int area = (label.right - label.left + 1) * (label.bottom - label.top + 1);
    // changed_count counts pixels further than 40 from white; the rest of the area is near-white
    // label ink, of which there must be more than 30.
    EXPECT_GT(area - with.changed_count(label, 0xFFFFFF, 40), 30);
    // The placeholder: grey ink at the input's top left only while it is empty.
    const Canvas::Box placeholder{28, 292, 200, 312};
    // Pixels differing from the input panel's colour are placeholder ink: more than 20 with the
    // placeholder, none without it.
    EXPECT_GT(with.changed_count(placeholder, 0xF1F3F7), 20);
    EXPECT_EQ(without.changed_count(placeholder, 0xF1F3F7), 0);
    // Below the placeholder the input panel is plain, so nothing else is drawn inside it.
    EXPECT_EQ(with.changed_count({28, 320, 391, 379}, 0xF1F3F7), 0) << "nothing else in the input";
}

}  // namespace
