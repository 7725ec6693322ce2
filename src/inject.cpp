#include "inject.h"

#include <utility>

#include "session_shared.h"

namespace inject {

void run(std::weak_ptr<SessionShared> shared, Receiver<InjectItem> items) {
    for (;;) {
        auto item = items.recv();
        if (!item) return;
        std::vector<InjectItem> batch;
        batch.push_back(std::move(*item));
        while (auto more = items.try_recv()) batch.push_back(std::move(*more));
        auto record = shared.lock();
        if (!record) return;
        // Will post each item as a local mouse or keyboard event; for now the
        // batch is only taken off the queue.
    }
}

void thread_main(std::weak_ptr<SessionShared> shared, Receiver<InjectItem> items) {
    run(std::move(shared), std::move(items));
}

}  // namespace inject
