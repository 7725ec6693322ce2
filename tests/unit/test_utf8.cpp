#include "utf8.h"

#include <gtest/gtest.h>

TEST(Utf8, ValidatesAndReplaces) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"abc", true, "abc"},
        {"\xC3\xA9", true, "\xC3\xA9"},
        {"\xC3\x28", false, "\xEF\xBF\xBD("},
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},  // truncated: one replacement
        {"\xFF", false, "\xEF\xBF\xBD"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::valid(c.in), c.valid) << c.in;
        EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.in;
        EXPECT_TRUE(utf8::valid(utf8::lossy(c.in)));
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(utf8::trim(" \t7\xC2\xA0\xE3\x80\x80"), "7");
    EXPECT_EQ(utf8::trim("\xE2\x80\x83" "a b" "\n"), "a b");
    EXPECT_EQ(utf8::trim("   "), "");
    EXPECT_EQ(utf8::trim("x"), "x");
}

TEST(Utf8, CutsAtCharacterBoundary) {
    EXPECT_EQ(utf8::cut("short", 300), "short");
    std::string exact(300, 'a');
    EXPECT_EQ(utf8::cut(exact, 300), exact);
    std::string accents;
    for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";  // 400 bytes
    std::string out = utf8::cut(accents, 301);
    EXPECT_EQ(out.size(), 300 + 3u);
    EXPECT_TRUE(utf8::valid(out));
    EXPECT_EQ(out.substr(300), "\xE2\x80\xA6");
}

TEST(Utf8, AsciiIequalFoldsOnlyAsciiLetters) {
    using namespace std::literals;
    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"Loja-1", "lOJA-1", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"@[", "`{", false},                // neighbours of the letter ranges
        {"\xC3\x89", "\xC3\xA9", false},    // É and é: not ASCII, not folded
        {"a\0b"sv, "A\0B"sv, true},
        {"a\0b"sv, "A\0C"sv, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::ascii_iequal(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(utf8::ascii_iequal(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}
