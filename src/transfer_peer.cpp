// The receiving side of transfers and remote folders, as the dispatcher calls it.
#include "transfer.h"

namespace net {

void handle_transfer_message(const std::shared_ptr<ws7::WsConnection>& conn,
                             const std::shared_ptr<SessionShared>& shared, ByteView message, ViewerSlot sender,
                             const EventSender& events) {
    // Will receive files and act on acknowledgements and aborts of our own sends.
    (void)conn;
    (void)shared;
    (void)message;
    (void)sender;
    (void)events;
}

void handle_folder_message(const std::shared_ptr<ws7::WsConnection>& conn,
                           const std::shared_ptr<SessionShared>& shared, ByteView message, ViewerSlot sender,
                           const EventSender& events) {
    // Will list folders, start fetch batches and take clipboard batches.
    (void)conn;
    (void)shared;
    (void)message;
    (void)sender;
    (void)events;
}

void start_requested_send(const std::shared_ptr<ws7::WsConnection>& conn, ViewerSlot slot,
                          std::uint32_t transfer_id) {
    // Will refuse the request with a FileAbort: this side offers no files.
    (void)conn;
    (void)slot;
    (void)transfer_id;
}

}  // namespace net
