#pragma once
// Channel: many senders, one receiver. A send fails once the receiver is gone;
// a receive reports "disconnected" once every sender is gone and the queue is
// empty. Unbounded, or bounded by a cost per item (bytes, say): then a send
// waits while what is queued would pass the bound, and an item alone always
// gets through, so nothing is dropped and a fast sender keeps the pace of the
// receiver. An item that costs nothing never waits.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "lock_order.h"

namespace chan_detail {
template <class T>
struct State {
    OrderedMutex mu{LockRank::Channel};
    std::condition_variable_any cv;
    std::condition_variable_any space;  // bounded: a waiting sender
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t queued = 0;    // cost of the queued items
    std::size_t (*cost)(const T&) = nullptr;

    void taken(const T& item) {
        if (capacity == 0) return;
        queued -= cost(item);
        space.notify_all();
    }
};
}  // namespace chan_detail

enum class RecvStatus { Item, Timeout, Disconnected };

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<chan_detail::State<T>> s) : s_(std::move(s)) { add(); }
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (or this sender is empty); the value is dropped.
    // On a bounded channel it waits for room, as long as the receiver lives:
    // the thread then holds no ranked lock, which the checking builds check
    // for every item that costs something, room or not.
    bool send(T value, lock_order::Site where = lock_order::Site::current()) const {
        if (!s_) return false;
        // Set before the channel is shared, never changed: read without the lock.
        const std::size_t c = s_->capacity != 0 ? s_->cost(value) : 0;
        if (c != 0) lock_order::before_wait(where);
        {
            std::unique_lock lk(s_->mu);
            if (s_->capacity != 0) {
                s_->space.wait(lk, [&] {
                    return !s_->receiver_alive || c == 0 || s_->queued == 0 || s_->queued + c <= s_->capacity;
                });
                if (s_->receiver_alive) s_->queued += c;
            }
            if (!s_->receiver_alive) return false;
            s_->items.push_back(std::move(value));
        }
        s_->cv.notify_one();
        return true;
    }
    bool connected() const {
        if (!s_) return false;
        std::lock_guard lk(s_->mu);
        return s_->receiver_alive;
    }
    explicit operator bool() const { return s_ != nullptr; }
    void reset() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard lk(s_->mu);
            last = --s_->senders == 0;
        }
        if (last) s_->cv.notify_all();
        s_.reset();
    }

private:
    void add() {
        if (!s_) return;
        std::lock_guard lk(s_->mu);
        ++s_->senders;
    }
    std::shared_ptr<chan_detail::State<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<chan_detail::State<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks until an item arrives or every sender is gone.
    std::optional<T> recv() {
        std::unique_lock lk(s_->mu);
        s_->cv.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
        return pop(lk);
    }
    // Waits until the deadline at most.
    template <class Clock, class Dur>
    RecvStatus recv_until(std::chrono::time_point<Clock, Dur> deadline, T& out) {
        std::unique_lock lk(s_->mu);
        if (!s_->cv.wait_until(lk, deadline, [&] { return !s_->items.empty() || s_->senders == 0; }))
            return RecvStatus::Timeout;
        return take(out);
    }
    template <class Rep, class Per>
    RecvStatus recv_for(std::chrono::duration<Rep, Per> d, T& out) {
        return recv_until(std::chrono::steady_clock::now() + d, out);
    }
    // Never waits: Timeout means "nothing there yet".
    RecvStatus try_recv(T& out) {
        std::unique_lock lk(s_->mu);
        if (s_->items.empty()) return s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout;
        return take(out);
    }
    std::optional<T> try_recv() {
        T v;
        if (try_recv(v) == RecvStatus::Item) return v;
        return std::nullopt;
    }
    explicit operator bool() const { return s_ != nullptr; }
    // Drops the receiver: later sends fail, queued items are discarded.
    void close() {
        if (!s_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lk(s_->mu);
            s_->receiver_alive = false;
            dropped.swap(s_->items);
            s_->queued = 0;
        }
        s_->space.notify_all();
        s_.reset();
    }

private:
    RecvStatus take(T& out) {
        if (s_->items.empty()) return RecvStatus::Disconnected;
        s_->taken(s_->items.front());
        out = std::move(s_->items.front());
        s_->items.pop_front();
        return RecvStatus::Item;
    }
    std::optional<T> pop(std::unique_lock<OrderedMutex>&) {
        if (s_->items.empty()) return std::nullopt;
        s_->taken(s_->items.front());
        T v = std::move(s_->items.front());
        s_->items.pop_front();
        return v;
    }
    std::shared_ptr<chan_detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto s = std::make_shared<chan_detail::State<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

// Bounded: at most `capacity` of cost queued, beyond an item alone.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity, std::size_t (*cost)(const T&)) {
    auto s = std::make_shared<chan_detail::State<T>>();
    s->capacity = capacity;
    s->cost = cost;
    return {Sender<T>(s), Receiver<T>(s)};
}
