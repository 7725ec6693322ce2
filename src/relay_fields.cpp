#include "relay_fields.h"

namespace net {

namespace {

struct Bound {
    std::string_view key;
    std::size_t limit;
};

struct TypeBounds {
    std::string_view type;
    Bound fields[3];
};

constexpr Bound kNone{"", 0};

constexpr TypeBounds kTable[] = {
    {"incoming", {{"session", kSessionBytes}, {"from", kIdBytes}, kNone}},
    {"incoming_cancelled", {{"session", kSessionBytes}, kNone, kNone}},
    {"connect_pending", {{"session", kSessionBytes}, {"target", kNameBytes}, kNone}},
    {"connect_result", {{"session", kSessionBytes}, {"target", kNameBytes}, kNone}},
    {"session_started", {{"session", kSessionBytes}, {"peer", kIdBytes}, {"peerAlias", kNameBytes}}},
    {"ended", {{"session", kSessionBytes}, kNone, kNone}},
    {"presence", {{"online", kPresenceBytes}, kNone, kNone}},
};

}  // namespace

std::optional<OversizedField> oversized_field(std::string_view type, const JsonObject& m) {
    for (const TypeBounds& t : kTable) {
        if (t.type != type) continue;
        for (const Bound& b : t.fields) {
            if (b.key.empty()) break;
            // Only a string counts as the field's text: anything else reads as empty.
            const JsonEntry* e = m.find(b.key);
            if (e && e->kind == JsonEntry::String && e->value.size() > b.limit)
                return OversizedField{b.key, e->value.size(), b.limit};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace net
