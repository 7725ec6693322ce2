#pragma once
// Detached threads counted, so that whoever ends their work can wait until
// every one has let go of what it holds.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "lock_order.h"

class ThreadCount {
public:
    // True once none runs; false when `limit` passed first.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    friend bool start_counted_thread(const std::shared_ptr<ThreadCount>& count,
                                     std::move_only_function<void()> body);
    void count_in();
    void count_out();

    OrderedMutex mu_{LockRank::ThreadCount};
    std::condition_variable_any idle_;
    int running_ = 0;
};

// Runs `body` on a detached thread counted in `count` until what the body
// holds is gone; false when no thread could be started.
bool start_counted_thread(const std::shared_ptr<ThreadCount>& count, std::move_only_function<void()> body);
