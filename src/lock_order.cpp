/*
 * In builds with PALVERO_LOCK_ORDER, checks that each thread takes OrderedMutex locks in rising
 * rank, using a per-thread list of the locks it holds. OrderedMutex::lock consults that list
 * before blocking and then appends the new lock; unlock removes it, try_lock appends without
 * checking, and before_wait reports any lock still held. Every fault goes to one process-wide
 * handler, by default a single standard-error line and abort, which tests may replace.
 * lock_rank_name supplies each rank's name for that line.
 */
#include "lock_order.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

std::string_view lock_rank_name(LockRank rank) {
    switch (rank) {
        case LockRank::SessionTransition: return "SessionTransition";
        case LockRank::OutgoingSends: return "OutgoingSends";
        case LockRank::RelayDelivery: return "RelayDelivery";
        case LockRank::FetchQueue: return "FetchQueue";
        case LockRank::IncomingFile: return "IncomingFile";
        case LockRank::ReceiveFolders: return "ReceiveFolders";
        case LockRank::HostStreamSlot: return "HostStreamSlot";
        case LockRank::ViewerSessionSlot: return "ViewerSessionSlot";
        case LockRank::DirectLinkSlot: return "DirectLinkSlot";
        case LockRank::HeldInput: return "HeldInput";
        case LockRank::Technicians: return "Technicians";
        case LockRank::TechnicianWishes: return "TechnicianWishes";
        case LockRank::RelayConnectionSlot: return "RelayConnectionSlot";
        case LockRank::SessionAnswers: return "SessionAnswers";
        case LockRank::PingRecord: return "PingRecord";
        case LockRank::Injector: return "Injector";
        case LockRank::Settings: return "Settings";
        case LockRank::StreamAcked: return "StreamAcked";
        case LockRank::StreamRecord: return "StreamRecord";
        case LockRank::EncoderPool: return "EncoderPool";
        case LockRank::CaptureControl: return "CaptureControl";
        case LockRank::FrameSlot: return "FrameSlot";
        case LockRank::ViewerRecord: return "ViewerRecord";
        case LockRank::SetupSockets: return "SetupSockets";
        case LockRank::LinkCounter: return "LinkCounter";
        case LockRank::LinkSocket: return "LinkSocket";
        case LockRank::LinkSink: return "LinkSink";
        case LockRank::WsRoute: return "WsRoute";
        case LockRank::WsLink: return "WsLink";
        case LockRank::LinkSender: return "LinkSender";
        case LockRank::WsRead: return "WsRead";
        case LockRank::WriteSocket: return "WriteSocket";
        case LockRank::Outbox: return "Outbox";
        case LockRank::TlsSession: return "TlsSession";
        case LockRank::ErrorSender: return "ErrorSender";
        case LockRank::TransferAck: return "TransferAck";
        case LockRank::TransferFinish: return "TransferFinish";
        case LockRank::TurnQueue: return "TurnQueue";
        case LockRank::ScratchFolders: return "ScratchFolders";
        case LockRank::RemotePointer: return "RemotePointer";
        case LockRank::DisplayServer: return "DisplayServer";
        case LockRank::ThreadCount: return "ThreadCount";
        case LockRank::Channel: return "Channel";
        case LockRank::Clock: return "Clock";
    }
    // Reached only by a value that names no enumerator.
    return "?";
}

namespace lock_order {

namespace {

// "NAME (FILE:LINE) VERB at FILE:LINE": the rank, where the lock is declared
// and where it was taken.
void describe(char* out, std::size_t size, const Violation::Lock& lock, const char* verb) {
    const std::string_view name = lock_rank_name(lock.rank);
    // The name is printed with %.*s and the view's size, since a string_view need not end in a
    // NUL.
    std::snprintf(out, size, "%.*s (%s:%u) %s at %s:%u", static_cast<int>(name.size()), name.data(),
                  lock.declared.file_name(), static_cast<unsigned>(lock.declared.line()), verb,
                  lock.taken.file_name(), static_cast<unsigned>(lock.taken.line()));
}

void report_and_abort(const Violation& fault) {
    char wanted[1024], held[1024];
    // A fault with no wanted lock comes from before_wait, and its call site is in waited.
    if (fault.wanted)
        describe(wanted, sizeof wanted, *fault.wanted, "taken");
    else
        std::snprintf(wanted, sizeof wanted, "a send that may wait for room at %s:%u", fault.waited.file_name(),
                      static_cast<unsigned>(fault.waited.line()));
    describe(held, sizeof held, fault.held, "is held, taken");
    // One write, so that the line stays whole beside other threads' output.
    std::fprintf(stderr, "lock order: %s while %s\n", wanted, held);
    std::abort();
}

// Read at each fault and swapped by set_violation_handler; being atomic, a test can install a
// handler while other threads lock without a data race on the pointer.
std::atomic<ViolationHandler> g_handler{report_and_abort};

}  // namespace

ViolationHandler set_violation_handler(ViolationHandler handler) {
    // A null handler restores the default instead of leaving none; the previous handler is
    // returned so a test can put it back.
    return g_handler.exchange(handler ? handler : report_and_abort);
}

}  // namespace lock_order

#ifdef PALVERO_LOCK_ORDER

namespace {

struct HeldLock {
    const OrderedMutex* mutex;
    lock_order::Site taken;
};

// The locks this thread holds, in the order it took them. Deeper nestings
// than this are not checked (none comes near it).
struct HeldLocks {
    static constexpr int kMax = 32;
    HeldLock locks[kMax];
    // n counts every lock held, even past kMax, so that releases balance; only the first kMax are
    // recorded, and known() keeps reads within them.
    int n = 0;

    int known() const { return n < kMax ? n : kMax; }
};

thread_local HeldLocks t_held;

lock_order::Violation::Lock described(const HeldLock& held) {
    // Pairs the held lock's declaration site with the site where this thread took it.
    return {held.mutex->rank(), held.mutex->declared(), held.taken};
}

void taking(const OrderedMutex& mutex, lock_order::Site where) {
    for (int i = 0; i < t_held.known(); ++i)
        if (t_held.locks[i].mutex->rank() >= mutex.rank()) {
            // A handler that returns, as tests' handlers may, lets the lock go ahead; only the
            // first offending held lock is reported.
            lock_order::g_handler.load()(
                {described(t_held.locks[i]), lock_order::Violation::Lock{mutex.rank(), mutex.declared(), where}, {}});
            break;
        }
}

void took(const OrderedMutex& mutex, lock_order::Site where) {
    if (t_held.n < HeldLocks::kMax) t_held.locks[t_held.n] = {&mutex, where};
    ++t_held.n;
}

void released(const OrderedMutex& mutex) {
    // Usually the newest; a unique_lock may let go of an older one first.
    const int top = t_held.known();
    for (int i = top - 1; i >= 0; --i)
        if (t_held.locks[i].mutex == &mutex) {
            // Shifts the newer entries down over the released one: holding A, B, C and releasing B
            // leaves A, C, and n then becomes 2.
            for (int j = i; j + 1 < top; ++j) t_held.locks[j] = t_held.locks[j + 1];
            break;
        }
    // n falls even when no recorded entry matched, as for a lock taken past kMax; the guard keeps
    // it from going below zero.
    if (t_held.n > 0) --t_held.n;
}

}  // namespace

void OrderedMutex::lock(lock_order::Site where) {
    // The check runs before blocking, so an out-of-order take is reported even when the lock would
    // deadlock and never return.
    taking(*this, where);
    mu_.lock();
    took(*this, where);
}

void OrderedMutex::unlock() {
    released(*this);
    mu_.unlock();
}

bool OrderedMutex::try_lock(lock_order::Site where) {
    // A try never waits, so it cannot close a cycle; it still counts as held.
    if (!mu_.try_lock()) return false;
    took(*this, where);
    return true;
}

namespace lock_order {

// Reports only the newest held lock, however many are held, with no wanted lock and the call's
// site in waited.
void before_wait(Site where) {
    // The newest: most often the one the caller's own code took.
    if (t_held.known() > 0) g_handler.load()({described(t_held.locks[t_held.known() - 1]), std::nullopt, where});
}

}  // namespace lock_order

#endif
