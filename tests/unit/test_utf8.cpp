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

namespace {

std::string marks(std::size_t n, std::string_view mark = "\xCC\x81") {  // COMBINING ACUTE ACCENT
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += mark;
    return out;
}

constexpr std::string_view kFsi = "\xE2\x81\xA8", kPdi = "\xE2\x81\xA9";

}  // namespace

// What a name from outside keeps of itself: what can be seen, and no more
// marks on a letter than a script needs.
TEST(Utf8, PrintableKeepsOnlyWhatIsSeen) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Ana", "Ana"},
        {"Jo\xC3\xA3o", "Jo\xC3\xA3o"},
        {"\xE2\x80\xAESuporte Oficial", "Suporte Oficial"},                         // RIGHT-TO-LEFT OVERRIDE
        {"\xE2\x80\xAD\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC" "a", "a"},              // LRO, LRE, RLE, PDF
        {"\xE2\x81\xA6" "a\xE2\x81\xA7" "b\xE2\x81\xA8" "c\xE2\x81\xA9", "abc"},   // LRI, RLI, FSI, PDI
        {"111\xE2\x80\x8B" "111", "111111"},                                        // ZERO WIDTH SPACE
        {"a\xE2\x80\x8C\xE2\x80\x8D\xE2\x80\x8E\xE2\x80\x8F" "b", "ab"},           // ZWNJ, ZWJ, LRM, RLM
        {"\xEF\xBB\xBF" "a\xE2\x81\xA0" "b\xC2\xAD" "c", "abc"},                    // BOM, WORD JOINER, SOFT HYPHEN
        {"a\xF3\xA0\x80\x81" "b", "ab"},                                            // LANGUAGE TAG
        {"a\nb\tc\x1b[31m\x7f\xC2\x85", "abc[31m"},                                 // C0, DEL, C1
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "abc"},                               // LINE and PARAGRAPH SEPARATOR
        {"bad\xFF", "bad\xEF\xBF\xBD"},
        {"Z" + marks(31), "Z" + marks(utf8::kMarksPerBase)},
        {"e\xCC\xA3\xCC\x82", "e\xCC\xA3\xCC\x82"},                                 // Vietnamese ệ, decomposed
        {"a" + marks(2) + "b" + marks(2), "a" + marks(2) + "b" + marks(2)},
        // A hidden character between marks does not start a new base.
        {"a" + marks(2) + "\xE2\x80\x8D" + marks(2), "a" + marks(utf8::kMarksPerBase)},
        {"o" + marks(9, "\xE2\x83\x9D"), "o" + marks(utf8::kMarksPerBase, "\xE2\x83\x9D")},  // ENCLOSING CIRCLE
        {marks(5), marks(utf8::kMarksPerBase)},
        {"\xE2\x80\x8B\xE2\x80\xAE", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::printable(c.in), c.out) << c.in;
}

TEST(Utf8, TheCharacterTablesEndWhereUnicodeSays) {
    const struct {
        char32_t cp;
        bool format, mark, direction;
    } cases[] = {
        {U'a', false, false, false},         {0x00AD, true, false, false},   {0x02FF, false, false, false},
        {0x0300, false, true, false},        {0x036F, false, true, false},   {0x0370, false, false, false},
        {0x0903, false, false, false},       // a spacing mark takes its own room
        {0x200A, false, false, false},       {0x200B, true, false, false},   {0x200F, true, false, false},
        {0x2010, false, false, false},       {0x2029, false, false, false},  {0x202A, true, false, true},
        {0x202E, true, false, true},         {0x202F, false, false, false},  {0x2065, false, false, false},
        {0x2066, true, false, true},         {0x2069, true, false, true},    {0x206A, true, false, false},
        {0x20DD, false, true, false},        {0xFE0F, false, true, false},   {0xFEFF, true, false, false},
        {0x1D167, false, true, false},       {0xE0001, true, false, false},  {0xE0100, false, true, false},
        {0xE01EF, false, true, false},       {0xE01F0, false, false, false}, {0x10FFFF, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::is_format(c.cp), c.format) << std::hex << unsigned(c.cp);
        EXPECT_EQ(utf8::is_combining_mark(c.cp), c.mark) << std::hex << unsigned(c.cp);
        EXPECT_EQ(utf8::is_direction_control(c.cp), c.direction) << std::hex << unsigned(c.cp);
    }
}

// A text set into a sentence keeps its direction to itself: nothing in it
// can turn around what stands after it.
TEST(Utf8, IsolatedKeepsTheDirectionInside) {
    const std::string hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";
    const struct {
        std::string in, out;
    } cases[] = {
        {"Ana", "Ana"},  // plain ASCII cannot turn anything around
        {"", ""},
        {hebrew, std::string(kFsi) + hebrew + std::string(kPdi)},
        {"Jo\xC3\xA3o", std::string(kFsi) + "Jo\xC3\xA3o" + std::string(kPdi)},
        // Its own controls go: a PDI would close the isolation early.
        {"a\xE2\x81\xA9\xE2\x80\xAE" "b", "ab"},
        {hebrew + "\xE2\x81\xA9\xE2\x80\xAE", std::string(kFsi) + hebrew + std::string(kPdi)},
        // What is not a direction control stays: it is the user's own text.
        {"a\xE2\x80\x8D" "b", std::string(kFsi) + "a\xE2\x80\x8D" "b" + std::string(kPdi)},
        {"bad\xFF", std::string(kFsi) + "bad\xEF\xBF\xBD" + std::string(kPdi)},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::isolated(c.in), c.out) << c.in;
}
