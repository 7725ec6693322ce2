// The peer messages of transfers and remote folders, as the dispatcher
// hands them over: files arriving, acknowledgements and aborts of our own
// sends, folder listings, fetches and clipboard batches.
#include <dirent.h>

#include <algorithm>

#include <fmt/format.h>

#include "msgs.h"
#include "net.h"
#include "paths.h"
#include "peer_message.h"
#include "session_shared.h"
#include "transfer.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace net {

namespace {

// A transfer bound to a technician answers that technician only; one
// without a slot is matched by its ID alone.
bool owned_by(const ViewerSlot& owner, const ViewerSlot& sender) { return !owner || owner == sender; }

struct Ctx {
    explicit Ctx(const TransferOrigin& from)
        : conn(from.conn), shared(from.shared), s(*from.shared), sender(from.sender), events(from.events),
          from_technician(from.from_technician) {}

    const std::shared_ptr<ws7::WsConnection>& conn;
    const std::shared_ptr<SessionShared>& shared;
    SessionShared& s;
    ViewerSlot sender;
    const EventSender& events;
    bool from_technician = false;  // else from the host this computer views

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
        fs::path base = paths::received_files_dir();
        {
            std::lock_guard lk(c.s.fetch_mu);
            if (c.s.fetch_folder) base = *c.s.fetch_folder;
        }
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
    std::lock_guard lk(c.s.incoming_mu);
    const bool free = !c.s.incoming_file || c.s.incoming_file->slot == c.sender;
    if (!free || !dest) {
        if (abort_on_refusal) c.abort(f.id);
        return;
    }
    if (auto& earlier = c.s.incoming_file) {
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
    c.s.incoming_file = std::move(record);
}

void handle_transfer(const TransferOrigin& from, const msgs::FileChunk& chunk) {
    const Ctx c(from);
    const std::uint32_t id = chunk.id;
    std::optional<IncomingFile> dropped;
    std::string error;
    {
        std::lock_guard lk(c.s.incoming_mu);
        auto& in = c.s.incoming_file;
        if (!in || in->transfer_id != id || !owned_by(in->slot, c.sender)) return;
        auto r = transfer::receive_chunk(*in, chunk.data, c.events);
        if (r) {
            if (*r) c.reply(msgs::file_ack_message(id, **r));
            return;
        }
        error = r.error();
        dropped = std::move(in);
        in.reset();
    }
    post_transfer_event(c.events, TransferEvent::Failed{"", error});
    c.abort(id);
    dropped.reset();  // closes and removes the part file
}

void handle_transfer(const TransferOrigin& from, const msgs::FileEnd& end) {
    const Ctx c(from);
    const std::uint32_t id = end.id;
    std::optional<IncomingFile> taken;
    {
        std::lock_guard lk(c.s.incoming_mu);
        auto& in = c.s.incoming_file;
        if (!in || in->transfer_id != id || !owned_by(in->slot, c.sender)) return;
        taken = std::move(in);
        in.reset();
    }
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
// relay is still delivering. An offset of none is an abort; an ID of none,
// one for whatever is current.
void delivery_answered(const Ctx& c, std::optional<std::uint32_t> id, std::optional<std::uint64_t> offset) {
    std::lock_guard lk(c.s.delivery_mu);
    auto& d = c.s.relay_delivery;
    if (!d || !owned_by(d->slot, c.sender)) return;
    if (id && d->transfer_id != *id) {
        if (std::find(d->earlier.begin(), d->earlier.end(), *id) != d->earlier.end()) d->last_word = c.s.clock->now();
        return;
    }
    if (offset && *offset < d->transfer->size) {
        d->last_word = c.s.clock->now();
        return;
    }
    d.reset();
}

}  // namespace

void handle_transfer(const TransferOrigin& from, const msgs::FileAck& ack) {
    const Ctx c(from);
    const std::uint32_t id = ack.id;
    const std::uint64_t offset = ack.received;
    {
        std::lock_guard lk(c.s.send_mu);
        const auto& cur = c.s.current_send;
        if (cur && cur->transfer && cur->transfer_id == id && owned_by(cur->slot, c.sender))
            transfer::record_ack(*cur->transfer, offset);
    }
    delivery_answered(c, id, offset);
}

void handle_transfer(const TransferOrigin& from, const msgs::FileAbort& abort) {
    const Ctx c(from);
    // Without an ID it applies to whatever is current.
    const bool has_id = abort.id.has_value();
    const std::uint32_t id = abort.id.value_or(0);
    auto matches = [&](std::uint32_t other) { return !has_id || other == id; };
    std::optional<IncomingFile> cancelled;
    {
        std::lock_guard lk(c.s.incoming_mu);
        auto& in = c.s.incoming_file;
        if (in && matches(in->transfer_id) && owned_by(in->slot, c.sender)) {
            cancelled = std::move(in);
            in.reset();
        }
    }
    if (cancelled) transfer::fail_incoming(*cancelled, "o envio foi cancelado", c.events);
    delivery_answered(c, has_id ? std::optional(id) : std::nullopt, std::nullopt);

    constexpr const char* kRefused = "o outro computador cancelou ou não pôde gravar o arquivo";
    {
        std::lock_guard lk(c.s.send_mu);
        auto& cur = c.s.current_send;
        if (cur && matches(cur->transfer_id) && owned_by(cur->slot, c.sender)) {
            const std::string name = cur->file_name;
            if (cur->transfer && !transfer::is_finished(*cur->transfer)) replace_current_send(c.s, cur, nullptr);
            post_transfer_event(c.events, TransferEvent::Failed{name, kRefused});
            return;
        }
    }
    if (!has_id) return;
    std::optional<std::string> name;
    {
        std::lock_guard lk(c.s.recent_mu);
        for (const auto& r : c.s.recent_sends)
            if (r.transfer_id == id) {
                name = r.file_name;
                break;
            }
    }
    if (name) post_transfer_event(c.events, TransferEvent::Failed{*name, kRefused});
}

void handle_transfer(const TransferOrigin& from, const msgs::FolderListRequest& request) {
    const Ctx c(from);
    const std::string& text = request.path;
    Result<transfer::Listing> listing = fail("o caminho não existe");
    if (utf8::trim(text).empty())
        listing = transfer::list_folder(text);  // the drive roots
    else if (const auto path = host_path(text))
        listing = transfer::list_folder(path->string());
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
    {
        std::lock_guard lk(c.s.fetch_mu);
        c.s.fetch_folder = dir->string();
    }
    transfer::ScratchFolder replaced(*dir);
    {
        std::lock_guard lk(c.s.clipboard_mu);
        c.s.clipboard_folder = dir->string();
        std::swap(replaced, c.s.clipboard_kept);
    }
    // The previous batch's folder goes now, or with the file still being
    // written into it.
    if (!replaced.path().empty()) {
        std::lock_guard lk(c.s.incoming_mu);
        if (auto& in = c.s.incoming_file; in && is_within(in->folder, replaced.path()))
            in->batch_folder = std::move(replaced);
    }
    replaced.remove();  // outside the locks
}

void handle_transfer(const TransferOrigin& from, const msgs::ClipboardFilesEnd&) {
    const Ctx c(from);
    std::optional<std::string> folder;
    {
        std::lock_guard lk(c.s.clipboard_mu);
        folder = std::exchange(c.s.clipboard_folder, std::nullopt);
    }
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

void start_requested_send(const std::shared_ptr<ws7::WsConnection>& conn, ViewerSlot slot,
                          std::uint32_t transfer_id) {
    if (conn) send_transfer_abort(*conn, slot, transfer_id);
}

}  // namespace net
