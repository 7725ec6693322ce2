/*
 * Counts detached threads under a mutex and wakes wait_idle when the count falls to zero.
 */
#include "thread_count.h"

#include <system_error>
#include <thread>

void ThreadCount::count_in() {
    std::lock_guard lk(mu_);
    ++running_;
}

void ThreadCount::count_out() {
    std::lock_guard lk(mu_);
    if (--running_ == 0) idle_.notify_all();
}

bool ThreadCount::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, limit, [&] { return running_ == 0; });
}

bool start_counted_thread(const std::shared_ptr<ThreadCount>& count, std::move_only_function<void()> body) {
    // Counted before the thread exists, so wait_idle cannot see zero while it starts; a failed
    // start counts it out again.
    count->count_in();
    try {
        std::thread([count, body = std::move(body)]() mutable {
            body();
            body = nullptr;  // what it holds goes before the thread counts itself out
            count->count_out();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        count->count_out();
        return false;
    }
}
