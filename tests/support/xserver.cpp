#include "xserver.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <X11/Xlib.h>

namespace testing_support {

using namespace std::chrono_literals;

bool XServer::available() { return ::access(XVFB, X_OK) == 0; }

std::unique_ptr<XServer> XServer::start(bool shared_memory, const std::string& size) {
    std::vector<std::string> argv{XVFB, "-displayfd", "1", "-screen", "0", size, "-noreset", "-nolisten", "tcp"};
    if (!shared_memory) argv.insert(argv.end(), {"-extension", "MIT-SHM"});
    auto s = std::make_unique<XServer>(argv);
    const auto number = s->proc_.wait_line("", 10s);
    if (!number || number->empty()) return nullptr;
    s->name_ = ":" + *number;
    // The number is written once the server listens; still make sure a client gets in.
    for (int i = 0; i < 100; ++i) {
        if (Display* d = XOpenDisplay(s->name_.c_str())) {
            XCloseDisplay(d);
            return s;
        }
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

RunResult XServer::xrandr(std::vector<std::string> args) const {
    args.insert(args.begin(), XRANDR);
    return run(args, {{"DISPLAY", name_}}, 10s);
}

Painter::Painter(const std::string& name) : d_(XOpenDisplay(name.c_str())) {}

Painter::~Painter() {
    if (d_) XCloseDisplay(d_);
}

void Painter::fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, DefaultRootWindow(d_), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d_, gc);
    XSync(d_, False);
}

}  // namespace testing_support
