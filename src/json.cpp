/*
 * Reads and writes flat JSON objects. parse_object first requires the whole text to be UTF-8.
 * Reader then walks it once with a single index, accepting one object whose values are strings,
 * raw number text, booleans or null, and rejecting anything left after the closing brace. The
 * getters look up the first entry with a key and use it only if that entry is of the expected
 * kind. write_object emits pairs in order, escaping keys and strings and mending text that is not
 * UTF-8.
 */
#include "json.h"

#include "utf8.h"

const JsonEntry* JsonObject::find(std::string_view key) const {
    // Linear search where the first match wins, so with duplicate keys every getter sees only the
    // earliest entry.
    for (const auto& e : entries)
        if (e.key == key) return &e;
    return nullptr;
}

namespace json {
namespace {

// All structural characters are ASCII, so on valid UTF-8 a byte walk sees the
// same tokens as a character walk; multi-byte characters only occur inside
// strings, where they are copied through unchanged.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    std::optional<JsonObject> object() {
        JsonObject out;
        skip_ws();
        // A nested object or array never parses: value() has no case for '{' or '[', so the whole
        // text is rejected.
        if (!eat('{')) return std::nullopt;
        skip_ws();
        // An empty object "{}" is accepted.
        if (!eat('}')) {
            for (;;) {
                JsonEntry e;
                skip_ws();
                if (!string(e.key)) return std::nullopt;
                skip_ws();
                if (!eat(':')) return std::nullopt;
                skip_ws();
                if (!value(e)) return std::nullopt;
                out.entries.push_back(std::move(e));
                skip_ws();
                // After a comma the loop needs another key, so a trailing comma as in {"a":1,}
                // fails at string().
                if (eat(',')) continue;
                if (eat('}')) break;
                return std::nullopt;
            }
        }
        skip_ws();
        // Text after the object, as in "{} x", makes the whole parse fail.
        if (i_ != s_.size()) return std::nullopt;
        return out;
    }

private:
    bool at_end() const { return i_ >= s_.size(); }
    // Callers check at_end() first, because i_ may equal the size.
    char peek() const { return s_[i_]; }

    bool eat(char c) {
        if (at_end() || peek() != c) return false;
        ++i_;
        return true;
    }

    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
    }

    bool literal(std::string_view word) {
        // substr clamps at the end of the text, so a cut-off word like "tru" compares unequal
        // instead of reading past the end.
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool value(JsonEntry& e) {
        if (at_end()) return false;
        const char c = peek();
        if (c == '"') {
            e.kind = JsonEntry::String;
            return string(e.value);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            // Kept as written; the getters decide what the text means.
            e.kind = JsonEntry::Number;
            // Any run of digits, signs, dots and exponent letters is taken without checking number
            // grammar. For example, "-5" and "1-2e" are stored as written, and parse_unsigned
            // later rejects them.
            const std::size_t start = i_++;
            while (!at_end()) {
                const char d = peek();
                if (!((d >= '0' && d <= '9') || d == '+' || d == '-' || d == '.' || d == 'E' || d == 'e')) break;
                ++i_;
            }
            e.value.assign(s_.substr(start, i_ - start));
            return true;
        }
        if (c == 't') {
            e.kind = JsonEntry::Boolean;
            // The flag is set before the word is checked; if the word does not match, the whole
            // parse fails anyway.
            e.flag = 1;
            return literal("true");
        }
        if (c == 'f') {
            e.kind = JsonEntry::Boolean;
            e.flag = 0;
            return literal("false");
        }
        if (c == 'n') {
            e.kind = JsonEntry::Null;
            return literal("null");
        }
        return false;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The four hex digits after "\u".
    bool code_unit(unsigned& unit) {
        // i_ never exceeds the size, so this subtraction cannot wrap.
        if (s_.size() - i_ < 4) return false;
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = hex_digit(s_[i_ + k]);
            if (d < 0) return false;
            // For example, "00e9" gives 0xE9.
            unit = unit * 16 + static_cast<unsigned>(d);
        }
        i_ += 4;
        return true;
    }

    bool string(std::string& out) {
        if (!eat('"')) return false;
        for (;;) {
            if (at_end()) return false;
            const char c = s_[i_++];
            if (c == '"') return true;
            // Raw control characters inside a string are rejected; they must arrive escaped.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end()) return false;
            switch (s_[i_++]) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned unit;
                    if (!code_unit(unit)) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        unsigned low;
                        if (!literal("\\u") || !code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        // A lone low surrogate becomes U+FFFD instead of failing the parse.
                        utf8::append(out, 0xFFFD);
                    } else {
                        utf8::append(out, unit);
                    }
                    break;
                }
                default: return false;
            }
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

void write_quoted(std::string& out, std::string_view raw) {
    // The relay drops a connection whose text frame is not UTF-8, so a bad
    // text from elsewhere must not reach the wire as it is.
    std::string mended;
    std::string_view text = raw;
    // Only invalid input is copied; valid text is escaped straight from the caller's view.
    if (!utf8::valid(raw)) {
        mended = utf8::lossy(raw);
        text = mended;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
}

// Only the first entry with the key is checked. If that entry is of another kind, a later entry of
// the right kind is not used.
const JsonEntry* first_of_kind(const JsonObject& o, std::string_view key, std::uint8_t kind) {
    const JsonEntry* e = o.find(key);
    return e && e->kind == kind ? e : nullptr;
}

}  // namespace

std::optional<JsonObject> parse_object(std::string_view text) {
    // Strings are handed on as UTF-8 text; a text that is not UTF-8 is no message.
    if (!utf8::valid(text)) return std::nullopt;
    return Reader(text).object();
}

std::string write_object(std::span<const JsonPair> pairs) {
    std::string out = "{";
    bool first = true;
    for (const auto& p : pairs) {
        if (!first) out += ',';
        first = false;
        write_quoted(out, p.key);
        out += ':';
        switch (p.kind) {
            // Numbers are always written as plain unsigned decimals.
            case JsonPair::Number: out += std::to_string(p.number); break;
            case JsonPair::Boolean: out += p.flag ? "true" : "false"; break;
            default: write_quoted(out, p.text); break;
        }
    }
    out += '}';
    return out;
}

std::string get_string(const JsonObject& o, std::string_view key) {
    const JsonEntry* e = first_of_kind(o, key, JsonEntry::String);
    return e ? e->value : std::string();
}

std::optional<std::string_view> get_password(const JsonObject& o) {
    const JsonEntry* e = first_of_kind(o, "password", JsonEntry::String);
    if (!e) return std::nullopt;
    return std::string_view(e->value);
}

std::optional<std::uint64_t> get_u64(const JsonObject& o, std::string_view key) {
    const JsonEntry* e = first_of_kind(o, key, JsonEntry::Number);
    if (!e) return std::nullopt;
    // Number text such as "1.5", "-1" or "1e3" yields none.
    return parse_unsigned(e->value);
}

std::optional<std::uint64_t> get_number(const JsonObject& o, std::string_view key) {
    // If the first entry is a number that fails the rule, the string lookup below finds that same
    // first entry and also returns none.
    if (auto n = get_u64(o, key)) return n;
    const JsonEntry* e = first_of_kind(o, key, JsonEntry::String);
    if (!e) return std::nullopt;
    // For example, the string " 42 " gives 42 once trimmed.
    return parse_unsigned(utf8::trim(e->value));
}

bool get_bool(const JsonObject& o, std::string_view key) {
    const JsonEntry* e = first_of_kind(o, key, JsonEntry::Boolean);
    return e && e->flag != 0;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view digits) {
    // Only one leading '+' is dropped, so "++1" fails at the digit check.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;  // also a lone '+'
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Overflow is checked at each step, so 18446744073709551615 is accepted and
        // 18446744073709551616 returns none.
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
            return std::nullopt;
    }
    return value;
}

}  // namespace json
