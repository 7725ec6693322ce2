#pragma once
// This computer's own "connect" while it waits for the relay's answer. Only
// that answer, once, makes this computer a viewer or tells of a refusal: an
// answer nobody asked for must not open a window onto a picture of the
// relay's choosing, let it send files, or mark this program outdated.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lock_order.h"

namespace net {

class PendingConnect {
public:
    // A "connect" for the target goes out. It replaces an older one, which
    // the relay withdraws.
    void asked(std::string_view target);
    // The relay's "connect_pending": true when a connect waits, which it binds
    // to its session and to the computer the relay found (the desktop, too,
    // takes the latest session).
    bool pending(std::string_view session, std::string_view target);
    // The relay's "connect_result": true for the answer to the connect that
    // waits, which is then done. An answer names the computer asked for (or
    // found by the relay) or the bound session; while a connect by nickname
    // is not bound yet, the relay alone knows which computer that is.
    bool answer(std::string_view target, std::string_view session);
    // The user gave the connect up: an End for its session, or for none while
    // the relay had named none to the desktop.
    void cancel(std::string_view session);
    void clear();
    bool waiting() const;

private:
    struct Waiting {
        std::string target;   // as asked: an ID or a nickname
        bool bound = false;   // a "connect_pending" came
        std::string session;  // the relay's, once bound
        std::string found;    // the computer the relay named, once bound
    };
    mutable OrderedMutex mu_{LockRank::SessionAnswers};
    std::optional<Waiting> waiting_;
};

}  // namespace net
