/*
 * Tests the JSON module's flat-object reader, its unsigned decimal parser, its typed getters and
 * its writer, mostly through table-driven gtest cases. describe() turns a parsed object into a
 * one-line summary and visible() shows non-printable bytes as \xNN, so each expected result is a
 * plain string, and kNone marks a rejected message. A seeded mutation test feeds thousands of
 * damaged messages to parse_object and requires every accepted key and string value to be valid
 * UTF-8. The writer tests compare exact output text and then read that output back through
 * parse_object and the getters.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "utf8.h"

namespace {

// Bytes outside printable ASCII shown as \xNN so that failures stay readable.
std::string visible(std::string_view s) {
    std::string out;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        // Only bytes 0x20 through 0x7E pass through as they are. DEL 0x7F, every control byte and
        // each byte of a multi-byte UTF-8 sequence becomes four characters. For example, the
        // single byte 0xC3 is shown as \xC3.
        if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            // The high nibble comes first. For 0x0A, b >> 4 is 0 and b & 0xF is 10, which gives
            // \x0A.
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

// One line per entry: key=kind:value, joined by '|'.
std::string describe(const JsonObject& o) {
    std::string out;
    // Entries are listed in the object's own order, so duplicate keys and their order show in the
    // summary. An empty object yields the empty string, which the tables use to tell {} apart from
    // kNone.
    for (const auto& e : o.entries) {
        if (!out.empty()) out += '|';
        out += visible(e.key);
        out += '=';
        switch (e.kind) {
            case JsonEntry::String: out += "s:" + visible(e.value); break;
            case JsonEntry::Number: out += "n:" + visible(e.value); break;
            // Booleans and null have no value text, so only the literal is shown.
            case JsonEntry::Boolean: out += e.flag ? "true" : "false"; break;
            case JsonEntry::Null: out += "null"; break;
            // Any other kind shows as ?, so an unexpected kind makes the comparison fail.
            default: out += "?"; break;
        }
    }
    return out;
}

// No describe() output can equal this marker. A non-empty summary always contains an = sign and
// this marker has none, while an empty summary is the empty string.
constexpr const char* kNone = "<none>";

// Returns the summary of the parsed object, or kNone when parse_object returns no object.
std::string parsed(std::string_view text) {
    auto o = json::parse_object(text);
    return o ? describe(*o) : kNone;
}

// 18446744073709551615 is the largest accepted number, used as the upper boundary in the parser,
// getter and writer cases.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

TEST(JsonParse, AcceptsAndRejects) {
    using namespace std::string_literals;
    // The Case type holds one input text and the summary expected from parsing it.
    struct Case {
        std::string text;
        std::string want;  // describe() of the object, or kNone
    } cases[] = {
        // white space: exactly tab, LF, CR and blank, anywhere between tokens
        {" \t\r\n{ \t\r\n\"a\" \t\r\n: \t\r\n1 \t\r\n} \t\r\n", "a=n:1"},
        {"{\"a\":1,\n\"b\"\t:\r\"x\"}", "a=n:1|b=s:x"},
        {"\f{\"a\":1}", kNone},
        {"{\"a\":1}\v", kNone},
        {"{\xC2\xA0\"a\":1}", kNone},  // no-break space is not JSON white space
        // exactly one object
        {"{\"a\":1}x", kNone},
        {"{\"a\":1}{\"b\":2}", kNone},
        {"", kNone},
        {"   ", kNone},
        {"\"a\"", kNone},
        {"[]", kNone},
        {"1", kNone},
        {"{", kNone},
        {"{\"a\":1", kNone},
        {"{\"a\":1,", kNone},
        {"{\"a", kNone},
        {"{}", ""},
        {"{ }", ""},
        {" {}\n", ""},
        {"{,}", kNone},
        {"{\"a\":1,}", kNone},
        {"{\"a\":1,,\"b\":2}", kNone},
        {"{\"a\":1 \"b\":2}", kNone},
        // keys
        {"{a:1}", kNone},
        {"{'a':1}", kNone},
        {"{1:1}", kNone},
        {"{\"a\"}", kNone},
        {"{\"a\" 1}", kNone},
        {"{\"a\":}", kNone},
        {"{\"\":1}", "=n:1"},
        {"{\"\\u0061\\n\":1}", "a\\x0A=n:1"},
        // nesting rejects the whole message
        {"{\"a\":{\"b\":1}}", kNone},
        {"{\"a\":[1]}", kNone},
        {"{\"ok\":1,\"a\":[]}", kNone},
        // numbers are kept as written and not checked
        {"{\"n\":-}", "n=n:-"},
        {"{\"n\":+1}", kNone},
        {"{\"n\":.5}", kNone},
        {"{\"n\":1.2.3}", "n=n:1.2.3"},
        {"{\"n\":0e+-}", "n=n:0e+-"},
        {"{\"n\":-1.5E+10}", "n=n:-1.5E+10"},
        {"{\"n\":00042}", "n=n:00042"},
        {"{\"n\":12,\"m\":3}", "n=n:12|m=n:3"},
        {"{\"n\":12 }", "n=n:12"},
        {"{\"n\":12}", "n=n:12"},
        {"{\"n\":12x}", kNone},
        {"{\"n\":0x10}", kNone},
        // literals
        {"{\"a\":true,\"b\":false,\"c\":null}", "a=true|b=false|c=null"},
        {"{\"a\":tru}", kNone},
        {"{\"a\":truex}", kNone},
        {"{\"a\":True}", kNone},
        {"{\"a\":fals}", kNone},
        {"{\"a\":nul}", kNone},
        {"{\"a\":t", kNone},
        {"{\"a\":'x'}", kNone},
        // duplicates are kept in order
        {"{\"a\":\"x\",\"a\":\"y\"}", "a=s:x|a=s:y"},
        // strings and escapes
        {"{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", "s=s:\"\\/\\x08\\x0C\\x0A\\x0D\\x09"},
        {"{\"s\":\"\\u00e9\"}", "s=s:\\xC3\\xA9"},
        {"{\"s\":\"\\u00E9\"}", "s=s:\\xC3\\xA9"},
        {"{\"s\":\"\xC3\xA9\"}", "s=s:\\xC3\\xA9"},
        {"{\"s\":\"\\u20ac\\uFFFF\"}", "s=s:\\xE2\\x82\\xAC\\xEF\\xBF\\xBF"},
        {"{\"s\":\"\\ud83d\\ude00\"}", "s=s:\\xF0\\x9F\\x98\\x80"},
        {"{\"s\":\"\\uDBFF\\uDFFF\"}", "s=s:\\xF4\\x8F\\xBF\\xBF"},
        {"{\"s\":\"\\ud83dx\"}", kNone},
        {"{\"s\":\"\\ud83d\"}", kNone},
        {"{\"s\":\"\\ud83d\\u0041\"}", kNone},
        {"{\"s\":\"\\ud83d\\ud83d\"}", kNone},
        {"{\"s\":\"\\ud83d\\n\"}", kNone},
        {"{\"s\":\"\\ud83d\\ude0\"}", kNone},
        {"{\"s\":\"\\ude00\"}", "s=s:\\xEF\\xBF\\xBD"},
        {"{\"s\":\"\\ude00\\ud83d\\ude00\"}", "s=s:\\xEF\\xBF\\xBD\\xF0\\x9F\\x98\\x80"},
        {"{\"s\":\"a\\u0000b\"}"s, "s=s:a\\x00b"},
        {"{\"s\":\"\\u12\"}", kNone},
        {"{\"s\":\"\\u12g4\"}", kNone},
        {"{\"s\":\"\\u", kNone},
        {"{\"s\":\"\\U0041\"}", kNone},
        {"{\"s\":\"\\x41\"}", kNone},
        {"{\"s\":\"\\'\"}", kNone},
        {"{\"s\":\"\\", kNone},
        {"{\"s\":\"abc", kNone},
        {"{\"s\":\"a\tb\"}", kNone},
        {"{\"s\":\"a\\tb\"}", "s=s:a\\x09b"},
        {"{\"s\":\"a\nb\"}", kNone},
        {"{\"s\":\"\x1F\"}", kNone},
        {"{\"s\":\"a\0b\"}"s, kNone},
        {"{\"s\":\"\x7F/\"}", "s=s:\\x7F/"},
        // text that is not UTF-8 is no message
        {"{\"s\":\"\xFF\"}", kNone},
        {"{\"s\":\"\xC3\"}", kNone},
        {"{\"\xED\xA0\x80\":1}", kNone},
        {"{\"s\":\"\xC0\xAF\"}", kNone},
        {"{\xFF}", kNone},
    };
    // Streaming visible(c.text) into the failure names the failing row, since rows have no names.
    // Rows holding a zero byte use the s suffix so the byte stays in the std::string instead of
    // ending the literal there. The lone-surrogate rows fix a split rule. A high surrogate not
    // followed by a low one rejects the message. A lone low surrogate becomes the same three bytes
    // the writer puts in place of bad input.
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.want) << visible(c.text);
}

// Checks a property rather than exact outputs: whatever mutation parse_object accepts, no key and
// no string value may hold bytes that are not UTF-8.
TEST(JsonParse, AcceptedStringsAreAlwaysUtf8) {
    // Mutations of a message full of escapes; whatever is accepted must hold
    // valid UTF-8 only (lone surrogates must not leak through as CESU bytes).
    const std::string seed =
        "{\"type\":\"x\\ud83d\\ude00\\ude01\\u00e9\xC3\xA9\",\"n\":-12.5e+3,\"b\":true,\"z\":null}";
    // The alphabet mixes JSON punctuation, escape letters, hex digits and a few raw high bytes.
    // This way, edits often land inside escapes and multi-byte sequences.
    const std::string alphabet = "{}[]\":,\\u0123456789abcdefABCDEFdDnrtfl-+.eE \t\n\xC3\xA9\xED\xA0\xFF";
    // The fixed seed makes all 20000 rounds identical on every run, so a failing input can be
    // reproduced.
    std::mt19937 rng(12345);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = seed;
        // rng() % 4 is 0 to 3, so each round makes one to four edits.
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            // at may equal text.size(), a position only an insert can use. There, erase and
            // replace are skipped and that edit leaves the text unchanged.
            const std::size_t at = rng() % (text.size() + 1);
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0: text.insert(text.begin() + at, c); break;
                case 1: if (at < text.size()) text.erase(at, 1); break;
                default: if (at < text.size()) text[at] = c; break;
            }
        }
        auto o = json::parse_object(text);
        // Most mutations are expected to be rejected. Only accepted ones are checked.
        if (!o) continue;
        ++accepted;
        for (const auto& e : o->entries) {
            // ASSERT ends the test at the first bad entry instead of reporting the same flaw
            // thousands of times.
            ASSERT_TRUE(utf8::valid(e.key)) << visible(text);
            if (e.kind == JsonEntry::String) {
                ASSERT_TRUE(utf8::valid(e.value)) << visible(text);
            }
        }
    }
    // Ensures that some mutations were accepted; if parse_object rejected all of them, the loop
    // would have checked nothing.
    EXPECT_GT(accepted, 0);
}

// parse_unsigned takes at most one leading plus, then one or more ASCII digits with any number of
// leading zeros, and nothing else. There is no minus, not even for zero, no white space, no
// fraction or exponent, no other digit set, and no value above kMax. The two overflow rows fail at
// different steps. 1844674407370955161 times 10 still fits, but adding 6 does not.
// 1844674407370955162 times 10 already overflows.
TEST(JsonUnsigned, DecimalRule) {
    struct Case {
        std::string text;
        // std::nullopt means the text is rejected.
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++1", std::nullopt},
        {"-0", std::nullopt},
        {"+-1", std::nullopt},
        {"0", 0},
        {"+0", 0},
        {"7", 7},
        {"+81", 81},
        {"00042", 42},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1a", std::nullopt},
        {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
        {"9999999999999999", 9999999999999999ULL},
        {"99999999999999999", 99999999999999999ULL},
        {"18446744073709551615", kMax},
        {"+18446744073709551615", kMax},
        {"000000000000000000000000018446744073709551615", kMax},
        {"0000000000000000000000000000001", 1},
        {"18446744073709551616", std::nullopt},  // the last addition overflows
        {"18446744073709551620", std::nullopt},  // the last multiplication overflows
        {"99999999999999999999", std::nullopt},
        {"184467440737095516150", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json::parse_unsigned(c.text), c.want) << visible(c.text);
}

// get_u64 accepts only a Number entry whose text passes parse_unsigned. get_number also accepts a
// String entry whose text passes the same rule once white space around it is trimmed, Unicode
// white space included. Both look only at the first entry with the exact key. When that first
// entry has the wrong kind or form, they yield nothing even if a later duplicate would fit.
TEST(JsonGetters, NumbersFromNumberOrDigitString) {
    struct Case {
        std::string text;
        // u64 is what get_u64 should return and number is what get_number should return.
        std::optional<std::uint64_t> u64, number;
    } cases[] = {
        {R"({"n":7})", 7, 7},
        {R"({"n":18446744073709551615})", kMax, kMax},
        {R"({"n":18446744073709551616})", std::nullopt, std::nullopt},
        {R"({"n":00042})", 42, 42},
        {R"({"n":-})", std::nullopt, std::nullopt},
        {R"({"n":-1})", std::nullopt, std::nullopt},
        {R"({"n":1.0})", std::nullopt, std::nullopt},
        {R"({"n":1e3})", std::nullopt, std::nullopt},
        {R"({"n":"5"})", std::nullopt, 5},
        {R"({"n":" 7 "})", std::nullopt, 7},
        {R"({"n":"+1"})", std::nullopt, 1},
        {R"({"n":"\t\r\n 9\n"})", std::nullopt, 9},
        {"{\"n\":\"\xC2\xA0" "7\xE3\x80\x80\"}", std::nullopt, 7},  // Unicode white space
        {R"({"n":"\u00a07\u2003"})", std::nullopt, 7},
        {R"({"n":"7 8"})", std::nullopt, std::nullopt},
        {R"({"n":""})", std::nullopt, std::nullopt},
        {R"({"n":"  "})", std::nullopt, std::nullopt},
        {R"({"n":"+"})", std::nullopt, std::nullopt},
        {R"({"n":"-1"})", std::nullopt, std::nullopt},
        {R"({"n":"x"})", std::nullopt, std::nullopt},
        {R"({"n":"18446744073709551616"})", std::nullopt, std::nullopt},
        {R"({"n":true})", std::nullopt, std::nullopt},
        {R"({"n":null})", std::nullopt, std::nullopt},
        {R"({"m":5})", std::nullopt, std::nullopt},
        {R"({"N":5})", std::nullopt, std::nullopt},
        // only the first entry with the key counts
        {R"({"n":5,"n":"6"})", 5, 5},
        {R"({"n":"6","n":5})", std::nullopt, 6},
        {R"({"n":"x","n":5})", std::nullopt, std::nullopt},
        {R"({"n":1.5,"n":"6"})", std::nullopt, std::nullopt},
        {R"({"n":null,"n":5})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto o = json::parse_object(c.text);
        // Every row is a valid message, so a parse failure here is a test error, not a getter
        // result.
        ASSERT_TRUE(o) << c.text;
        EXPECT_EQ(json::get_u64(*o, "n"), c.u64) << c.text;
        EXPECT_EQ(json::get_number(*o, "n"), c.number) << c.text;
    }
}

// get_string returns the first matching entry's text only when it is a String, and otherwise the
// empty string, so "" stands for both missing and empty. get_bool is true only when the first
// entry is the Boolean true. get_password reads only the exact key password and yields a value,
// possibly empty, only when its first entry is a String.
TEST(JsonGetters, StringsFlagsAndPassword) {
    struct Case {
        std::string text;
        std::string string;               // get_string(o, "a")
        bool flag;                        // get_bool(o, "a")
        std::optional<std::string> pass;  // get_password(o)
    } cases[] = {
        {R"({"a":"x","a":"y"})", "x", false, std::nullopt},
        {R"({"a":1,"a":"y"})", "", false, std::nullopt},
        {R"({"a":""})", "", false, std::nullopt},
        {R"({"b":"x"})", "", false, std::nullopt},
        {R"({"A":"x"})", "", false, std::nullopt},
        {R"({"a":true})", "", true, std::nullopt},
        {R"({"a":false})", "", false, std::nullopt},
        {R"({"a":"true"})", "true", false, std::nullopt},
        {R"({"a":1})", "", false, std::nullopt},
        {R"({"a":null})", "", false, std::nullopt},
        {R"({"a":false,"a":true})", "", false, std::nullopt},
        {R"({"a":true,"a":false})", "", true, std::nullopt},
        {R"({"password":""})", "", false, ""},
        {R"({"password":"s3"})", "", false, "s3"},
        {R"({"password":"s3","password":"t"})", "", false, "s3"},
        {R"({})", "", false, std::nullopt},
        {R"({"password":null})", "", false, std::nullopt},
        {R"({"password":5,"password":"x"})", "", false, std::nullopt},
        {R"({"Password":"x"})", "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto o = json::parse_object(c.text);
        ASSERT_TRUE(o) << c.text;
        EXPECT_EQ(json::get_string(*o, "a"), c.string) << c.text;
        EXPECT_EQ(json::get_bool(*o, "a"), c.flag) << c.text;
        auto p = json::get_password(*o);
        // Presence is checked on its own, so an expected empty password is told apart from no
        // password.
        EXPECT_EQ(p.has_value(), c.pass.has_value()) << c.text;
        if (p && c.pass) {
            EXPECT_EQ(*p, *c.pass) << c.text;
        }
    }
}

// find returns the address of the first entry whose key matches exactly, case included, and
// nullptr when none does.
TEST(JsonGetters, FindTakesFirstEntryAndPasswordIsBorrowed) {
    auto o = json::parse_object(R"({"k":1,"password":"p","k":2})");
    ASSERT_TRUE(o);
    const JsonEntry* e = o->find("k");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, &o->entries[0]);
    EXPECT_EQ(o->find("missing"), nullptr);
    EXPECT_EQ(o->find("K"), nullptr);
    auto p = json::get_password(*o);
    ASSERT_TRUE(p);
    // The same data pointer as the stored value shows that get_password points into the object
    // instead of copying. Its result is usable only while o lives.
    EXPECT_EQ(p->data(), o->entries[1].value.data());
}

TEST(JsonWrite, Texts) {
    using namespace std::string_view_literals;
    struct Case {
        std::vector<JsonPair> pairs;
        std::string want;
    } cases[] = {
        {{json::str("type", "ping"), json::num("seq", 7)}, R"({"type":"ping","seq":7})"},
        {{json::str("k", "a\n\"")}, R"({"k":"a\u000a\""})"},
        {{json::str("k", "\\")}, R"({"k":"\\"})"},
        {{json::str("k", "\t\r\b\f\x01\x1f")}, R"({"k":"\u0009\u000d\u0008\u000c\u0001\u001f"})"},
        {{json::str("k", "a\0b"sv)}, R"({"k":"a\u0000b"})"},
        {{json::str("k", "/\x7F\xC3\xA9\xF0\x9F\x98\x80")}, "{\"k\":\"/\x7F\xC3\xA9\xF0\x9F\x98\x80\"}"},
        {{json::str("a\"b\n", "")}, R"({"a\"b\u000a":""})"},
        {{json::num("z", 0), json::num("m", kMax)}, R"({"z":0,"m":18446744073709551615})"},
        {{json::boolean("t", true), json::boolean("f", false)}, R"({"t":true,"f":false})"},
        {{json::str("b", "1"), json::str("a", "2"), json::str("b", "3")}, R"({"b":"1","a":"2","b":"3"})"},
        {{}, "{}"},
        // never invalid UTF-8 on the wire
        {{json::str("k", "\xFF")}, "{\"k\":\"\xEF\xBF\xBD\"}"},
        {{json::str("\xC3(", "ok")}, "{\"\xEF\xBF\xBD(\":\"ok\"}"},
        {{json::str("k", "a\xED\xA0\x80\n")}, "{\"k\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\\u000a\"}"},
    };
    for (const auto& c : cases) {
        const std::string out = json::write_object(c.pairs);
        EXPECT_EQ(out, c.want);
        // Whatever the input bytes, the output must be valid UTF-8.
        EXPECT_TRUE(utf8::valid(out)) << visible(out);
    }
}

// every holds all 128 ASCII bytes, NUL and control bytes included, followed by multi-byte
// sequences. It is used as both a key and a value, so the escaping of keys and of values must each
// survive the round trip.
TEST(JsonWrite, ReadsBackToTheSameEntries) {
    std::string every;
    for (int c = 0; c < 0x80; ++c) every += static_cast<char>(c);
    every += "\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
    const std::string out = json::write_object({
        json::str("type", "settings"),
        json::str(every, every),
        json::str("", ""),
        json::num("n", kMax),
        json::num("z", 0),
        json::boolean("on", true),
        json::boolean("off", false),
        json::str("type", "again"),
    });
    auto o = json::parse_object(out);
    ASSERT_TRUE(o) << visible(out);
    // The count includes the second "type" entry, so both the writer and the reader keep
    // duplicates.
    ASSERT_EQ(o->entries.size(), 8u);
    EXPECT_EQ(o->entries[1].key, every);
    EXPECT_EQ(o->entries[1].value, every);
    EXPECT_EQ(o->entries[2].key, "");
    // get_string takes the first "type", while entry 7 still holds the later value.
    EXPECT_EQ(json::get_string(*o, "type"), "settings");
    EXPECT_EQ(json::get_string(*o, every), every);
    EXPECT_EQ(json::get_u64(*o, "n"), kMax);
    EXPECT_EQ(json::get_u64(*o, "z"), 0u);
    EXPECT_TRUE(json::get_bool(*o, "on"));
    EXPECT_FALSE(json::get_bool(*o, "off"));
    // get_bool returning false cannot tell false apart from a missing key, so the kind is checked
    // separately.
    EXPECT_EQ(o->entries[6].kind, JsonEntry::Boolean);
    EXPECT_EQ(o->entries[7].value, "again");
}
