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
    return "?";
}

namespace lock_order {

namespace {

void report_and_abort(LockRank held, LockRank taken) {
    std::fprintf(stderr, "lock order: %.*s taken while %.*s is held\n", static_cast<int>(lock_rank_name(taken).size()),
                 lock_rank_name(taken).data(), static_cast<int>(lock_rank_name(held).size()),
                 lock_rank_name(held).data());
    std::abort();
}

std::atomic<ViolationHandler> g_handler{report_and_abort};

}  // namespace

ViolationHandler set_violation_handler(ViolationHandler handler) {
    return g_handler.exchange(handler ? handler : report_and_abort);
}

}  // namespace lock_order

#ifdef PALVERO_LOCK_ORDER

namespace {

// The ranks this thread holds, in the order it took them. Deeper nestings
// than this are not checked (none comes near it).
struct HeldRanks {
    static constexpr int kMax = 32;
    LockRank ranks[kMax];
    int n = 0;
};

thread_local HeldRanks t_held;

void taking(LockRank rank) {
    for (int i = 0; i < t_held.n; ++i)
        if (t_held.ranks[i] >= rank) {
            lock_order::g_handler.load()(t_held.ranks[i], rank);
            break;
        }
}

void took(LockRank rank) {
    if (t_held.n < HeldRanks::kMax) t_held.ranks[t_held.n] = rank;
    ++t_held.n;
}

void released(LockRank rank) {
    // Usually the newest; a unique_lock may let go of an older one first.
    const int top = t_held.n < HeldRanks::kMax ? t_held.n : HeldRanks::kMax;
    for (int i = top - 1; i >= 0; --i)
        if (t_held.ranks[i] == rank) {
            for (int j = i; j + 1 < top; ++j) t_held.ranks[j] = t_held.ranks[j + 1];
            break;
        }
    if (t_held.n > 0) --t_held.n;
}

}  // namespace

void OrderedMutex::lock() {
    taking(rank_);
    mu_.lock();
    took(rank_);
}

void OrderedMutex::unlock() {
    released(rank_);
    mu_.unlock();
}

bool OrderedMutex::try_lock() {
    // A try never waits, so it cannot close a cycle; it still counts as held.
    if (!mu_.try_lock()) return false;
    took(rank_);
    return true;
}

#endif
