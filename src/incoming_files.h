#pragma once
// This computer's receiving side of file transfers, as the session holds it:
// the one file being received, and the folders that files asked for or
// copied from the other side's clipboard go to.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lock_order.h"
#include "transfer.h"
#include "viewer_slot.h"

class IncomingFileSlot {
public:
    // One step on the file being received (none: nothing is), under the
    // lock: a file's start, each of its chunks and its end are each one step.
    template <class Step>
    decltype(auto) with(Step&& step) {
        std::lock_guard lk(mu_);
        return step(file_);
    }
    // The file leaves the slot when `which` says so; dropping it closes and
    // removes its part file.
    template <class Which>
    std::optional<IncomingFile> take_if(Which&& which) {
        std::lock_guard lk(mu_);
        if (!file_ || !which(*file_)) return std::nullopt;
        return std::exchange(file_, std::nullopt);
    }
    std::optional<IncomingFile> take() {
        return take_if([](const IncomingFile&) { return true; });
    }
    // The sender of the file left: it is given up.
    std::optional<IncomingFile> take_from(const std::vector<ViewerSlot>& slots) {
        return take_if([&](const IncomingFile& f) { return std::find(slots.begin(), slots.end(), f.slot) != slots.end(); });
    }

private:
    OrderedMutex mu_{LockRank::IncomingFile};
    std::optional<IncomingFile> file_;
};

class ReceiveFolders {
public:
    // Where the files this side fetches next are written.
    void fetch_into(std::string folder);
    std::optional<std::string> fetch_folder() const;
    // A clipboard batch begins in a new folder, where its files and those
    // fetched go; the folder of the batch before comes back, to be removed
    // once no file is being written into it.
    transfer::ScratchFolder begin_batch(const std::filesystem::path& folder);
    // The batch ended: its folder, once.
    std::optional<std::string> end_batch();
    // The folder of the batch between its begin and end.
    std::optional<std::string> batch_folder() const;
    // The session ends: the latest batch's folder comes back, to be removed.
    transfer::ScratchFolder clear();

private:
    mutable OrderedMutex mu_{LockRank::ReceiveFolders};
    std::optional<std::string> fetch_folder_;
    std::optional<std::string> batch_folder_;  // between the batch's begin and end
    // The latest batch's folder, kept after its end (the desktop pastes its
    // paths) until a newer batch or the session's end replaces it.
    transfer::ScratchFolder kept_;
};
