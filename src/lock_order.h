#pragma once
// Every mutex of the program has a rank, and a thread takes mutexes in rising
// rank only, so two threads can never each hold what the other waits for.
// Mutexes of one rank are never held together. The enumeration is that
// order, outermost first; the README's lock rules say where each nesting is.
//
// Builds with PALVERO_LOCK_ORDER (Debug, the sanitizer and the fuzz builds)
// check every lock against the ranks the thread already holds and end the
// process when one is taken out of order, or when a thread that holds one
// makes a send that may wait for room (that wait ends only once another
// thread has run, which may be waiting for the lock). The report names each
// lock by where it is declared and where it was taken; those places are kept
// only in these builds.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#ifdef PALVERO_LOCK_ORDER
#include <source_location>
#include <system_error>
#endif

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

namespace lock_order {

#ifdef PALVERO_LOCK_ORDER
// A place in the source: where a mutex is declared, taken or waited under.
using Site = std::source_location;
#else
// Nothing: builds that do not check carry no places.
struct Site {
    static constexpr Site current() noexcept { return {}; }
    constexpr const char* file_name() const noexcept { return ""; }
    constexpr std::uint_least32_t line() const noexcept { return 0; }
};
#endif

}  // namespace lock_order

// A std::mutex with a rank; BasicLockable, so std::lock_guard and
// std::unique_lock take it, and std::condition_variable_any waits on it.
class OrderedMutex {
public:
#ifdef PALVERO_LOCK_ORDER
    explicit OrderedMutex(LockRank rank, lock_order::Site declared = lock_order::Site::current()) noexcept
        : rank_(rank), declared_(declared) {}
#else
    explicit OrderedMutex(LockRank rank) noexcept : rank_(rank) {}
#endif
    OrderedMutex(const OrderedMutex&) = delete;
    OrderedMutex& operator=(const OrderedMutex&) = delete;

#ifdef PALVERO_LOCK_ORDER
    void lock(lock_order::Site where = lock_order::Site::current());
    void unlock();
    bool try_lock(lock_order::Site where = lock_order::Site::current());
    lock_order::Site declared() const { return declared_; }
#else
    void lock() { mu_.lock(); }
    void unlock() { mu_.unlock(); }
    bool try_lock() { return mu_.try_lock(); }
#endif

    LockRank rank() const { return rank_; }

private:
    std::mutex mu_;
    const LockRank rank_;
#ifdef PALVERO_LOCK_ORDER
    const lock_order::Site declared_;
#endif
};

namespace lock_order {

// Whether this build checks the order.
constexpr bool kChecked =
#ifdef PALVERO_LOCK_ORDER
    true;
#else
    false;
#endif

// One fault the check found: `held` is the lock in the way; `wanted` the
// lock being taken against it, or none for a wait made under it.
struct Violation {
    struct Lock {
        LockRank rank{};
        Site declared;
        Site taken;  // where it is being taken, for the wanted one
    };
    Lock held;
    std::optional<Lock> wanted;
    Site waited;  // the wait's call, when nothing is wanted
};

// Called for each fault; the default writes what the fault names to
// standard error and aborts. Tests install their own to see a fault without
// ending.
using ViolationHandler = void (*)(const Violation& fault);
ViolationHandler set_violation_handler(ViolationHandler handler);

// Said before a wait that only another thread can end (a send that may wait
// for room): the thread must hold no ranked lock.
#ifdef PALVERO_LOCK_ORDER
void before_wait(Site where);
#else
inline void before_wait(Site) {}
#endif

}  // namespace lock_order

#ifdef PALVERO_LOCK_ORDER
// The guards take the caller's place, so that the check can say where a lock
// was taken; a unique_lock that takes its mutex again (a condition's wait,
// say) says where it was made.
namespace std {

template <>
class lock_guard<OrderedMutex> {
public:
    using mutex_type = OrderedMutex;
    explicit lock_guard(OrderedMutex& m, lock_order::Site where = lock_order::Site::current()) : m_(m) {
        m_.lock(where);
    }
    lock_guard(OrderedMutex& m, std::adopt_lock_t) noexcept : m_(m) {}
    ~lock_guard() { m_.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    OrderedMutex& m_;
};

template <>
class unique_lock<OrderedMutex> {
public:
    using mutex_type = OrderedMutex;
    unique_lock() noexcept = default;
    explicit unique_lock(OrderedMutex& m, lock_order::Site where = lock_order::Site::current())
        : m_(&m), where_(where) {
        lock();
    }
    unique_lock(OrderedMutex& m, std::defer_lock_t, lock_order::Site where = lock_order::Site::current()) noexcept
        : m_(&m), where_(where) {}
    unique_lock(OrderedMutex& m, std::try_to_lock_t, lock_order::Site where = lock_order::Site::current())
        : m_(&m), where_(where) {
        owns_ = m_->try_lock(where_);
    }
    unique_lock(OrderedMutex& m, std::adopt_lock_t, lock_order::Site where = lock_order::Site::current()) noexcept
        : m_(&m), owns_(true), where_(where) {}
    unique_lock(unique_lock&& o) noexcept
        : m_(std::exchange(o.m_, nullptr)), owns_(std::exchange(o.owns_, false)), where_(o.where_) {}
    unique_lock& operator=(unique_lock&& o) noexcept {
        if (owns_) unlock();
        unique_lock(std::move(o)).swap(*this);
        return *this;
    }
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;
    ~unique_lock() {
        if (owns_) m_->unlock();
    }

    void lock() {
        check_lockable();
        m_->lock(where_);
        owns_ = true;
    }
    bool try_lock() {
        check_lockable();
        owns_ = m_->try_lock(where_);
        return owns_;
    }
    void unlock() {
        if (!owns_) throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
        m_->unlock();
        owns_ = false;
    }
    void swap(unique_lock& o) noexcept {
        std::swap(m_, o.m_);
        std::swap(owns_, o.owns_);
        std::swap(where_, o.where_);
    }
    OrderedMutex* release() noexcept {
        owns_ = false;
        return std::exchange(m_, nullptr);
    }
    bool owns_lock() const noexcept { return owns_; }
    explicit operator bool() const noexcept { return owns_; }
    OrderedMutex* mutex() const noexcept { return m_; }

private:
    void check_lockable() const {
        if (!m_) throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
        if (owns_) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }

    OrderedMutex* m_ = nullptr;
    bool owns_ = false;
    lock_order::Site where_;
};

}  // namespace std
#endif
