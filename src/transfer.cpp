#include "transfer.h"

namespace transfer {

bool is_finished(const OutgoingTransfer& t) { return t.finished.load(); }

}  // namespace transfer

CurrentSend::~CurrentSend() { net::cancel_send(*this); }

namespace net {

void cancel_send(CurrentSend& send) {
    if (send.transfer && !transfer::is_finished(*send.transfer)) send.transfer->cancelled = true;
}

void start_file_send(const std::shared_ptr<ws7::WsConnection>& conn, const std::shared_ptr<SessionShared>& shared,
                     const std::string& path, const std::string& dest_folder, const EventSender& events) {
    // Will open the file or walk the folder and start its sender thread,
    // reporting its progress and failures as transfer events.
    (void)conn;
    (void)shared;
    (void)path;
    (void)dest_folder;
    (void)events;
}

void send_clipboard_files(const std::shared_ptr<ws7::WsConnection>& conn,
                          const std::shared_ptr<SessionShared>& shared, const std::vector<std::string>& paths,
                          const EventSender& events) {
    // Will collect the files and send them as one clipboard batch.
    (void)conn;
    (void)shared;
    (void)paths;
    (void)events;
}

}  // namespace net
