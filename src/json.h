#pragma once
// Flat JSON objects: the control messages exchanged with the relay and the
// settings file. No nesting; numbers are kept as the characters written.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct JsonEntry {
    enum Kind : std::uint8_t { String = 0, Number = 1, Boolean = 2, Null = 3 };
    std::string key;
    std::uint8_t kind = String;
    std::uint8_t flag = 0;  // value of a boolean
    std::string value;      // decoded string, or the number's text
};

struct JsonObject {
    std::vector<JsonEntry> entries;  // in text order, duplicates kept
    // First entry with the key, or null.
    const JsonEntry* find(std::string_view key) const;
};

// One key/value for the writer. The texts are borrowed.
struct JsonPair {
    enum Kind : std::uint8_t { String = 0, Number = 1, Boolean = 2 };
    std::string_view key;
    std::uint8_t kind = String;
    std::uint8_t flag = 0;
    std::string_view text;
    std::uint64_t number = 0;
};

namespace json {

std::optional<JsonObject> parse_object(std::string_view text);
std::string write_object(std::span<const JsonPair> pairs);
inline std::string write_object(std::initializer_list<JsonPair> pairs) {
    return write_object(std::span<const JsonPair>(pairs.begin(), pairs.size()));
}

inline JsonPair str(std::string_view key, std::string_view value) {
    return {key, JsonPair::String, 0, value, 0};
}
inline JsonPair num(std::string_view key, std::uint64_t value) {
    return {key, JsonPair::Number, 0, {}, value};
}
inline JsonPair boolean(std::string_view key, bool value) {
    return {key, JsonPair::Boolean, static_cast<std::uint8_t>(value ? 1 : 0), {}, 0};
}

// Empty when missing or not a string.
std::string get_string(const JsonObject& o, std::string_view key);
// Tells a missing "password" (none) from an empty one.
std::optional<std::string_view> get_password(const JsonObject& o);
// A number entry read by the unsigned-decimal rule.
std::optional<std::uint64_t> get_u64(const JsonObject& o, std::string_view key);
// A number, or a string of digits with white space around it.
std::optional<std::uint64_t> get_number(const JsonObject& o, std::string_view key);
// True only for a boolean true.
bool get_bool(const JsonObject& o, std::string_view key);

// The unsigned-decimal rule on its own: optional '+', ASCII digits, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view digits);

}  // namespace json
