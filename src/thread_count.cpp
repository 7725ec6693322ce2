#include "thread_count.h"

#include <system_error>
#include <thread>

namespace {

void count_out(ThreadCount& count) {
    std::lock_guard lk(count.mu);
    if (--count.running == 0) count.idle.notify_all();
}

}  // namespace

bool ThreadCount::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return idle.wait_for(lk, limit, [&] { return running == 0; });
}

bool start_counted_thread(const std::shared_ptr<ThreadCount>& count, std::move_only_function<void()> body) {
    {
        std::lock_guard lk(count->mu);
        ++count->running;
    }
    try {
        std::thread([count, body = std::move(body)]() mutable {
            body();
            body = nullptr;  // what it holds goes before the thread counts itself out
            count_out(*count);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        count_out(*count);
        return false;
    }
}
