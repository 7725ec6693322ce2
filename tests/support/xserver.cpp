#include "xserver.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "eventually.h"
#include "le.h"
#include "sockets.h"

#include <X11/Xlib.h>

namespace testing_support {

using namespace std::chrono_literals;

namespace {

// Display numbers tried, away from the low ones a desktop or -displayfd uses.
constexpr int FIRST_NUMBER = 100;
constexpr int NUMBERS = 900;
constexpr int ATTEMPTS = 40;
constexpr auto START_LIMIT = 30s;

UniqueFd hold_number(int n) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto name = fmt::format("/tmp/.X11-unix/X{}", n);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return {};
    return fd;
}

// A server that does not use the abstract name may still run on n: its lock
// file names a live process.
bool locked_by_another(int n) {
    std::ifstream in(fmt::format("/tmp/.X{}-lock", n));
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool accepts_clients(const std::string& name) {
    // The server has written its number, so it is about to listen.
    return eventually(
        [&] {
            Display* d = XOpenDisplay(name.c_str());
            if (d) XCloseDisplay(d);
            return d != nullptr;
        },
        10s, 50ms);
}

bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Reads exactly n bytes, each wait bounded.
bool read_exactly(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        if (!readable(fd, 10s)) return false;
        const long got = sockets::recv_some(fd, out, n);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// A successful connection setup answer, little-endian: one 640x480 screen of
// depth 24 with one TrueColor visual.
Bytes setup_answer() {
    const std::string vendor = "Palvero test";
    Bytes body;
    le::put_u32(body, 0);           // release
    le::put_u32(body, 0x00200000);  // resource id base
    le::put_u32(body, 0x001FFFFF);  // resource id mask
    le::put_u32(body, 0);           // motion buffer
    le::put_u16(body, static_cast<std::uint16_t>(vendor.size()));
    le::put_u16(body, 0xFFFF);  // maximum request length
    for (std::uint8_t b : {1, 1, 0, 0, 32, 32, 8, 255}) body.push_back(b);  // screens, formats, orders, units, keycodes
    le::put_u32(body, 0);
    body.insert(body.end(), vendor.begin(), vendor.end());
    body.resize(padded(body.size()), 0);
    for (std::uint8_t b : {24, 32, 32, 0, 0, 0, 0, 0}) body.push_back(b);  // pixmap format
    le::put_u32(body, 0x100);     // root window
    le::put_u32(body, 0x20);      // default colormap
    le::put_u32(body, 0xFFFFFF);  // white
    le::put_u32(body, 0);         // black
    le::put_u32(body, 0);         // input masks
    for (std::uint16_t v : {640, 480, 169, 127, 1, 1}) le::put_u16(body, v);
    le::put_u32(body, 0x21);                                // root visual
    for (std::uint8_t b : {0, 0, 24, 1}) body.push_back(b);  // backing, save unders, depth, depths
    for (std::uint8_t b : {24, 0}) body.push_back(b);
    le::put_u16(body, 1);  // visuals
    le::put_u32(body, 0);
    le::put_u32(body, 0x21);
    for (std::uint8_t b : {4, 8}) body.push_back(b);  // TrueColor, bits per channel
    le::put_u16(body, 256);
    for (std::uint32_t mask : {0xFF0000u, 0xFF00u, 0xFFu, 0u}) le::put_u32(body, mask);

    Bytes out{1, 0};
    le::put_u16(out, 11);
    le::put_u16(out, 0);
    le::put_u16(out, static_cast<std::uint16_t>(body.size() / 4));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

std::optional<DisplayHold> hold_display(int& candidate) {
    // Spread parallel test processes over the numbers; the bind decides.
    const int offset = static_cast<int>(::getpid()) % NUMBERS;
    while (candidate < ATTEMPTS) {
        const int n = FIRST_NUMBER + (offset + candidate * 7) % NUMBERS;
        ++candidate;
        auto fd = hold_number(n);
        if (fd.valid() && !locked_by_another(n)) return DisplayHold{n, std::move(fd)};
    }
    return std::nullopt;
}

XServer::XServer(UniqueFd hold, int number, const std::vector<std::string>& argv)
    : hold_(std::move(hold)), proc_(argv), name_(fmt::format(":{}", number)) {}

bool XServer::available() { return ::access(XVFB, X_OK) == 0; }

std::unique_ptr<XServer> XServer::start(bool shared_memory, const std::string& size,
                                        const std::vector<std::string>& without) {
    int candidate = 0;
    while (auto hold = hold_display(candidate)) {
        const int n = hold->number;
        // -nolisten local: the abstract name stays with the hold.
        std::vector<std::string> argv{XVFB, hold->name(), "-displayfd", "1",         "-screen", "0",    size,
                                      "-noreset",        "-nolisten",  "tcp", "-nolisten", "local"};
        if (!shared_memory) argv.insert(argv.end(), {"-extension", "MIT-SHM"});
        for (const auto& ext : without) argv.insert(argv.end(), {"-extension", ext});
        auto s = std::make_unique<XServer>(std::move(hold->socket), n, argv);
        // The number comes once the server listens; one that failed ends without it.
        const auto number = s->proc_.wait_line("", START_LIMIT);
        if (number && *number == std::to_string(n) && accepts_clients(s->name_)) return s;
    }
    return nullptr;
}

RunResult XServer::xrandr(std::vector<std::string> args) const {
    args.insert(args.begin(), XRANDR);
    return run(args, {{"DISPLAY", name_}}, 30s);
}

VanishingXServer::VanishingXServer(int clients) {
    int candidate = 0;
    if (auto hold = hold_display(candidate); hold && ::listen(hold->socket.get(), clients) == 0) {
        hold_ = std::move(*hold);
        thread_ = std::thread([this, clients] { serve(clients); });
    }
}

VanishingXServer::~VanishingXServer() {
    // Wakes a serve() still waiting for a client.
    if (hold_.socket.valid()) ::shutdown(hold_.socket.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
}

void VanishingXServer::serve(int clients) {
    for (int i = 0; i < clients; ++i) {
        if (!readable(hold_.socket.get(), 30s)) return;
        UniqueFd client(::accept4(hold_.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid()) return;
        std::uint8_t head[12];
        if (!read_exactly(client.get(), head, sizeof head) || head[0] != 'l') return;
        const ByteView h(head, sizeof head);
        Bytes auth(padded(le::u16(h, 6)) + padded(le::u16(h, 8)));
        if (!read_exactly(client.get(), auth.data(), auth.size())) return;
        if (!sockets::send_all(client.get(), setup_answer())) return;
        client.reset();
        ++answered_;
    }
}

bool VanishingXServer::wait_answered(int clients, std::chrono::milliseconds limit) {
    return eventually([&] { return answered_ >= clients; }, limit, 10ms);
}

Painter::Painter(const std::string& name) : d_(XOpenDisplay(name.c_str())) {}

Painter::~Painter() {
    if (d_) XCloseDisplay(d_);
}

namespace {

// 0xRRGGBB as a pixel of the screen's visual: each colour scaled into its mask.
unsigned long pixel_of(Display* d, unsigned long rgb) {
    const Visual* v = DefaultVisual(d, DefaultScreen(d));
    if (v->c_class != TrueColor) return rgb;
    const auto channel = [](unsigned long value8, unsigned long mask) {
        if (mask == 0) return 0UL;
        const int shift = std::countr_zero(mask);
        const unsigned long top = mask >> shift;
        return ((value8 * top + 127) / 255) << shift;
    };
    return channel((rgb >> 16) & 0xFF, v->red_mask) | channel((rgb >> 8) & 0xFF, v->green_mask) |
           channel(rgb & 0xFF, v->blue_mask);
}

}  // namespace

void Painter::fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    XSetForeground(d_, gc, pixel_of(d_, rgb));
    XFillRectangle(d_, DefaultRootWindow(d_), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d_, gc);
    XSync(d_, False);
}

}  // namespace testing_support
