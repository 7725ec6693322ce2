// Flat JSON: any text parses or is refused, and what parses, written again
// with the writer, reads back as the same entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = json::parse_object(text);
    if (!parsed) return 0;

    for (const auto& e : parsed->entries) {
        (void)json::get_number(*parsed, e.key);
        (void)json::get_password(*parsed);
        (void)json::get_bool(*parsed, e.key);
    }

    // The writer takes strings, booleans and unsigned numbers; a number is
    // carried when its text is the writer's own form of it.
    std::vector<JsonPair> pairs;
    std::vector<JsonEntry> want;
    for (const auto& e : parsed->entries) {
        if (e.kind == JsonEntry::String) {
            pairs.push_back(json::str(e.key, e.value));
        } else if (e.kind == JsonEntry::Boolean) {
            pairs.push_back(json::boolean(e.key, e.flag != 0));
        } else if (e.kind == JsonEntry::Number) {
            const auto n = json::parse_unsigned(e.value);
            if (!n || std::to_string(*n) != e.value) continue;
            pairs.push_back(json::num(e.key, *n));
        } else {
            continue;
        }
        want.push_back(e);
    }
    const std::string written = json::write_object(pairs);
    const auto again = json::parse_object(written);
    fuzz::require(again.has_value(), "written object parses");
    fuzz::require(again->entries.size() == want.size(), "same number of entries");
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& a = again->entries[i];
        const auto& b = want[i];
        fuzz::require(a.key == b.key && a.kind == b.kind && a.value == b.value &&
                          (a.kind != JsonEntry::Boolean || a.flag == b.flag),
                      "entry survives a write and a parse");
    }
    return 0;
}
