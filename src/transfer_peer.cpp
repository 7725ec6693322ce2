// The peer messages of transfers and remote folders, as the dispatcher
// hands them over: files arriving, acknowledgements and aborts of our own
// sends, folder listings, fetches and clipboard batches.
#include <dirent.h>

#include <algorithm>

#include <fmt/format.h>

#include "msgs.h"
#include "net.h"
#include "net/ws7.h"
#include "paths.h"
#include "peer_message.h"
#include "session_shared.h"
#include "transfer.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace net {

namespace {

using transfer::owned_by;

struct Ctx {
    explicit Ctx(const TransferOrigin& from)
        : conn(from.conn), shared(from.shared), s(*from.shared), sender(from.sender), events(from.events),
          from_technician(from.from_technician), over_link(from.over_link) {}

    const std::shared_ptr<ws7::WsConnection>& conn;
    const std::shared_ptr<SessionShared>& shared;
    SessionShared& s;
    ViewerSlot sender;
    const EventSender& events;
    bool from_technician = false;  // else from the host this computer views
    bool over_link = false;

    void reply(const Bytes& message) const {
        if (conn) (void)send_to_slot(*conn, sender, message);
    }
    void abort(std::uint32_t id) const { reply(msgs::file_abort_message(id)); }
};

// A path a technician names on this host, for receiving, listing and
// fetching alike: absolute as written, relative under the received-files
// folder; none for an empty text or one that would leave that folder.
std::optional<fs::path> host_path(std::string_view text) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    if (text.starts_with('/')) return fs::path(text);
    return transfer::contained_join(paths::received_files_dir(), text);
}

// Where a file of this FileStart goes; none for a folder text that is refused.
std::optional<fs::path> destination(const Ctx& c, const msgs::FileStartFields& f) {
    if (f.flags & msgs::kToFetchFolder) {
        const fs::path base = c.s.folders.fetch_folder().value_or(paths::received_files_dir().string());
        return transfer::contained_join(base, f.folder);
    }
    if (f.folder.find('\0') != std::string::npos) return std::nullopt;
    // Only the technician picks where files land: a host follows a folder it
    // names; anything else stays inside the received-files folder, keeping
    // the relative folders of a tree, and a text that would leave it is dropped.
    const fs::path base = paths::received_files_dir();
    if (c.from_technician) return host_path(f.folder).value_or(base);
    return transfer::contained_join(base, f.folder).value_or(base);
}

// A file whose end never came because its sender began another.
constexpr const char* kOvertaken = "o arquivo chegou incompleto: outro envio começou antes do fim";

}  // namespace

void handle_transfer(const TransferOrigin& from, const msgs::FileStartFields& f) {
    const Ctx c(from);
    const bool abort_on_refusal = (f.flags & msgs::kAbortOnRefusal) != 0;
    if (f.flags & msgs::kManifestAnswer) {
        c.abort(f.id);  // this side never asks for manifest files
        return;
    }
    const auto dest = destination(c, f);
    // The program's own folder takes nothing from a technician: a settings.json
    // planted there would let him back in unattended.
    if (dest && c.from_technician && transfer::WithheldFolder::data_folder().holds(*dest)) {
        post_transfer_event(c.events, TransferEvent::Failed{transfer::sanitize_name(f.name),
                                                            fmt::format("não foi possível criar o arquivo: {}",
                                                                        transfer::withheld_error())});
        post_withheld_notice(c.events);
        if (abort_on_refusal) c.abort(f.id);
        return;
    }
    c.s.incoming.with([&](std::optional<IncomingFile>& earlier) {
        const bool free = !earlier || earlier->slot == c.sender;
        if (!free || !dest) {
            if (abort_on_refusal) c.abort(f.id);
            return;
        }
        if (earlier) {
            // The same sender's earlier file is given up, and both sides hear of it:
            // its sender may already have reported it sent.
            transfer::fail_incoming(*earlier, kOvertaken, c.events);
            if (earlier->flags & msgs::kAbortOnRefusal) c.abort(earlier->transfer_id);
            earlier.reset();
        }
        auto record = transfer::begin_receive(f.id, f.size, f.name, *dest, c.events, c.s.clock);
        if (!record) {
            if (abort_on_refusal) c.abort(f.id);
            return;
        }
        record->slot = c.sender;
        record->flags = f.flags;
        record->over_link = c.over_link;
        earlier = std::move(record);
    });
}

void handle_transfer(const TransferOrigin& from, const msgs::FileChunk& chunk) {
    const Ctx c(from);
    const std::uint32_t id = chunk.id;
    std::optional<IncomingFile> dropped;
    std::string error;
    c.s.incoming.with([&](std::optional<IncomingFile>& in) {
        if (!in || in->transfer_id != id || !owned_by(in->slot, c.sender)) return;
        auto r = transfer::receive_chunk(*in, chunk.data, c.events);
        if (r) {
            if (*r) c.reply(msgs::file_ack_message(id, **r));
            return;
        }
        error = r.error();
        dropped = std::exchange(in, std::nullopt);
    });
    if (!dropped) return;
    post_transfer_event(c.events, TransferEvent::Failed{dropped->name, error});
    c.abort(id);
    dropped.reset();  // closes and removes the part file
}

void handle_transfer(const TransferOrigin& from, const msgs::FileEnd& end) {
    const Ctx c(from);
    const std::uint32_t id = end.id;
    std::optional<IncomingFile> taken =
        c.s.incoming.take_if([&](const IncomingFile& in) { return in.transfer_id == id && owned_by(in.slot, c.sender); });
    if (!taken) return;
    if (!end.digest) return;  // dropped: its part file goes with it
    auto saved = transfer::finish_receive(*taken, *end.digest);
    if (!saved) {
        transfer::fail_incoming(*taken, saved.error(), c.events);
        // Without this the sender would report a file as sent that was never saved.
        if (taken->flags & msgs::kAbortOnRefusal) c.abort(id);
        return;
    }
    post_transfer_event(c.events, TransferEvent::Done{utf8::lossy(saved->string()), taken->name});
}

namespace {

// The receiver has all of a file sent over the relay, or gave it up: nothing
// of it needs to keep a new transfer off the link any longer. Short of that,
// its answer about that file or an earlier one of the relay shows that the
// relay is still delivering.
void delivery_answered(const Ctx& c, std::optional<std::uint32_t> id, std::optional<std::uint64_t> offset) {
    c.s.deliveries.answered(c.sender, id, offset, c.s.clock->now());
}

}  // namespace

void handle_transfer(const TransferOrigin& from, const msgs::FileAck& ack) {
    const Ctx c(from);
    const std::uint32_t id = ack.id;
    const std::uint64_t offset = ack.received;
    c.s.sends.acknowledged(id, c.sender, offset);
    delivery_answered(c, id, offset);
}

void handle_transfer(const TransferOrigin& from, const msgs::FileAbort& abort) {
    const Ctx c(from);
    // Without an ID it applies to whatever is current.
    const bool has_id = abort.id.has_value();
    const std::uint32_t id = abort.id.value_or(0);
    auto matches = [&](std::uint32_t other) { return !has_id || other == id; };
    std::optional<IncomingFile> cancelled = c.s.incoming.take_if(
        [&](const IncomingFile& in) { return matches(in.transfer_id) && owned_by(in.slot, c.sender); });
    if (cancelled) {
        // A file that came over the link is aborted through the relay only
        // once its sender's link has ended: the peer has left the link.
        const bool link_ended = cancelled->over_link && !c.over_link;
        if (link_ended) c.s.link.peer_left();
        transfer::fail_incoming(*cancelled, link_ended ? std::string(ws7::kLinkEnded) : "o envio foi cancelado",
                                c.events);
    }
    delivery_answered(c, has_id ? std::optional(id) : std::nullopt, std::nullopt);

    constexpr const char* kRefused = "o outro computador cancelou ou não pôde gravar o arquivo";
    if (const auto name = c.s.sends.aborted(abort.id, c.sender))
        post_transfer_event(c.events, TransferEvent::Failed{*name, kRefused});
}

void handle_transfer(const TransferOrigin& from, const msgs::FolderListRequest& request) {
    const Ctx c(from);
    const std::string& text = request.path;
    Result<transfer::Listing> listing = fail("o caminho não existe");
    const auto withheld = transfer::WithheldFolder::data_folder();
    if (utf8::trim(text).empty()) {
        listing = transfer::list_folder(text);  // the drive roots
    } else if (const auto path = host_path(text)) {
        if (withheld.holds(*path)) {
            // As a folder this user may not read; its parent lists without it.
            listing = fail(transfer::withheld_error());
            post_withheld_notice(c.events);
        } else {
            listing = transfer::list_folder(path->string(), withheld);
        }
    }
    if (listing) listing->path = text;  // as the technician wrote it
    c.reply(listing ? msgs::folder_listing_reply(listing->path, listing->entries)
                    : msgs::folder_error_reply(listing.error()));
}

void handle_transfer(const TransferOrigin& from, msgs::FolderReply& r) {
    const Ctx c(from);
    post_event(c.events, UiEvent::FolderListing{std::move(r.path), std::move(r.entries), std::move(r.error)});
}

void handle_transfer(const TransferOrigin& from, const msgs::FetchPath& fetch) {
    const Ctx c(from);
    if (!c.conn) return;
    const auto path = host_path(fetch.path);
    if (!path) return;
    queue_fetch(c.shared, c.conn, c.sender, *path, c.events);
}

namespace {

bool is_within(const fs::path& p, const fs::path& folder) {
    return std::mismatch(folder.begin(), folder.end(), p.begin(), p.end()).first == folder.end();
}

}  // namespace

void handle_transfer(const TransferOrigin& from, const msgs::ClipboardFilesBegin&) {
    const Ctx c(from);
    auto dir = transfer::make_private_temp_dir("Palvero-Remote-Clip-");
    if (!dir) {
        post_event(c.events, UiEvent::Notice{fmt::format("Não foi possível receber os arquivos copiados: {}", dir.error())});
        return;
    }
    transfer::ScratchFolder replaced = c.s.folders.begin_batch(*dir);
    // The previous batch's folder goes now, or with the file still being
    // written into it.
    if (!replaced.path().empty())
        c.s.incoming.with([&](std::optional<IncomingFile>& in) {
            if (in && is_within(in->folder, replaced.path())) in->batch_folder = std::move(replaced);
        });
    replaced.remove();  // outside the locks
}

void handle_transfer(const TransferOrigin& from, const msgs::ClipboardFilesEnd&) {
    const Ctx c(from);
    const std::optional<std::string> folder = c.s.folders.end_batch();
    if (!folder) return;
    DIR* d = ::opendir(folder->c_str());
    if (d == nullptr) return;
    std::vector<std::string> members;
    while (const dirent* ent = ::readdir(d)) {
        const std::string_view n = ent->d_name;
        if (n == "." || n == "..") continue;
        members.push_back(utf8::lossy((fs::path(*folder) / ent->d_name).string()));
    }
    ::closedir(d);
    if (!members.empty()) post_event(c.events, UiEvent::ClipboardFilesReceived{std::move(members)});
}

// Offered files are not taken: nothing to keep.
void handle_transfer(const TransferOrigin&, const msgs::FileManifest&) {}

void drop_link_transfers(SessionShared& s, const EventSender& events) {
    std::optional<IncomingFile> lost = s.incoming.take_if([](const IncomingFile& in) { return in.over_link; });
    // Its sender learns of the end from its own link.
    if (lost) transfer::fail_incoming(*lost, std::string(ws7::kLinkEnded), events);
}

void start_requested_send(const std::shared_ptr<ws7::WsConnection>& conn, ViewerSlot slot,
                          std::uint32_t transfer_id) {
    if (conn) send_transfer_abort(*conn, slot, transfer_id);
}

}  // namespace net
