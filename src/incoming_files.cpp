/*
 * Guards, under one lock, where fetched and clipboard-batch files go and which batch folder is
 * kept. begin_batch and clear hand back the folder they displace, for the caller to drop.
 */
#include "incoming_files.h"

void ReceiveFolders::fetch_into(std::string folder) {
    std::lock_guard lk(mu_);
    fetch_folder_ = std::move(folder);
}

std::optional<std::string> ReceiveFolders::fetch_folder() const {
    std::lock_guard lk(mu_);
    return fetch_folder_;
}

transfer::ScratchFolder ReceiveFolders::begin_batch(const std::filesystem::path& folder) {
    // The ScratchFolder is built before the lock is taken, so only the field updates and the swap
    // happen under it.
    transfer::ScratchFolder replaced(folder);
    std::lock_guard lk(mu_);
    fetch_folder_ = folder.string();
    batch_folder_ = folder.string();
    std::swap(replaced, kept_);
    return replaced;
}

std::optional<std::string> ReceiveFolders::end_batch() {
    std::lock_guard lk(mu_);
    return std::exchange(batch_folder_, std::nullopt);
}

std::optional<std::string> ReceiveFolders::batch_folder() const {
    std::lock_guard lk(mu_);
    return batch_folder_;
}

transfer::ScratchFolder ReceiveFolders::clear() {
    transfer::ScratchFolder old;
    std::lock_guard lk(mu_);
    fetch_folder_.reset();
    batch_folder_.reset();
    std::swap(old, kept_);
    return old;
}
