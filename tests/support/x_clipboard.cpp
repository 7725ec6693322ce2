/*
 * Holds the X CLIPBOARD selection with a hidden window and answers requests for it on a background
 * thread. The constructor opens the display, claims the selection, decides owned_ and syncs, then
 * starts serve. serve polls the connection, answers TARGETS and the two UTF-8 targets and refuses
 * the others. It ends when stop_ is set or a SelectionClear arrives.
 */
#include "x_clipboard.h"

#include <poll.h>

#include <chrono>

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace testing_support {

ClipboardOwner::ClipboardOwner(const std::string& display, std::string text) : text_(std::move(text)) {
    d_ = XOpenDisplay(display.c_str());
    // Without a display no thread starts and owned_ stays false, which is why the destructor
    // checks joinable.
    if (!d_) return;
    // A requestor that goes before its answer is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d_, "CLIPBOARD", False);
    XSetSelectionOwner(d_, clipboard, window_, CurrentTime);
    // One property holds the whole text: what the server takes in one request.
    const auto most = static_cast<std::size_t>(XExtendedMaxRequestSize(d_) != 0 ? XExtendedMaxRequestSize(d_)
                                                                                 : XMaxRequestSize(d_)) * 4;
    // The maximum request size is counted in 4-byte units: with 65535 units the limit is 262140
    // bytes, so texts of up to 261115 bytes count as owned, leaving 1024 bytes of headroom.
    owned_ = XGetSelectionOwner(d_, clipboard) == window_ && text_.size() + 1024 < most;
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
}

ClipboardOwner::~ClipboardOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
}

void ClipboardOwner::serve() {
    const Atom targets = XInternAtom(d_, "TARGETS", False);
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    const Atom plain = XInternAtom(d_, "text/plain;charset=utf-8", False);
    // Until the object goes or the selection is taken: polled, so that the stop is seen.
    while (!stop_) {
        if (XPending(d_) == 0) {
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            (void)::poll(&p, 1, 50);
            continue;
        }
        XEvent e{};
        XNextEvent(d_, &e);
        if (e.type == SelectionClear) {
            taken_ = true;
            return;
        }
        if (e.type != SelectionRequest) continue;
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d_;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        // A requestor that names no property gets the answer in a property named after the target.
        reply.property = r.property == None ? r.target : r.property;
        if (r.target == targets) {
            const Atom offered[] = {targets, utf8, plain};
            XChangeProperty(d_, r.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 3);
        } else if (r.target == utf8 || r.target == plain) {
            XChangeProperty(d_, r.requestor, reply.property, r.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
            ++answered_;
        } else {
            // A None property in the reply tells the requestor that the target is refused.
            reply.property = None;
        }
        XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
    }
}

}  // namespace testing_support
