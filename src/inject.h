#pragma once
// The host's input injector: technicians' mouse and key messages become
// local input events on its own thread.
#include <memory>
#include <optional>

#include "bytes.h"
#include "channel.h"
#include "display_rect.h"

struct SessionShared;

struct InjectItem {
    Bytes message;                       // one Mouse or Key peer message as received
    std::optional<DisplayRect> display;  // the captured display; none = the main display
};

namespace inject {

// Takes items until the queue has no sender left or the session record is gone.
void run(std::weak_ptr<SessionShared> shared, Receiver<InjectItem> items);

// Body of the injector thread that the session worker starts.
void thread_main(std::weak_ptr<SessionShared> shared, Receiver<InjectItem> items);

}  // namespace inject
