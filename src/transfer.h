#pragma once
// File transfers as the session record holds them: the current outgoing
// file, the file being received, and the engine's entry points for sending.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channels.h"
#include "fd.h"
#include "viewer_slot.h"

namespace ws7 {
struct WsConnection;
}
struct SessionShared;

namespace transfer {

// One outgoing file, shared with its sender thread.
struct OutgoingTransfer {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
};

bool is_finished(const OutgoingTransfer& t);

}  // namespace transfer

// The single-file send of the session; dropping it cancels its transfer.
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

// A send that a newer one replaced, kept so that a late answer still finds its name.
struct RecentSend {
    std::uint32_t transfer_id = 0;
    std::string file_name;
};

// The file being received.
struct IncomingFile {
    std::string name;
    std::uint32_t transfer_id = 0;
    ViewerSlot slot;
    UniqueFd fd;  // the open part file
};

namespace net {

// Tells the sender thread to stop; a finished transfer is not affected.
void cancel_send(CurrentSend& send);

// A single file or a folder tree for the peer.
void start_file_send(const std::shared_ptr<ws7::WsConnection>& conn, const std::shared_ptr<SessionShared>& shared,
                     const std::string& path, const std::string& dest_folder, const EventSender& events);

// Files and folder trees as one clipboard batch.
void send_clipboard_files(const std::shared_ptr<ws7::WsConnection>& conn,
                          const std::shared_ptr<SessionShared>& shared, const std::vector<std::string>& paths,
                          const EventSender& events);

// Peer messages of file transfers and remote folders, handed over by the
// dispatcher once the session's role allowed them; `sender` is the viewer
// slot they came from, where replies go.
// Kinds 12 to 16, on a host or a viewer.
void handle_transfer_message(const std::shared_ptr<ws7::WsConnection>& conn,
                             const std::shared_ptr<SessionShared>& shared, ByteView message, ViewerSlot sender,
                             const EventSender& events);
// Kinds 18 to 22 and 28: 18 and 20 on a host, 19 on a viewer, the others on either.
void handle_folder_message(const std::shared_ptr<ws7::WsConnection>& conn,
                           const std::shared_ptr<SessionShared>& shared, ByteView message, ViewerSlot sender,
                           const EventSender& events);
// The answer to a request for a file of a manifest.
void start_requested_send(const std::shared_ptr<ws7::WsConnection>& conn, ViewerSlot slot,
                          std::uint32_t transfer_id);

}  // namespace net
