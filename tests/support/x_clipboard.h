#pragma once
// The CLIPBOARD selection of a virtual X server held by the test, as another
// program that copied a text holds it: a thread of its own answers each
// request for the text as UTF-8, until another client takes the selection
// or the object goes.
#include <atomic>
#include <string>
#include <thread>

struct _XDisplay;

namespace testing_support {

class ClipboardOwner {
public:
    ClipboardOwner(const std::string& display, std::string text);
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;
    // The selection was taken, and the server can carry the text in one reply.
    explicit operator bool() const { return owned_; }
    // Requests answered with the text.
    int answered() const { return answered_; }
    // Another client took the selection.
    bool taken() const { return taken_; }

private:
    void serve();
    _XDisplay* d_ = nullptr;
    unsigned long window_ = 0;
    std::string text_;
    bool owned_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::atomic<bool> taken_{false};
    std::thread thread_;
};

}  // namespace testing_support
