#pragma once
// The peer-message dispatcher in a sandbox: a session record as viewer, as
// host with one technician, or as host with two (slots 1 and 2, envelopes
// on), over a drained relay connection. Each input gets a fresh record; after
// it the sandbox must hold nothing outside its receive folders.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "fuzz_support.h"
#include "le.h"
#include "msgs.h"
#include "net.h"
#include "session_shared.h"
#include "settings.h"
#include "stream.h"
#include "viewer_shared.h"

namespace fuzz {

enum class Role : std::uint8_t { Viewer, HostOne, HostTwo, Both };

inline Role role_of(std::uint8_t b) { return static_cast<Role>(b % 4); }

// A host writes into any absolute folder a technician names, and a fetch
// sends whatever it names: that is the feature, and a fuzzer must not use it
// on the machine it runs on. Such messages are left out on a host (listings
// only read and stay in); everything relative still goes through, and the
// sandbox check sees where it lands.
inline bool leaves_sandbox_by_design(ByteView m, bool host) {
    if (!host || m.empty()) return false;
    if (msgs::is_kind(m, PeerMessageKind::FromSlot) && m.size() >= 2) m = m.subspan(2);
    if (m.empty()) return false;
    if (msgs::is_kind(m, PeerMessageKind::FetchPath)) return true;
    if (msgs::is_kind(m, PeerMessageKind::FileStart)) {
        const auto f = msgs::parse_file_start(m);
        return f && !(f->flags & msgs::kToFetchFolder) && f->folder.starts_with('/');
    }
    return false;
}

class Dispatcher {
public:
    Dispatcher() = default;

    // Feeds the messages to one fresh session record of the role, then
    // checks the sandbox and clears it.
    void run(Role role, const std::vector<ByteView>& messages) {
        {
            auto clock = std::make_shared<FakeClock>();
            auto [inj_tx, inj_rx] = make_channel<InjectItem>();
            auto s = std::make_shared<SessionShared>(make_shared_settings(Settings{}), inj_tx, clock);
            inj_tx.reset();
            auto [tx, rx] = make_event_channel();
            const bool host = role != Role::Viewer;
            s->multi = role == Role::HostTwo;
            s->connection.set(link_.conn);
            if (host) {
                auto stream = stream::new_shared(0);
                {
                    std::lock_guard lk(stream->display_mu);
                    stream->display = DisplayRect{0, 0, 1920, 1080, true};
                }
                s->stream.start(StreamHandle(stream));
                (void)s->technicians.add(PeerEntry{"s1", "111111111", "", role == Role::HostTwo ? ViewerSlot(1) : ViewerSlot()});
                if (role == Role::HostTwo) (void)s->technicians.add(PeerEntry{"s2", "222222222", "", ViewerSlot(2)});
            }
            if (role == Role::Viewer || role == Role::Both) (void)s->viewer.start(viewer::new_shared(clock), "");

            std::vector<std::function<void()>> spawned;  // kept, never run: no thread outlives the input
            const net::Spawn spawn = [&spawned](std::function<void()> body) {
                if (spawned.size() < 64) spawned.push_back(std::move(body));
                return true;
            };
            for (const ByteView m : messages) {
                if (leaves_sandbox_by_design(m, host)) continue;
                (void)net::handle_peer_message(link_.conn, s, m, tx, spawn);
                while (rx.try_recv()) {
                }
                while (inj_rx.try_recv()) {
                }
                clock->advance(std::chrono::milliseconds(100));
            }
            s->connection.clear();
        }
        require(!sandbox_.escaped(), "nothing written outside the receive folders");
        sandbox_.clear();
    }

private:
    Sandbox sandbox_;
    DrainedConnection link_;
};

// Messages of an input, each led by its 16-bit little-endian length.
inline std::vector<ByteView> split_messages(const std::uint8_t* data, std::size_t size, std::size_t max = 64) {
    std::vector<ByteView> out;
    for (std::size_t at = 0; at + 2 <= size && out.size() < max;) {
        const std::size_t len = std::min<std::size_t>(le::load(data + at, 2), size - at - 2);
        out.emplace_back(data + at + 2, len);
        at += 2 + len;
    }
    return out;
}

}  // namespace fuzz
