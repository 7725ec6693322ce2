// The peer messages as the dispatcher reads them: every input goes through
// the reader, and each of the larger parsers (chat lines, the monitor list,
// FileStart, the folder reply, the file manifest) sees it too. Where the
// project has the encoder, what parses is written again and must give the
// same fields back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "msgs.h"
#include "peer_message.h"
#include "utf8.h"

namespace {

void chat(ByteView m) {
    const auto c = msgs::parse_chat(m);
    if (!c) return;
    if (const auto* t = std::get_if<ChatMessage::Text>(&c->v)) {
        fuzz::require(utf8::valid(t->text), "chat text is UTF-8");
        fuzz::require(msgs::parse_chat(msgs::text_chat_message(t->text)) == c, "chat text round trip");
    } else if (const auto* n = std::get_if<ChatMessage::Named>(&c->v)) {
        fuzz::require(utf8::valid(n->name) && utf8::valid(n->text), "named chat is UTF-8");
    }
}

void monitors(ByteView m) {
    const auto list = msgs::decode_monitor_list(m);
    if (!list) return;
    const Bytes again = msgs::encode_monitor_list(list->first, list->second);
    fuzz::require(msgs::decode_monitor_list(again) == list, "monitor list round trip");
}

void file_start(ByteView m) {
    const auto f = msgs::parse_file_start(m);
    if (!f) return;
    fuzz::require(utf8::valid(f->folder), "the folder text is UTF-8");
    const auto again = msgs::file_start_message(f->id, f->size, f->flags, f->folder, f->name);
    if (!again) return;
    const auto back = msgs::parse_file_start(*again);
    fuzz::require(back && back->id == f->id && back->size == f->size && back->flags == f->flags &&
                      back->folder == f->folder && back->name == f->name,
                  "FileStart round trip");
}

void folder_reply(ByteView m) {
    const auto r = msgs::parse_folder_reply(m);
    if (r.error) {
        fuzz::require(utf8::valid(*r.error), "the error text is UTF-8");
        return;
    }
    fuzz::require(utf8::valid(r.path), "the path is UTF-8");
    for (const auto& e : r.entries) fuzz::require(utf8::valid(e.name), "entry names are UTF-8");
    if (r.path.empty() && r.entries.empty()) return;
    const auto back = msgs::parse_folder_reply(msgs::folder_listing_reply(r.path, r.entries));
    fuzz::require(!back.error && back.path == r.path && back.entries == r.entries, "folder reply round trip");
}

void manifest(ByteView m) {
    const auto f = msgs::parse_file_manifest(m);
    if (!f) return;
    fuzz::require(f->entries.size() <= msgs::kMaxManifestEntries, "manifest within its bound");
    for (const auto& e : f->entries) {
        // Every step of the name stays inside the folder it is meant for.
        std::string_view rest = e.name;
        for (;;) {
            const auto cut = rest.find_first_of("/\\");
            const auto part = rest.substr(0, cut);
            fuzz::require(!part.empty() && part != "." && part != "..", "manifest name stays in its folder");
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
    }
}

// What the reader gives points into the message and agrees with the kind's own parser.
void reader(ByteView m) {
    const auto v = msgs::read_message(m);
    if (!v) return;
    fuzz::require(!m.empty(), "an empty message reads as nothing");
    const auto inside = [&](ByteView part) {
        return part.empty() || (part.data() >= m.data() && part.data() + part.size() <= m.data() + m.size());
    };
    if (const auto* c = std::get_if<msgs::FileChunk>(&*v)) fuzz::require(inside(c->data), "a chunk's data is the message's");
    if (const auto* in = std::get_if<msgs::RemoteInput>(&*v)) fuzz::require(inside(in->message), "input is the message");
    if (const auto* c = std::get_if<ChatMessage>(&*v)) fuzz::require(msgs::parse_chat(m) == *c, "chat read as parsed");
    if (const auto* caps = std::get_if<msgs::ViewerCaps>(&*v))
        fuzz::require((caps->bits & ~msgs::ViewerCaps::kAll) == 0, "only the known capability bits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView m(data, size);
    reader(m);
    chat(m);
    monitors(m);
    file_start(m);
    folder_reply(m);
    manifest(m);
    (void)msgs::payload_text(m);
    return 0;
}
