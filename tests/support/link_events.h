#pragma once
// What a direct link reported, in order; for the direct link's tests.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <tuple>

#include "channel.h"
#include "p2p_link.h"

namespace testing_support {

struct LinkEventLog {
    Sender<p2p::DirectLinkEvent> tx;
    Receiver<p2p::DirectLinkEvent> rx;
    std::shared_ptr<p2p::LinkSink> sink;

    LinkEventLog() {
        std::tie(tx, rx) = make_channel<p2p::DirectLinkEvent>();
        sink = std::make_shared<p2p::LinkSink>([tx = tx](p2p::DirectLinkEvent e) { (void)tx.send(std::move(e)); });
    }
    std::optional<p2p::DirectLinkEvent> next_event(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
        p2p::DirectLinkEvent e;
        if (rx.recv_for(wait, e) != RecvStatus::Item) return std::nullopt;
        return e;
    }
    std::optional<p2p::DirectLinkEvent::Kind> next_kind(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
        auto e = next_event(wait);
        if (!e) return std::nullopt;
        return e->kind;
    }
};

// Bytes written on one end of a Unix socket pair that the other end has not
// read yet; -1 when that cannot be told.
inline int unread_by_peer(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

}  // namespace testing_support
