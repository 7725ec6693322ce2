#pragma once
// Every mutex of the program has a rank, and a thread takes mutexes in rising
// rank only, so two threads can never each hold what the other waits for.
// Mutexes of one rank are never held together. The enumeration is that
// order, outermost first; the README's lock rules say where each nesting is.
//
// Builds with PALVERO_LOCK_ORDER (Debug and the sanitizer build) check every
// lock against the ranks the thread already holds and end the process,
// naming both, when one is taken out of order.
#include <cstdint>
#include <mutex>
#include <string_view>

enum class LockRank : std::uint8_t {
    // The engine's session record.
    SessionTransition,  // across a session's start, end or reset: then the record's groups and what they take
    OutgoingSends,      // while a file send starts: the batch's checks, its lane, the Begin marker, the sender
    RelayDelivery,      // then the transfer's finish
    FetchQueue,         // while the runner starts
    IncomingFile,       // while a chunk is written and acknowledged through the relay connection
    ReceiveFolders,
    HostStreamSlot,     // then the stream record's locks
    ViewerSessionSlot,
    DirectLinkSlot,     // while the link is given up or cut: the set-up's and the relay connection's link locks
    HeldInput,
    Technicians,
    TechnicianWishes,
    RelayConnectionSlot,
    SessionAnswers,     // accepted sessions, the pending connect, the guess limit, presence queries
    PingRecord,
    Injector,           // then its channel
    Settings,
    // The host's stream record and the screen thread's.
    StreamAcked,        // then the frames in flight, and the relay connection's queue (the send window)
    StreamRecord,
    EncoderPool,
    CaptureControl,     // then the frame slot
    FrameSlot,
    // The viewer's record.
    ViewerRecord,
    // The direct link.
    SetupSockets,
    LinkSocket,         // while a link is adopted: then the counter
    LinkCounter,        // then the relay connection's link slot and the link sink
    LinkSink,
    // The relay connection.
    WsRoute,            // choosing the path and queueing there, one step: the link slot, the outbox
    WsLink,
    LinkSender,         // then the link's channel
    WsRead,             // then TLS and the outbox (pongs)
    WriteSocket,        // then TLS, the outbox and the error sender
    Outbox,
    TlsSession,
    ErrorSender,        // then the session's incoming channel
    // Files.
    TransferAck,
    TransferFinish,     // its announcement posts an event
    TurnQueue,
    ScratchFolders,
    // Leaves: nothing is taken while one is held.
    RemotePointer,
    DisplayServer,      // X connections, the capture and injection factories
    ThreadCount,
    Channel,
    Clock,
};

std::string_view lock_rank_name(LockRank rank);

// A std::mutex with a rank; BasicLockable, so std::lock_guard and
// std::unique_lock take it, and std::condition_variable_any waits on it.
class OrderedMutex {
public:
    explicit OrderedMutex(LockRank rank) noexcept : rank_(rank) {}
    OrderedMutex(const OrderedMutex&) = delete;
    OrderedMutex& operator=(const OrderedMutex&) = delete;

#ifdef PALVERO_LOCK_ORDER
    void lock();
    void unlock();
    bool try_lock();
#else
    void lock() { mu_.lock(); }
    void unlock() { mu_.unlock(); }
    bool try_lock() { return mu_.try_lock(); }
#endif

    LockRank rank() const { return rank_; }

private:
    std::mutex mu_;
    const LockRank rank_;
};

namespace lock_order {

// Whether this build checks the order.
constexpr bool kChecked =
#ifdef PALVERO_LOCK_ORDER
    true;
#else
    false;
#endif

// Called with the rank held and the rank being taken against it; the
// default writes both names to standard error and aborts. Tests install
// their own to see a violation without ending.
using ViolationHandler = void (*)(LockRank held, LockRank taken);
ViolationHandler set_violation_handler(ViolationHandler handler);

}  // namespace lock_order
