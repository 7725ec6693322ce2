#include "relay_fields.h"

#include <algorithm>

namespace net {

namespace {

enum class Shape {
    text,             // any text up to the limit
    id,               // an ID, also when missing: nobody else is named by it
    id_when_present,  // an ID, or nothing
    id_when_accepted, // an ID in an accepted answer; what was asked for in a refusal
};

struct Bound {
    std::string_view key;
    std::size_t limit;
    Shape shape = Shape::text;
};

struct TypeBounds {
    std::string_view type;
    Bound fields[3];
};

constexpr Bound kNone{"", 0};

constexpr TypeBounds kTable[] = {
    {"incoming", {{"session", kSessionBytes}, {"from", kIdBytes, Shape::id}, kNone}},
    {"incoming_cancelled", {{"session", kSessionBytes}, kNone, kNone}},
    // The computer the relay found for a connect.
    {"connect_pending", {{"session", kSessionBytes}, {"target", kIdBytes, Shape::id_when_present}, kNone}},
    {"connect_result", {{"session", kSessionBytes}, {"target", kNameBytes, Shape::id_when_accepted}, kNone}},
    {"session_started",
     {{"session", kSessionBytes}, {"peer", kIdBytes, Shape::id}, {"peerAlias", kNameBytes}}},
    {"ended", {{"session", kSessionBytes}, kNone, kNone}},
    {"presence", {{"online", kPresenceBytes}, kNone, kNone}},
};

bool must_be_id(Shape shape, const JsonObject& m, std::string_view text) {
    switch (shape) {
        case Shape::text: return false;
        case Shape::id: return true;
        case Shape::id_when_present: return !text.empty();
        case Shape::id_when_accepted: return json::get_bool(m, "accept");
    }
    return false;
}

}  // namespace

bool is_id(std::string_view text) {
    return text.size() == kIdBytes && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<BadField> bad_field(std::string_view type, const JsonObject& m) {
    for (const TypeBounds& t : kTable) {
        if (t.type != type) continue;
        for (const Bound& b : t.fields) {
            if (b.key.empty()) break;
            // Only a string counts as the field's text: anything else reads as empty.
            const JsonEntry* e = m.find(b.key);
            const std::string_view text = e && e->kind == JsonEntry::String ? std::string_view(e->value) : "";
            if (text.size() > b.limit) return BadField{b.key, text.size(), b.limit, false};
            if (must_be_id(b.shape, m, text) && !is_id(text)) return BadField{b.key, text.size(), b.limit, true};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace net
