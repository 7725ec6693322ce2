// The sending side of file transfers: one thread per file under flow
// control, batches that send a list of files one after another, and the
// sends that the command loop starts.
#include "transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "msgs.h"
#include "net.h"
#include "net/ws7.h"
#include "session_shared.h"
#include "sockets.h"
#include "thread_count.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace transfer {

namespace {

std::string network_error(const std::string& e) { return fmt::format("rede: {}", e); }

// Returns 100 for an empty file, so a zero-size send reports complete. The product goes through a
// 128-bit integer so `done * 100` cannot overflow for sizes above 2^64 / 100. For example, done 1
// and total 3 give 33.
std::uint64_t percent_of(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 100;
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(done) * 100 / total);
}

// Until fewer than `window` bytes sent are unacknowledged, or the send is
// cancelled; an error when no acknowledgement came for too long or the
// path to the peer ended meanwhile.
Status wait_for_window(const FileSendJob& job, const Clock& clock, std::uint64_t sent, std::uint64_t window) {
    // The unacknowledged amount is `sent - acked`, clamped to zero if an acknowledgement ever runs
    // past `sent`. For example, with 3 MiB sent, 1 MiB acked and a 2 MiB window, 2 MiB is
    // unacknowledged and the loop keeps waiting.
    OutgoingTransfer& t = *job.transfer;
    std::unique_lock lk(t.ack_mu);
    std::uint64_t seen = t.acked;
    auto since = clock.now();
    while ((sent > t.acked ? sent - t.acked : 0) >= window && !t.cancelled) {
        // The no-progress timer restarts each time `acked` moves, so `no_progress` counts from the
        // last advance, not from when the wait began.
        if (t.acked != seen) {
            seen = t.acked;
            since = clock.now();
        } else if (clock.now() - since >= job.timings.no_progress) {
            return fail("o outro computador não responde");
        }
        // Each sleep is bounded by `window_poll`, so the time-out and the path check are
        // re-examined even when no acknowledgement arrives to notify.
        t.ack_cv.wait_for(lk, job.timings.window_poll);
        if (!job.path) continue;
        lk.unlock();  // the path's locks rank before this one
        const Status reach = job.path();
        lk.lock();
        // Once relocked, the loop condition reads `acked` and `cancelled` again, since either may
        // have changed while the lock was released.
        if (!reach) return fail(network_error(reach.error()));
    }
    return {};
}

}  // namespace

bool is_finished(const OutgoingTransfer& t) {
    // The flag is read under `finish_mu` so that a caller observing it also observes whatever
    // `announce` did inside `mark_finished`.
    std::lock_guard lk(t.finish_mu);
    return t.finished.load();
}

std::optional<Clock::time_point> finished_at(const OutgoingTransfer& t) {
    std::lock_guard lk(t.finish_mu);
    // `finished_at` is written only inside the announce step of `send_thread`, so it is meaningful
    // only after the flag is set.
    if (!t.finished) return std::nullopt;
    return t.finished_at;
}

void wait_finished(OutgoingTransfer& t) {
    std::unique_lock lk(t.finish_mu);
    t.finish_cv.wait(lk, [&] { return t.finished.load(); });
}

void mark_finished(OutgoingTransfer& t, const std::function<void()>& announce) {
    {
        std::lock_guard lk(t.finish_mu);
        // `announce` runs before the flag is set and under the same lock, so `is_finished`,
        // `finished_at` and `wait_finished` cannot see the transfer done ahead of its
        // announcement.
        if (announce) announce();
        t.finished = true;
    }
    t.finish_cv.notify_all();
}

void cancel(OutgoingTransfer& t) {
    // Once the sender has finished, cancelling is a no-op.
    if (is_finished(t)) return;
    {
        std::lock_guard lk(t.ack_mu);
        t.cancelled = true;
    }
    t.ack_cv.notify_all();
}

void record_ack(OutgoingTransfer& t, std::uint64_t offset) {
    {
        std::lock_guard lk(t.ack_mu);
        // An early low acknowledgement sets `small_ack` for good. For example, with a 10 MiB file,
        // an ack at 128 KiB (under 1 MiB and under the size) makes `send_file` use `kSmallWindow`
        // from its next chunk on. A 300 KiB file acked at 300 KiB does not trigger it, because
        // that offset is not below the size.
        if (offset < kSmallAckBelow && offset < t.size) t.small_ack = true;
        // `max` keeps a stale or reordered acknowledgement from moving the window backwards.
        t.acked = std::max(t.acked, offset);
    }
    t.ack_cv.notify_all();
}

Transport slot_transport(std::shared_ptr<ws7::WsConnection> conn, ws7::Lane lane, ViewerSlot slot) {
    // The lane is fixed when the transport is made, so every message of the transfer stays on the
    // path it started on.
    return [conn = std::move(conn), lane = std::move(lane), slot](ByteView m) -> Status {
        if (!conn) return fail("sem conexão");
        return net::send_to_slot(*conn, lane, slot, m);
    };
}

Transport session_transport(std::shared_ptr<ws7::WsConnection> conn, ViewerSlot slot) {
    return [conn = std::move(conn), slot](ByteView m) -> Status {
        if (!conn) return fail("sem conexão");
        return net::send_to_slot(*conn, slot, m);
    };
}

std::string file_name_of(const fs::path& path) {
    // Walks up past empty last components. For example, "/x/pasta/" has an empty filename, its
    // parent "/x/pasta" gives "pasta". "/" is its own parent, which yields "arquivo".
    for (fs::path p = path;;) {
        const fs::path last = p.filename();
        if (!last.empty()) return last == "." || last == ".." ? "arquivo" : utf8::lossy(last.string());
        fs::path up = p.parent_path();  // "pasta/" is "pasta"
        if (up.empty() || up == p) return "arquivo";
        p = std::move(up);
    }
}

PathCheck lane_check(std::shared_ptr<ws7::WsConnection> conn, const ws7::Lane& lane) {
    // The link only: a relay run held here would keep later files off the link.
    return [conn = std::move(conn), lane = ws7::Lane{lane.direct, lane.link, nullptr}]() -> Status {
        // A null connection counts as reachable. Only a known connection whose lane is no longer
        // open fails.
        if (conn && !ws7::lane_open(*conn, lane)) return fail(std::string(ws7::kLinkEnded));
        return {};
    };
}

Result<OpenedFile> open_for_send(const fs::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return fail(sockets::os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(sockets::os_error(errno));
    // Directories, devices and FIFOs are refused after opening, using the descriptor's own type
    // rather than a second lookup by path.
    if (!S_ISREG(st.st_mode)) return fail("não é um arquivo comum");
    const int fl = ::fcntl(fd.get(), F_GETFL);
    // Clears O_NONBLOCK so later reads block normally. If F_GETFL fails, the flags are left as
    // they are.
    if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    // The size is taken at open time; `send_file` compares the bytes actually read against it at
    // end of file.
    return OpenedFile{file_name_of(path), static_cast<std::uint64_t>(st.st_size), std::move(fd)};
}

Result<bool> send_file(FileSendJob& job) {
    const std::shared_ptr<Clock> clock = job.clock ? job.clock : system_clock();
    OutgoingTransfer& t = *job.transfer;
    // `kAbortOnRefusal` is added to every start message, whatever flags the job carries.
    const auto start = msgs::file_start_message(job.id, job.size, job.flags | msgs::kAbortOnRefusal, job.folder, job.name);
    if (!start) return fail("o nome da pasta de destino é longo demais");
    if (auto st = job.send(*start); !st) return fail(network_error(st.error()));

    Sha256State digest = sha256::start();
    std::uint64_t sent = 0;
    std::optional<std::uint64_t> last_percent;
    // Backdating by one interval lets the first chunk post progress at once.
    auto last_progress = clock->now() - job.timings.progress_interval;
    // A cancel that arrives before the first chunk returns false after the start message has
    // already gone out.
    if (t.cancelled) return false;
    Bytes buf(msgs::kMaxChunk);
    for (;;) {
        // The window is chosen on every round, so a small acknowledgement that arrives mid-file
        // narrows it from the next chunk on.
        const std::uint64_t window = t.small_ack ? kSmallWindow : kWindow;
        if (auto st = wait_for_window(job, *clock, sent, window); !st) return fail(st.error());
        if (t.cancelled) return false;

        std::size_t got = 0;
        // Fills the whole buffer unless end of file comes first, so every chunk but the last is
        // `kMaxChunk` long. Reads interrupted by EINTR are retried.
        while (got < buf.size()) {
            const ssize_t n = ::read(job.file.get(), buf.data() + got, buf.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(fmt::format("leitura: {}", sockets::os_error(errno)));
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        // Zero bytes means end of file. An empty file gets its end message on the first round. A
        // file that shrank or grew since open fails here instead of ending.
        if (got == 0) {
            if (sent != job.size) return fail("o arquivo mudou de tamanho durante o envio");
            const auto d = sha256::finish(digest);
            if (auto st = job.send(msgs::file_end_message(job.id, d)); !st) return fail(network_error(st.error()));
            return true;
        }
        const ByteView data(buf.data(), got);
        // The digest covers exactly the bytes placed in chunks, in order.
        sha256::add(digest, data);
        if (auto st = job.send(msgs::file_chunk_message(job.id, data)); !st) return fail(network_error(st.error()));
        sent += got;

        const std::uint64_t pct = percent_of(sent, job.size);
        const auto now = clock->now();
        // Progress is posted only when the percentage changes, and then only after
        // `progress_interval`, except that reaching the full size always posts. With 250 ms, many
        // chunks within one interval give one event.
        if (pct != last_percent && (now - last_progress >= job.timings.progress_interval || sent == job.size)) {
            net::post_transfer_event(job.events, TransferEvent::Progress{true, sent, job.size, job.name});
            last_percent = pct;
            last_progress = now;
        }
        if (t.cancelled) return false;
    }
}

void send_thread(FileSendJob job) {
    const Result<bool> st = send_file(job);
    // A cancelled send counts as not failed even if `send_file` returned an error, so it sends no
    // abort and posts neither Done nor Failed.
    const bool failed = !st && !job.transfer->cancelled;
    if (failed) {
        const Bytes abort = msgs::file_abort_message(job.id);
        // The abort goes first over the transfer's own lane; `control` is tried only if that send
        // fails.
        if (!job.send(abort) && job.control) (void)job.control(abort);
    }
    // The file is closed and the transports dropped before `mark_finished`, so whoever waits for
    // the finish finds them already released.
    job.file.reset();
    // Its path goes first: once Done is out, the next file may take the link.
    job.send = {};
    job.control = {};
    job.path = {};
    const auto now = (job.clock ? job.clock : system_clock())->now();
    // The time and the Done or Failed event are set inside `announce`, under `finish_mu`, before
    // the flag becomes visible.
    mark_finished(*job.transfer, [&] {
        job.transfer->finished_at = now;
        if (st && *st) net::post_transfer_event(job.events, TransferEvent::Done{std::nullopt, job.name});
        if (failed) net::post_transfer_event(job.events, TransferEvent::Failed{job.name, st.error()});
    });
}

}  // namespace transfer

CurrentSend::~CurrentSend() { net::cancel_send(*this); }

// Returns none while the sender still runs. Afterwards it returns the sender's end, moved later by
// any later answer from the receiver.
std::optional<Clock::time_point> unconfirmed_since(const RelayDelivery& d) {
    auto done = transfer::finished_at(*d.transfer);
    if (done && d.last_word) done = std::max(*done, *d.last_word);
    return done;
}

namespace net {

namespace {

// Starts the sender of one opened file; its record, to become the current
// send. Runs while the session's sends are held (CurrentSendSlot::unless_busy).
// Null when no thread could be started.
std::unique_ptr<CurrentSend> launch(SessionShared& s, const std::shared_ptr<ws7::WsConnection>& conn,
                                    const ws7::Lane& lane, ViewerSlot slot, std::uint8_t flags, std::string folder,
                                    transfer::OpenedFile file, const EventSender& events,
                                    const transfer::SendTimings& timings) {
    // IDs come from a per-session counter; `fetch_add` keeps them distinct across concurrent
    // launches.
    const std::uint32_t id = s.transfer_ids.fetch_add(1);
    auto t = std::make_shared<transfer::OutgoingTransfer>(file.size);
    const std::string name = file.name;
    transfer::FileSendJob job{events, file.name, std::move(folder), transfer::slot_transport(conn, lane, slot),
                              t,      file.size, std::move(file.file), id,
                              slot,   flags,     s.clock,              timings,
                              transfer::session_transport(conn, slot), transfer::lane_check(conn, lane)};
    // The job, holding the open file, moves into the thread. If no thread starts, the lambda and
    // the job are destroyed with it.
    if (!start_counted_thread(s.transfer_threads,
                              [job = std::move(job)]() mutable { transfer::send_thread(std::move(job)); })) {
        // Marked finished without an announcement, so any waiter on `t` does not block forever.
        transfer::mark_finished(*t);
        post_transfer_event(events, TransferEvent::Failed{name, "não foi possível iniciar o envio"});
        return nullptr;
    }
    auto record = std::make_unique<CurrentSend>();
    record->file_name = name;
    record->transfer = t;
    record->transfer_id = id;
    record->slot = slot;
    // Only relay sends are tracked, so that later transfers keep to the relay until the receiver
    // confirms. An empty file gets its own wait.
    if (lane.relay_run) {
        const auto wait = file.size == 0 ? timings.empty_file_on_relay : timings.unconfirmed_on_relay;
        s.deliveries.sent_on_relay(RelayDelivery{id, slot, t, lane.relay_run, wait});
    }
    return record;
}

// A link that ended took the batch's earlier messages with it: what follows
// may take the session's path of now.
void refresh_lane(BatchInputs& b) {
    // A lane that is still open is kept, so the batch stays on one path for as long as it can.
    if (b.conn && !ws7::lane_open(*b.conn, b.lane)) b.lane = transfer_lane(*b.shared, *b.conn);
}

// For example, destination "D" and relative "fotos/2" give "D/fotos/2". With no destination the
// relative text is used as is; with an empty relative text, the destination alone.
std::string batch_folder_text(const std::optional<std::string>& destination, const std::string& relative) {
    if (!destination) return relative;
    if (relative.empty()) return *destination;
    return utf8::lossy((fs::path(*destination) / relative).string());
}

}  // namespace

void cancel_send(CurrentSend& send) {
    if (send.transfer) transfer::cancel(*send.transfer);
}

ws7::Lane transfer_lane(SessionShared& s, ws7::WsConnection& conn) {
    // Expired relay deliveries are dropped before the lane is chosen, so an old delivery cannot
    // keep a new transfer on the relay.
    s.deliveries.expire(s.clock->now());
    return ws7::open_lane(conn);
}

void send_transfer_abort(ws7::WsConnection& conn, ViewerSlot slot, std::uint32_t id) {
    (void)send_to_slot(conn, slot, msgs::file_abort_message(id));
}

void post_transfer_event(const EventSender& events, TransferEvent event) {
    post_event(events, UiEvent::Transfer{std::move(event)});
}

void post_withheld_notice(const EventSender& events) {
    post_event(events, UiEvent::Notice{transfer::kDataFolderRefused});
}

namespace {

void post_unopenable(const EventSender& events, const fs::path& path, const std::string& error) {
    post_transfer_event(events, TransferEvent::Failed{transfer::file_name_of(path), fmt::format("não foi possível abrir: {}", error)});
}

}  // namespace

void start_file_send(const std::shared_ptr<ws7::WsConnection>& conn, const std::shared_ptr<SessionShared>& shared,
                     const std::string& path, const std::string& dest_folder, const EventSender& events,
                     const transfer::SendTimings& timings) {
    const fs::path p(path);
    std::error_code ec;
    // A stat error leaves `is_directory` false; the path then goes to `open_for_send`, which
    // reports the error.
    if (fs::is_directory(p, ec)) {
        if (!conn) {
            post_transfer_event(events, TransferEvent::Failed{transfer::file_name_of(p), "sem conexão"});
            return;
        }
        BatchInputs batch = batch_inputs(shared, conn, std::nullopt, transfer::walk_folder(p), events);
        if (!dest_folder.empty()) batch.destination = dest_folder;
        batch.timings = timings;
        start_batch_send(std::move(batch));
        return;
    }
    const std::string name = transfer::file_name_of(p);
    if (!conn) {
        post_transfer_event(events, TransferEvent::Failed{name, "sem conexão"});
        return;
    }
    auto opened = transfer::open_for_send(p);
    if (!opened) {
        post_unopenable(events, p, opened.error());
        return;
    }
    // A non-null result means another send holds the session. A single-file send fails at once,
    // where a batch waits and retries. When busy, `opened` is dropped and the file closed.
    const auto busy = shared->sends.unless_busy([&] {
        return launch(*shared, conn, transfer_lane(*shared, *conn), std::nullopt, 0, dest_folder, std::move(*opened),
                      events, timings);
    });
    if (busy) post_transfer_event(events, TransferEvent::Failed{name, "já há um envio em andamento"});
}

BatchInputs batch_inputs(const std::shared_ptr<SessionShared>& shared, std::shared_ptr<ws7::WsConnection> conn,
                         ViewerSlot slot, std::vector<transfer::BatchEntry> entries, const EventSender& events) {
    BatchInputs b;
    b.shared = shared;
    b.conn = std::move(conn);
    b.slot = slot;
    // The slot's session is captured now; `batch_cancelled` compares it later to detect that the
    // slot changed hands.
    if (slot) b.session = shared->technicians.session_of(slot);
    b.generation = shared->generation.load();
    b.entries = std::move(entries);
    b.events = events;
    if (b.conn) b.lane = transfer_lane(*shared, *b.conn);
    return b;
}

bool batch_cancelled(const BatchInputs& b) {
    SessionShared& s = *b.shared;
    // The batch stops if the session has no connection, the generation moved on, or a bound slot
    // now belongs to another session or none.
    if (!s.connection.get()) return true;
    if (s.generation.load() != b.generation) return true;
    if (b.slot) {
        if (!b.session) return true;
        const auto now = s.technicians.session_of(b.slot);
        if (!now || *now != *b.session) return true;
    }
    return false;
}

void batch_send_thread(BatchInputs b) {
    SessionShared& s = *b.shared;
    // `wait` blocks until earlier clipboard batches have released their turns.
    b.turn.wait();  // a clipboard batch: after those asked for before it
    bool begun = false;
    for (const auto& entry : b.entries) {
        if (batch_cancelled(b)) break;
        std::string folder = batch_folder_text(b.destination, entry.folder);
        auto opened = transfer::open_for_send(entry.path);
        if (!opened) {
            post_unopenable(b.events, entry.path, opened.error());
            continue;
        }
        // The check runs on the open descriptor, so a data-folder file is refused whatever path
        // reached it.
        if (b.withheld.holds_open(opened->file.get())) {
            post_unopenable(b.events, entry.path, transfer::withheld_error());
            post_withheld_notice(b.events);
            continue;
        }
        bool stop = false;
        std::shared_ptr<transfer::OutgoingTransfer> mine;
        // Each attempt runs while the session's sends are held. When another send is busy, the
        // batch waits for that one to finish and tries again until it launches or is cancelled.
        for (;;) {
            const auto busy = s.sends.unless_busy([&]() -> std::unique_ptr<CurrentSend> {
                if (batch_cancelled(b)) {
                    stop = true;
                    return nullptr;
                }
                refresh_lane(b);
                // Only now: a Begin ahead of the send still under way would
                // move the receiver to a new folder while it writes the old one.
                if (b.markers && !std::exchange(begun, true))
                    (void)ws7::send_binary(*b.conn, b.lane, Bytes{msgs::kind_byte(PeerMessageKind::ClipboardFilesBegin)});
                auto started = launch(s, b.conn, b.lane, b.slot, b.flags, std::move(folder), std::move(*opened),
                                      b.events, b.timings);
                // Kept so the batch can wait for its own file before opening the next, sending one
                // file at a time.
                if (started) mine = started->transfer;
                return started;
            });
            if (!busy) break;
            transfer::wait_finished(*busy);
            if (batch_cancelled(b)) {
                stop = true;
                break;
            }
        }
        if (stop) break;
        // `mine` stays null when `launch` failed; the batch then moves on without waiting.
        if (mine) transfer::wait_finished(*mine);
    }
    // `drop_finished` runs on every exit path, cancelled or not.
    s.sends.drop_finished();
    // End goes only when Begin went, and only while the batch is still live.
    if (begun && !batch_cancelled(b) && b.conn) {
        refresh_lane(b);
        (void)ws7::send_binary(*b.conn, b.lane, Bytes{msgs::kind_byte(PeerMessageKind::ClipboardFilesEnd)});
    }
    // Releasing the turn lets the next clipboard batch past its `wait`.
    b.turn = {};  // the next batch may begin
}

void start_batch_send(BatchInputs batch) {
    // The thread counter is read before the lambda captures `batch` by move, since the argument
    // order would leave `batch` moved-from.
    const auto threads = batch.shared->transfer_threads;
    // Without a thread the batch cannot run; its files are simply not sent.
    (void)start_counted_thread(threads, [batch = std::move(batch)]() mutable { batch_send_thread(std::move(batch)); });
}

namespace {

// The entries of one requested path are taken when its turn comes, so that a
// waiting request holds no more than its path. Nothing of the program's data
// folder goes: asked for, it is refused as an unreadable folder or file is;
// met in a folder tree, it is passed over. The person at the host is told.
void serve_fetch(const std::shared_ptr<SessionShared>& shared, FetchQueue::Waiting request) {
    BatchInputs& batch = request.batch;
    // The session record was dropped from the request in `queue_fetch`; it is restored here from
    // the runner's own reference.
    batch.shared = shared;
    if (batch_cancelled(batch)) return;
    batch.withheld = transfer::WithheldFolder::data_folder();
    std::error_code ec;
    const bool folder = fs::is_directory(request.path, ec);
    // A refused folder gets only the notice; a refused file also gets a Failed event under its
    // name.
    if (batch.withheld.holds(request.path)) {
        if (!folder) post_unopenable(batch.events, request.path, transfer::withheld_error());
        post_withheld_notice(batch.events);
        return;
    }
    if (folder) {
        bool met = false;
        // The tree is walked only when this request's turn comes, so waiting requests hold only a
        // path.
        batch.entries = transfer::walk_folder(request.path, transfer::kMaxWalkFiles, batch.withheld, &met);
        if (met) post_withheld_notice(batch.events);
    } else {
        batch.entries = {transfer::BatchEntry{request.path, ""}};
    }
    batch_send_thread(std::move(batch));
}

// Serves the first request, then those that queued meanwhile, in order.
void fetch_runner(std::shared_ptr<SessionShared> shared, FetchQueue::Waiting first) {
    serve_fetch(shared, std::move(first));
    while (auto next = shared->fetches.next()) serve_fetch(shared, std::move(*next));
}

}  // namespace

bool FetchQueue::add(Waiting request, const std::function<bool(Waiting)>& start) {
    // `start` runs under `mu_`, so `running_` and the start of the runner change as one step.
    std::lock_guard lk(mu_);
    if (!running_) {
        running_ = start(std::move(request));
        return running_;
    }
    // While a runner is busy, at most `kMaxWaitingFetches` requests wait; the rest are refused.
    if (waiting_.size() >= kMaxWaitingFetches) return false;
    waiting_.push_back(std::move(request));
    return true;
}

std::optional<FetchQueue::Waiting> FetchQueue::next() {
    std::lock_guard lk(mu_);
    // `running_` is cleared under the same lock that `add` takes. A request arriving after this
    // starts a new runner rather than sitting in a queue nobody reads.
    if (waiting_.empty()) {
        running_ = false;
        return std::nullopt;
    }
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    return next;
}

void queue_fetch(const std::shared_ptr<SessionShared>& shared, const std::shared_ptr<ws7::WsConnection>& conn,
                 ViewerSlot slot, fs::path path, const EventSender& events, const transfer::SendTimings& timings) {
    // Taken with the slot, so the fetch follows that technician's session and ends if it changes.
    BatchInputs batch = batch_inputs(shared, conn, slot, {}, events);
    batch.flags = msgs::kToFetchFolder;
    batch.timings = timings;
    batch.shared.reset();  // the queue lives in the record: no cycle
    const std::string name = transfer::file_name_of(path);
    // The name is taken before `path` moves into the request, for the failure event below.
    const bool queued = shared->fetches.add(FetchQueue::Waiting{std::move(path), std::move(batch)},
                                            [&](FetchQueue::Waiting first) {
                                                return start_counted_thread(
                                                    shared->transfer_threads,
                                                    [shared, first = std::move(first)]() mutable {
                                                        fetch_runner(std::move(shared), std::move(first));
                                                    });
                                            });
    if (queued) return;
    post_transfer_event(events, TransferEvent::Failed{name, "não foi possível iniciar o envio"});
}

std::optional<BatchInputs> clipboard_batch(const std::shared_ptr<ws7::WsConnection>& conn,
                                           const std::shared_ptr<SessionShared>& shared,
                                           const std::vector<std::string>& paths, const EventSender& events,
                                           const transfer::SendTimings& timings) {
    std::vector<transfer::BatchEntry> entries;
    // Paths whose status cannot be read are skipped silently. `fs::status` follows symbolic links,
    // so a link to a file or folder counts as its target.
    for (const auto& text : paths) {
        const fs::path p(text);
        std::error_code ec;
        const auto st = fs::status(p, ec);
        if (ec) continue;
        if (fs::is_directory(st)) {
            for (auto& e : transfer::walk_folder(p)) entries.push_back(std::move(e));
        } else if (fs::is_regular_file(st)) {
            entries.push_back(transfer::BatchEntry{p, ""});
        }
    }
    // Without a connection, or with nothing to send, no turn is taken.
    if (!conn || entries.empty()) return std::nullopt;
    BatchInputs batch = batch_inputs(shared, conn, std::nullopt, std::move(entries), events);
    batch.flags = msgs::kToFetchFolder;
    batch.markers = true;
    batch.timings = timings;
    // The turn is taken when the batch is asked for, so clipboard batches run in request order.
    batch.turn = shared->clipboard_turns.take();
    return batch;
}

void send_clipboard_files(const std::shared_ptr<ws7::WsConnection>& conn,
                          const std::shared_ptr<SessionShared>& shared, const std::vector<std::string>& paths,
                          const EventSender& events, const transfer::SendTimings& timings) {
    if (auto batch = clipboard_batch(conn, shared, paths, events, timings)) start_batch_send(std::move(*batch));
}

}  // namespace net
