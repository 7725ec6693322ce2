#pragma once
// File transfers as the session record holds them: the current outgoing
// file, the file being received, the sender and receiver steps, remote
// folders, and the engine's entry points that the command loop and the
// dispatcher call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"
#include "channels.h"
#include "clock.h"
#include "fd.h"
#include "lock_order.h"
#include "net/lane.h"
#include "result.h"
#include "sha256.h"
#include "timeouts.h"
#include "turn_queue.h"
#include "viewer_slot.h"
#include "withheld_folder.h"

namespace ws7 {
struct WsConnection;
}
namespace msgs {
struct FileStartFields;
struct FileChunk;
struct FileEnd;
struct FileAck;
struct FileAbort;
struct FolderListRequest;
struct FolderReply;
struct FetchPath;
struct ClipboardFilesBegin;
struct ClipboardFilesEnd;
struct FileManifest;
}  // namespace msgs
struct SessionShared;

namespace transfer {

using namespace std::chrono_literals;

inline constexpr std::uint64_t kWindow = 2 * 1024 * 1024;
inline constexpr std::uint64_t kSmallWindow = 512 * 1024;
inline constexpr std::uint64_t kSmallAckBelow = 1024 * 1024;  // an acknowledgement below this narrows the window
inline constexpr std::uint64_t kAckEvery = 128 * 1024;
inline constexpr std::uint64_t kMaxReceiveSize = 21474836480ull;  // 20 GiB
inline constexpr std::size_t kMaxNameChars = 200;
// A name must leave room for ".{name}.{id}.part" (17 bytes at most) within
// the file system's 255-byte limit; " (9999)" needs less.
inline constexpr std::size_t kMaxNameBytes = 255 - 17;
inline constexpr int kLastFreeName = 9999;
inline constexpr std::size_t kMaxWalkFiles = 50000;
inline constexpr std::size_t kRecentSends = 32;

// Waits and intervals of a sender; tests pass short ones.
struct SendTimings {
    Clock::duration no_progress = 60s;       // window full without a new acknowledgement
    Clock::duration window_poll = 1s;        // longest single wait for an acknowledgement
    Clock::duration progress_interval = 250ms;
    // How long a file sent over the relay may still be on its way there when
    // its receiver does not confirm it (see RelayDelivery).
    Clock::duration unconfirmed_on_relay = timeouts::kRelayDeliveryUnconfirmed;
    Clock::duration empty_file_on_relay = timeouts::kRelayDeliveryEmptyFile;
};

// One outgoing file, shared by its sender thread, the dispatcher and whoever waits for it.
struct OutgoingTransfer {
    explicit OutgoingTransfer(std::uint64_t file_size = 0) : size(file_size) {}

    OrderedMutex ack_mu{LockRank::TransferAck};
    std::condition_variable_any ack_cv;
    std::uint64_t acked = 0;  // largest offset acknowledged
    std::uint64_t size = 0;
    std::atomic<bool> small_ack{false};  // sticky for the rest of the file
    std::atomic<bool> cancelled{false};

    mutable OrderedMutex finish_mu{LockRank::TransferFinish};
    std::condition_variable_any finish_cv;
    std::atomic<bool> finished{false};
    Clock::time_point finished_at{};  // under finish_mu, once finished
};

bool is_finished(const OutgoingTransfer& t);
// When the sender thread was done; none before.
std::optional<Clock::time_point> finished_at(const OutgoingTransfer& t);
// Blocks, without a time-out, until the sender thread is done.
void wait_finished(OutgoingTransfer& t);
// Sets the finished flag and wakes every waiter.
// `announce` runs in the same step, so whoever sees the announcement also
// sees the transfer finished, and a waiter wakes only after it.
void mark_finished(OutgoingTransfer& t, const std::function<void()>& announce = {});
// Sets the cancel flag (unless finished) and wakes the sender.
void cancel(OutgoingTransfer& t);
// FileAck: the window moves; an early small acknowledgement narrows it for good.
void record_ack(OutgoingTransfer& t, std::uint64_t offset);

// Sends one peer message to where the transfer goes.
using Transport = std::function<Status(ByteView)>;
// Over the connection to the viewer slot (no slot: to the single peer), on
// the lane the transfer started on.
Transport slot_transport(std::shared_ptr<ws7::WsConnection> conn, ws7::Lane lane, ViewerSlot slot);
// Over whatever path the session has now.
Transport session_transport(std::shared_ptr<ws7::WsConnection> conn, ViewerSlot slot);
// Whether the transfer's path still reaches the peer: the error once it no
// longer can (its direct link ended).
using PathCheck = std::function<Status()>;
// The lane's: a relay lane always reaches it, a direct one while its link lasts.
PathCheck lane_check(std::shared_ptr<ws7::WsConnection> conn, const ws7::Lane& lane);

struct OpenedFile {
    std::string name;
    std::uint64_t size = 0;
    UniqueFd file;
};
// The name a path's file or folder is sent and told by: its last component
// (a trailing "/" read past), or "arquivo" when it has no ordinary one ("/",
// ".."), so that no failure goes without a name.
std::string file_name_of(const std::filesystem::path& path);
// Regular files only, opened without blocking (a FIFO must never hang the
// caller); the name is file_name_of the path.
Result<OpenedFile> open_for_send(const std::filesystem::path& path);

// The inputs of one per-file sender thread.
struct FileSendJob {
    EventSender events;
    std::string name;
    std::string folder;
    Transport send;
    std::shared_ptr<OutgoingTransfer> transfer;
    std::uint64_t size = 0;
    UniqueFd file;
    std::uint32_t id = 0;
    ViewerSlot slot;
    std::uint8_t flags = 0;
    std::shared_ptr<Clock> clock;  // null: the system clock
    SendTimings timings;
    // FileAbort when `send` can no longer reach the peer (its link ended).
    Transport control;
    // Asked while the sender waits for acknowledgements: what was sent on a
    // path that ended is lost with it, and no answer will come. Null: the
    // path never ends.
    PathCheck path;
};

// True once the whole file went out, false when the cancel flag stopped it.
Result<bool> send_file(FileSendJob& job);
// send_file, then FileAbort for an error of an uncancelled send; marks the
// transfer finished before it posts Done or Failed.
void send_thread(FileSendJob job);

// ---- receiving ----

// Removes the file at its path when dropped, unless released first.
class PartFile {
public:
    PartFile() = default;
    explicit PartFile(std::filesystem::path p) : path_(std::move(p)) {}
    PartFile(PartFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    PartFile& operator=(PartFile&& o) noexcept {
        if (this != &o) {
            remove();
            path_ = std::exchange(o.path_, {});
        }
        return *this;
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    void release() { path_.clear(); }
    void remove();

private:
    std::filesystem::path path_;
};

// A folder this process made for itself, removed with all it holds when
// dropped or, if the process ends first, by remove_scratch_folders.
class ScratchFolder {
public:
    ScratchFolder() = default;
    explicit ScratchFolder(std::filesystem::path p);
    ScratchFolder(ScratchFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    ScratchFolder& operator=(ScratchFolder&& o) noexcept {
        if (this != &o) {
            remove();
            path_ = std::exchange(o.path_, {});
        }
        return *this;
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    void remove();

private:
    std::filesystem::path path_;
};

}  // namespace transfer

// The send of the session; dropping it cancels its transfer.
struct CurrentSend {
    std::string file_name;
    std::shared_ptr<transfer::OutgoingTransfer> transfer;
    std::uint32_t transfer_id = 0;
    ViewerSlot slot;

    CurrentSend() = default;
    CurrentSend(const CurrentSend&) = delete;
    CurrentSend& operator=(const CurrentSend&) = delete;
    ~CurrentSend();
};

// A file that went over the relay, until its receiver confirms it whole (the
// acknowledgement of its last byte) or aborts it: till then its last
// messages may still be on their way there, and a new transfer that took the
// direct link would overtake them. Its relay run stays counted meanwhile.
struct RelayDelivery {
    std::uint32_t transfer_id = 0;
    ViewerSlot slot;
    std::shared_ptr<transfer::OutgoingTransfer> transfer;
    std::shared_ptr<ws7::RelayRun> run;
    // Without a word of the receiver for this long after the sender's end,
    // it is taken as gone.
    Clock::duration unconfirmed_for{};
    // Files sent over the relay before this one, whose messages may still be
    // arriving ahead of it (at most kRecentSends, oldest first).
    std::vector<std::uint32_t> earlier;
    // The receiver's last answer about any of them or this one: while it
    // keeps answering, the relay is still delivering.
    std::optional<Clock::time_point> last_word;
};
// Since when a delivery has gone without a word of its receiver: the later
// of its sender's end and that word; none while the sender is under way.
std::optional<Clock::time_point> unconfirmed_since(const RelayDelivery& d);

namespace transfer {
// A transfer bound to a technician answers that technician only; one
// without a slot is matched by its ID alone.
inline bool owned_by(const ViewerSlot& owner, const ViewerSlot& sender) { return !owner || owner == sender; }
}  // namespace transfer

// A send that left the current send, kept so that a late answer still finds its name.
struct RecentSend {
    std::uint32_t transfer_id = 0;
    std::string file_name;
};

// The file being received. Dropping it closes the part file and removes it
// from the disk, unless it was saved.
struct IncomingFile {
    std::string name;  // sanitised
    std::uint32_t transfer_id = 0;
    ViewerSlot slot;   // of the sender
    UniqueFd fd;       // the open part file; invalid once closed
    std::filesystem::path folder;
    // The folder of an earlier clipboard batch that this file is still being
    // written into: kept until the file is done.
    transfer::ScratchFolder batch_folder;
    transfer::PartFile part;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    Sha256State digest = sha256::start();
    std::optional<std::uint64_t> last_percent;
    Clock::time_point started{};
    Clock::time_point last_progress{};
    std::uint64_t last_acked = 0;
    std::uint8_t flags = 0;
    // Its messages come over the direct link: the link's end loses the rest.
    bool over_link = false;
    std::shared_ptr<Clock> clock;
};

namespace transfer {

// Keeps the last component, replaces what no file system takes, trims blanks
// and dots, keeps 200 characters and at most kMaxNameBytes bytes; "arquivo"
// when nothing is left.
std::string sanitize_name(std::string_view raw);
// "{stem} ({n}).{ext}", the extension being what follows the last dot that
// is not the first character.
std::string numbered_name(std::string_view name, int n);
// Renames the part file to the name, or the first free "name (n)", never
// replacing an existing file. The final path.
Result<std::filesystem::path> save_under_free_name(const std::filesystem::path& part,
                                                   const std::filesystem::path& folder, std::string_view name);

// A new part file in the folder and its record; none after posting Failed.
std::optional<IncomingFile> begin_receive(std::uint32_t id, std::uint64_t size, std::string_view raw_name,
                                          const std::filesystem::path& folder, const EventSender& events,
                                          std::shared_ptr<Clock> clock = nullptr);
// Writes and hashes one chunk; the offset to acknowledge, if one is due.
Result<std::optional<std::uint64_t>> receive_chunk(IncomingFile& f, ByteView data, const EventSender& events);
// Closes and removes the part file and posts Failed {name, error}.
void fail_incoming(IncomingFile& f, const std::string& error, const EventSender& events);
// After FileEnd: closes the part file, checks its size and digest and saves
// it under a free name. The saved path, or the failure text.
Result<std::filesystem::path> finish_receive(IncomingFile& f, ByteView digest);

// A folder text of the peer under a base folder: split at "/" and "\",
// refused when absolute, holding "..", or holding a NUL byte.
std::optional<std::filesystem::path> contained_join(const std::filesystem::path& base, std::string_view text);

// ---- folders ----

struct BatchEntry {
    std::filesystem::path path;
    std::string folder;  // relative folder text: the root's own name first
};

// Every regular file under the root, without following symbolic links;
// stops growing at the first folder boundary past max_files. The withheld
// folder, the root included, is passed over as an unreadable one is;
// `withheld_met` is then set.
std::vector<BatchEntry> walk_folder(const std::filesystem::path& root, std::size_t max_files = kMaxWalkFiles,
                                    const WithheldFolder& withheld = {}, bool* withheld_met = nullptr);

struct Listing {
    std::string path;
    std::vector<FolderEntry> entries;
};
// The folder's members, without the withheld folder's own entry.
Result<Listing> list_folder(std::string_view path, const WithheldFolder& withheld = {});
// Folders first, then by lower-cased names compared bytewise.
bool listing_order(const FolderEntry& a, const FolderEntry& b);
std::string lower_case(std::string_view s);

// A new folder only this user can enter, made with mkdtemp under TMPDIR (or
// /tmp), named prefix + six random characters.
Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix);
std::filesystem::path temp_root();

// At exit: removes every scratch folder still held (nothing destroys them then).
void remove_scratch_folders();

}  // namespace transfer

namespace net {

// What dropping a current send does: cancels its transfer unless finished.
void cancel_send(CurrentSend& send);

// The path for a new transfer: the session's of now, except that while a file
// sent over the relay may still be on its way there, the relay again.
ws7::Lane transfer_lane(SessionShared& s, ws7::WsConnection& conn);

// FileAbort for the ID; the result is ignored.
void send_transfer_abort(ws7::WsConnection& conn, ViewerSlot slot, std::uint32_t id);
void post_transfer_event(const EventSender& events, TransferEvent event);
// The person at the host reads that a technician asked for the data folder.
void post_withheld_notice(const EventSender& events);

// A single file or a folder tree for the peer.
void start_file_send(const std::shared_ptr<ws7::WsConnection>& conn, const std::shared_ptr<SessionShared>& shared,
                     const std::string& path, const std::string& dest_folder, const EventSender& events,
                     const transfer::SendTimings& timings = {});

struct BatchInputs {
    std::shared_ptr<SessionShared> shared;
    std::shared_ptr<ws7::WsConnection> conn;
    ViewerSlot slot;
    std::optional<std::string> session;  // of the slot at start
    std::uint64_t generation = 0;
    std::vector<transfer::BatchEntry> entries;
    std::optional<std::string> destination;
    std::uint8_t flags = 0;
    // A clipboard batch: ClipboardFilesBegin right before its first file,
    // ClipboardFilesEnd after its last.
    bool markers = false;
    EventSender events;
    transfer::SendTimings timings;
    // Every message of the batch, markers included, keeps to one path.
    ws7::Lane lane;
    // A clipboard batch's place among the session's: taken when it is asked
    // for, ended with the batch.
    TurnQueue::Turn turn;
    // A technician's fetch: no file of this folder goes, whatever path led to it.
    transfer::WithheldFolder withheld;
};
// The inputs with the session's generation and, for a slot, its session taken now.
BatchInputs batch_inputs(const std::shared_ptr<SessionShared>& shared, std::shared_ptr<ws7::WsConnection> conn,
                         ViewerSlot slot, std::vector<transfer::BatchEntry> entries, const EventSender& events);
bool batch_cancelled(const BatchInputs& batch);
void batch_send_thread(BatchInputs batch);
// Starts batch_send_thread detached.
void start_batch_send(BatchInputs batch);

// A session's requests for host files wait here for the one thread that
// serves them in order, without a thread or an open file each.
class FetchQueue {
public:
    struct Waiting {
        std::filesystem::path path;
        BatchInputs batch;  // without its session record, which the runner holds
    };
    // The request goes to the runner: when none runs, `start` starts one
    // with it; else it waits its turn. False when it is refused: no runner
    // could be started, or too many wait.
    bool add(Waiting request, const std::function<bool(Waiting)>& start);
    // The runner's next request; none: the queue is empty and the runner ends.
    std::optional<Waiting> next();

private:
    OrderedMutex mu_{LockRank::FetchQueue};
    std::deque<Waiting> waiting_;
    bool running_ = false;
};
// Requests beyond these, while one is served, are refused.
inline constexpr std::size_t kMaxWaitingFetches = 16;
// A file or folder tree the peer asked for, bound to its slot: served after
// the earlier requests, or refused with a failure event when too many wait.
void queue_fetch(const std::shared_ptr<SessionShared>& shared, const std::shared_ptr<ws7::WsConnection>& conn,
                 ViewerSlot slot, std::filesystem::path path, const EventSender& events,
                 const transfer::SendTimings& timings = {});

// Files and folder trees as one clipboard batch, its turn taken now; none
// when there is nothing to send.
std::optional<BatchInputs> clipboard_batch(const std::shared_ptr<ws7::WsConnection>& conn,
                                           const std::shared_ptr<SessionShared>& shared,
                                           const std::vector<std::string>& paths, const EventSender& events,
                                           const transfer::SendTimings& timings = {});
// Files and folder trees as one clipboard batch.
void send_clipboard_files(const std::shared_ptr<ws7::WsConnection>& conn,
                          const std::shared_ptr<SessionShared>& shared, const std::vector<std::string>& paths,
                          const EventSender& events, const transfer::SendTimings& timings = {});

// Where a message of file transfers or remote folders came from, once the
// dispatcher let it in: the sender's viewer slot, where replies go, and
// whether it came to the host session (a technician's folder choice counts
// on a host only).
struct TransferOrigin {
    const std::shared_ptr<ws7::WsConnection>& conn;
    const std::shared_ptr<SessionShared>& shared;  // not null
    ViewerSlot sender;
    const EventSender& events;
    bool from_technician = false;  // else from the host this computer views
    bool over_link = false;        // else through the relay
};
// Kinds 12 to 16, on a host or a viewer.
void handle_transfer(const TransferOrigin& from, const msgs::FileStartFields& start);
void handle_transfer(const TransferOrigin& from, const msgs::FileChunk& chunk);
void handle_transfer(const TransferOrigin& from, const msgs::FileEnd& end);
void handle_transfer(const TransferOrigin& from, const msgs::FileAck& ack);
void handle_transfer(const TransferOrigin& from, const msgs::FileAbort& abort);
// 18 and 20 on a host, 19 on a viewer, 21, 22 and 28 on either.
void handle_transfer(const TransferOrigin& from, const msgs::FolderListRequest& request);
void handle_transfer(const TransferOrigin& from, msgs::FolderReply& reply);
void handle_transfer(const TransferOrigin& from, const msgs::FetchPath& fetch);
void handle_transfer(const TransferOrigin& from, const msgs::ClipboardFilesBegin& begin);
void handle_transfer(const TransferOrigin& from, const msgs::ClipboardFilesEnd& end);
void handle_transfer(const TransferOrigin& from, const msgs::FileManifest& manifest);
// The direct link ended: the file that was coming over it is given up, as
// what was still on its way is lost with the link.
void drop_link_transfers(SessionShared& s, const EventSender& events);
// The answer to a request for a file of a manifest: this side offers none.
void start_requested_send(const std::shared_ptr<ws7::WsConnection>& conn, ViewerSlot slot,
                          std::uint32_t transfer_id);

}  // namespace net
