/*
 * Hands out numbered turns under one mutex. wait blocks until serving reaches the turn's number.
 * end moves serving past that turn and past any later turns already ended early, then wakes every
 * waiter to recheck.
 */
#include "turn_queue.h"

TurnQueue::Turn TurnQueue::take() {
    std::lock_guard lk(state_->mu);
    return Turn(state_, state_->next++);
}

std::size_t TurnQueue::waiting() const {
    std::lock_guard lk(state_->mu);
    return state_->waiting;
}

void TurnQueue::Turn::wait() {
    if (!state_) return;
    std::unique_lock lk(state_->mu);
    ++state_->waiting;
    state_->cv.wait(lk, [&] { return state_->serving == n_; });
    --state_->waiting;
}

void TurnQueue::Turn::end() {
    if (!state_) return;
    {
        std::lock_guard lk(state_->mu);
        if (state_->serving == n_) {
            ++state_->serving;
            while (state_->ended_early.erase(state_->serving)) ++state_->serving;
        } else {
            state_->ended_early.insert(n_);
        }
    }
    state_->cv.notify_all();
    state_.reset();
}
