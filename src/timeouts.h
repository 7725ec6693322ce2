#pragma once
// Every time-out and interval of the program, in one place. Code takes them
// as defaults of parameters, so tests can pass shorter ones.
#include <chrono>

namespace timeouts {
using namespace std::chrono_literals;
inline constexpr auto kTcpConnect = 10s;   // per resolved address
inline constexpr auto kHandshakeRecv = 10s; // receive time-out until the upgrade answered
inline constexpr auto kSend = 45s;          // send time-out for the life of a connection
inline constexpr auto kSessionRecv = 30s;   // receive time-out after the upgrade (hello included)
// The direct link: a message that has begun ends the link when none of its
// bytes come for this long, and so does a write that gets nothing out.
inline constexpr auto kLinkStall = 5s;
// The direct link: a peer that shows nothing for this long while it owes us
// an answer (its computer acknowledges none of the bytes sent to it, or it
// answers none of the screen frames) has gone, and the link ends; an idle
// link is probed, so that a peer gone meanwhile is found as soon.
inline constexpr auto kLinkSilence = 10s;
// The direct link: how far the relay may lag behind the link. What the
// peer sent through the relay before it moved onto the link comes within
// this of what it sends over the link; a message through the relay when the
// link has brought nothing of the peer for longer says it has left the link.
// Shorter than the quickest way a peer finds a dead link (a message stalled
// half-way), so that its first word after that comes late enough.
inline constexpr auto kRelayLag = kLinkStall / 2;
// The injector's end, awaited at the worker's end so that its X connection closes first.
inline constexpr auto kInjectorStop = 3s;
// A session's end waits this long for the threads that hold its files.
inline constexpr auto kTransferStop = 3s;
inline constexpr auto kReconnectDelay = 3s;           // between two relay sessions of a worker
inline constexpr auto kPingInterval = 10s;            // keep-alive ping of the command loop
inline constexpr auto kPointerMoveInterval = 4ms;     // at most one plain pointer move per interval
inline constexpr auto kRemoteIndicator = 2500ms;      // remote activity / desktop state fade after this
inline constexpr auto kAcceptedStart = 30s;           // a session this computer accepted must start within this
inline constexpr auto kGuessWindow = 60s;             // wrong passwords count against a requester this long
inline constexpr auto kPresenceAnswer = 60s;          // a presence query waits this long for its answer
inline constexpr auto kLogRepeats = 60s;              // repeated log lines of one kind: one line per this
// A file sent over the relay keeps later transfers off the direct link until
// its receiver confirms it whole; these bound the wait when no confirmation
// comes: a receiver that never answers, and a file of 0 bytes, which gets none.
inline constexpr auto kRelayDeliveryUnconfirmed = 60s;
inline constexpr auto kRelayDeliveryEmptyFile = 10s;
}  // namespace timeouts
