/*
 * Checks the byte formats that msgs builds and reads: chat lines, monitor lists and two small
 * messages. Input is written as byte vectors with b and cat, and show turns a parsed chat line
 * into a short string, so each row compares one line of text. Several tests build with one msgs
 * function and parse with its counterpart, holding both sides of a format to one layout.
 */
#include <gtest/gtest.h>

#include <string>

#include "msgs.h"

namespace {

// Each value is narrowed to one byte, which wraps modulo 256; the rows keep to 0–255.
Bytes b(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

Bytes cat(Bytes a, std::string_view tail) {
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

// An absent message shows as none. Otherwise the alternative is named with its text in single
// quotes, and anything neither Open nor Text is taken as Named.
std::string show(const std::optional<ChatMessage>& m) {
    if (!m) return "none";
    if (std::holds_alternative<ChatMessage::Open>(m->v)) return "Open";
    if (const auto* t = std::get_if<ChatMessage::Text>(&m->v)) return "Text '" + t->text + "'";
    const auto& n = std::get<ChatMessage::Named>(m->v);
    return "Named '" + n.name + "' '" + n.text + "'";
}

// Byte 0 must be 11, and byte 1 picks the form. 0 opens the chat and ignores what follows. 1
// carries text. 2 carries a length byte, then that many name bytes, then the text; length 3 over
// five bytes splits them 3 and 2. Invalid UTF-8 in a name becomes U+FFFD, but invalid text drops
// the whole line. A length past the end and an unknown form also drop it.
TEST(Msgs, ParseChat) {
    struct Row {
        const char* what;
        Bytes in;
        std::string want;
    };
    const Row rows[] = {
        {"too short", b({11}), "none"},
        {"not a chat", b({12, 1, 'a'}), "none"},
        {"opened", b({11, 0}), "Open"},
        {"opened with trailing bytes", b({11, 0, 65}), "Open"},
        {"empty text", b({11, 1}), "Text ''"},
        {"text", cat(b({11, 1}), "olá"), "Text 'olá'"},
        {"text with invalid UTF-8", b({11, 1, 'a', 0xC3}), "none"},
        {"named: 3-byte name, 2-byte text", cat(b({11, 2, 3}), "anaoi"), "Named 'ana' 'oi'"},
        {"named: name fills the rest", cat(b({11, 2, 3}), "ana"), "Named 'ana' ''"},
        {"named: name length past the end", cat(b({11, 2, 4}), "ana"), "none"},
        {"named without a length byte", b({11, 2}), "none"},
        {"named: invalid name is replaced", b({11, 2, 2, 'a', 0xFF, 'o', 'k'}), "Named 'a\xEF\xBF\xBD' 'ok'"},
        {"named: invalid text", b({11, 2, 1, 'a', 0xFF}), "none"},
        {"unknown form", b({11, 3, 'x'}), "none"},
    };
    for (const auto& r : rows) EXPECT_EQ(show(msgs::parse_chat(r.in)), r.want) << r.what;
}

TEST(Msgs, ChatBuildersParseBack) {
    EXPECT_EQ(show(msgs::parse_chat(msgs::text_chat_message("bom dia"))), "Text 'bom dia'");
    EXPECT_EQ(show(msgs::parse_chat(msgs::chat_opened_message())), "Open");
    EXPECT_EQ(show(msgs::parse_chat(msgs::named_chat_message("Palvero", "x"))), "Named 'Palvero' 'x'");
}

// A name is cut to the 255 bytes its length byte can count. A 300-byte name with a 2-byte text
// gives 3 + 255 + 2 = 260 bytes, and a name of exactly 255 bytes fits whole in 258.
TEST(Msgs, NamedLineCutsTheNameAt255Bytes) {
    const std::string name(300, 'n');
    const Bytes m = msgs::named_chat_message(name, "oi");
    ASSERT_EQ(m.size(), 3u + 255 + 2);
    EXPECT_EQ(m[2], 255);
    EXPECT_EQ(show(msgs::parse_chat(m)), "Named '" + std::string(255, 'n') + "' 'oi'");
    const Bytes exact = msgs::named_chat_message(std::string(255, 'n'), "");
    EXPECT_EQ(exact[2], 255);
    EXPECT_EQ(exact.size(), 258u);
}

// A line keeps what a person reads of it, cut where a character ends, and
// the mark says that more came; a line within the bound is kept whole.
TEST(Msgs, AChatTextBeyondItsBoundKeepsItsStartAndAMark) {
    const std::size_t max = msgs::kMaxChatTextBytes;
    const std::string mark = "\xE2\x80\xA6";
    const std::string exact(max, 'a');
    // "é" is two bytes: one that would straddle the bound goes whole.
    const std::string straddling = std::string(max - 1, 'a') + "é" + "zz";
    const std::string huge = std::string(3'000'000, 'x') + "fim";
    struct Row {
        const char* what;
        std::string text;
        std::string kept;
    } rows[] = {
        {"exactly the bound", exact, exact},
        {"one byte more", exact + "b", exact + mark},
        {"a character across the bound", straddling, std::string(max - 1, 'a') + mark},
        {"three megabytes", huge, std::string(max, 'x') + mark},
    };
    // Each row goes through both the plain and the named builder, so both must cut text the same
    // way.
    for (const auto& r : rows) {
        EXPECT_EQ(show(msgs::parse_chat(msgs::text_chat_message(r.text))), "Text '" + r.kept + "'") << r.what;
        EXPECT_EQ(show(msgs::parse_chat(msgs::named_chat_message("ana", r.text))), "Named 'ana' '" + r.kept + "'")
            << r.what;
    }
    // Validity is the whole text's: a bad byte past the bound still drops the line.
    EXPECT_EQ(show(msgs::parse_chat(cat(b({11, 1}), std::string(max + 10, 'a') + "\xC3"))), "none");
}

// Two monitors take 29 bytes, and the one-monitor message below is 16. That makes 3 header bytes
// and 13 bytes per monitor. Negative positions and the primary flag must survive the round trip.
TEST(Msgs, MonitorListRoundTrip) {
    const std::vector<DisplayRect> list{{-1920, -8, 1920, 1080, false}, {0, 0, 2560, 1440, true}};
    const Bytes m = msgs::encode_monitor_list(1, list);
    ASSERT_EQ(m.size(), 29u);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 16),
              b({9, 1, 2, 0, 0x80, 0xF8, 0xFF, 0xFF, 0xF8, 0xFF, 0xFF, 0xFF, 0x80, 0x07, 0x38, 0x04}));
    const auto back = msgs::decode_monitor_list(m);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, 1);
    EXPECT_EQ(back->second, list);
}

// The decoder wants exactly the bytes the count promises, so one byte more or less fails. Two
// bytes lack the count, three bytes with a count of 0 are a valid empty list, and a different
// first byte is refused.
TEST(Msgs, MonitorListDecodeChecks) {
    Bytes two = msgs::encode_monitor_list(0, {{0, 0, 100, 100, true}, {100, 0, 50, 50, false}});
    EXPECT_TRUE(msgs::decode_monitor_list(two));
    Bytes longer = two;
    longer.push_back(0);
    EXPECT_FALSE(msgs::decode_monitor_list(longer)) << "one byte too many";
    Bytes shorter(two.begin(), two.end() - 1);
    EXPECT_FALSE(msgs::decode_monitor_list(shorter));
    EXPECT_FALSE(msgs::decode_monitor_list(b({9, 0})));
    EXPECT_TRUE(msgs::decode_monitor_list(b({9, 0, 0})));
    Bytes wrong_kind = two;
    wrong_kind[0] = 10;
    EXPECT_FALSE(msgs::decode_monitor_list(wrong_kind));

    // Any non-zero primary byte reads as primary; sizes are 16-bit unsigned.
    Bytes odd = b({9, 0, 1, 7, 1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0x10, 0x00});
    const auto d = msgs::decode_monitor_list(odd);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->second.at(0), (DisplayRect{1, 2, 65535, 16, true}));
}

// With 300 monitors, the count byte stops at 255 and only 255 entries are written, so the message
// still decodes. A size keeps its low 16 bits: 65541 becomes 5 and 70000 becomes 4464.
TEST(Msgs, MonitorListKeepsCountAndEntriesInStep) {
    const std::vector<DisplayRect> many(300, DisplayRect{0, 0, 10, 10, false});
    const Bytes m = msgs::encode_monitor_list(0, many);
    EXPECT_EQ(m[2], 255);
    const auto d = msgs::decode_monitor_list(m);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->second.size(), 255u);
    // Only the low 16 bits of a size travel.
    const auto big = msgs::decode_monitor_list(msgs::encode_monitor_list(0, {{0, 0, 65536 + 5, 70000, false}}));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->second.at(0).width, 5);
    EXPECT_EQ(big->second.at(0).height, 70000 - 65536);
}

// payload_text skips the first byte and decodes the rest as UTF-8, with U+FFFD for invalid bytes.
// One byte or none at all gives an empty string.
TEST(Msgs, SmallFormats) {
    EXPECT_EQ(msgs::feature_bits_message(), b({27, 0, 0, 0, 0}));
    EXPECT_EQ(msgs::payload_text(cat(b({18}), "/home")), "/home");
    EXPECT_EQ(msgs::payload_text(b({18, 'a', 0xFF})), "a\xEF\xBF\xBD");
    EXPECT_EQ(msgs::payload_text(b({18})), "");
    EXPECT_EQ(msgs::payload_text({}), "");
}

}  // namespace
