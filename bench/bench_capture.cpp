// Capture of a 1920×1080 Xvfb screen showing a desktop picture: how many
// shared-memory grabs a second the server sustains, against the 30 a second
// the capture asks for (printed as a ratio), and the CPU share the capture
// thread and the server take at that rate, idle and with a changing screen.
// Then as the screen loop uses it, asking for each frame: the CPU per frame
// (capture and server) against one plain whole-screen grab, measured in the
// same run. Starts its own Xvfb; pass a path to use another Xvfb binary.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "desktop_frame.h"
#include "mac/capture.h"
#include "mac/display.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#undef Status

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double process_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// utime + stime of another process, in seconds.
double other_cpu(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

struct Server {
    pid_t pid = -1;
    std::string name;
    ~Server() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

bool start_server(Server& s, const char* xvfb) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {xvfb, "-displayfd", "3", "-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp", nullptr};
    const int rc = posix_spawn(&s.pid, xvfb, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        s.pid = -1;
        ::close(fds[0]);
        return false;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return false;
    s.name = ":" + number;
    return true;
}

void paint(Display* d, const bench::Canvas& c) {
    const int screen = DefaultScreen(d);
    XImage* img = XCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<std::uint8_t*>(c.pixels.data())),
                               unsigned(c.width), unsigned(c.height), 32, int(c.width * 4));
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XPutImage(d, DefaultRootWindow(d), gc, img, 0, 0, 0, 0, unsigned(c.width), unsigned(c.height));
    XFreeGC(d, gc);
    img->data = nullptr;
    XDestroyImage(img);
    XSync(d, False);
}

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The painter thread's own CPU time so far, so that it is left out.
std::atomic<double> g_painter_cpu{0};

struct Share {
    double per_second, ours, server;
};

// Runs `body` for `seconds`, reporting events/s and both processes' CPU
// shares; the painter's own CPU and `server_base` (the server's share for the
// painting alone) are left out.
template <class F>
Share measure(pid_t server, double seconds, F&& body, double server_base = 0) {
    const double c0 = process_cpu(), s0 = other_cpu(server), p0 = g_painter_cpu;
    const auto t0 = Clock::now();
    const std::uint64_t events = body(t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return {double(events) / wall, (process_cpu() - c0 - (g_painter_cpu - p0)) / wall,
            (other_cpu(server) - s0) / wall - server_base};
}

}  // namespace

int main(int argc, char** argv) {
    const char* xvfb = argc > 1 ? argv[1] : "/usr/bin/Xvfb";
    capture::init_threads();
    Server server;
    if (!start_server(server, xvfb)) {
        std::fprintf(stderr, "could not start %s\n", xvfb);
        return 1;
    }
    ::setenv("DISPLAY", server.name.c_str(), 1);
    Display* d = XOpenDisplay(server.name.c_str());
    if (!d || !XShmQueryExtension(d)) {
        std::fprintf(stderr, "no display or no MIT-SHM\n");
        return 1;
    }
    const auto desk = bench::desktop(1920, 1080, 1);
    paint(d, desk);

    // 1. Plain XShmGetImage as fast as it goes.
    XShmSegmentInfo shm{};
    const int screen = DefaultScreen(d);
    XImage* img = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap, nullptr,
                                  &shm, 1920, 1080);
    shm.shmid = shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * 1080, IPC_CREAT | 0600);
    shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    XShmAttach(d, &shm);
    XSync(d, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    const Share raw = measure(server.pid, 3.0, [&](Clock::time_point end) {
        std::uint64_t n = 0;
        while (Clock::now() < end && XShmGetImage(d, DefaultRootWindow(d), img, 0, 0, AllPlanes)) ++n;
        return n;
    });
    XShmDetach(d, &shm);
    img->data = nullptr;
    XDestroyImage(img);
    shmdt(shm.shmaddr);

    // A window that changes 60 times a second, while not paused; first alone,
    // for the server's share of painting it.
    std::atomic<bool> painting{true}, paused{false};
    std::thread painter([&] {
        Display* p = XOpenDisplay(server.name.c_str());
        GC gc = XCreateGC(p, DefaultRootWindow(p), 0, nullptr);
        for (unsigned i = 0; painting; ++i) {
            if (!paused) {
                XSetForeground(p, gc, (i * 0x3A1F5Bu) & 0xFFFFFF);
                XFillRectangle(p, DefaultRootWindow(p), gc, 400, 300, 600, 400);
                XSync(p, False);
            }
            g_painter_cpu = thread_cpu();
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        XFreeGC(p, gc);
        XCloseDisplay(p);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Share paint_alone = measure(server.pid, 3.0, [&](Clock::time_point end) {
        std::this_thread::sleep_until(end);
        return std::uint64_t{0};
    });
    paused = true;

    // 2. The capture thread at its 30 a second, screen idle (grabs compared, nothing stored).
    const auto list = capture::displays();
    if (list.empty()) return std::fprintf(stderr, "no display listed\n"), 1;
    auto cap = capture::start(list[0].id, std::uint64_t(list[0].width), std::uint64_t(list[0].height));
    if (!cap) return std::fprintf(stderr, "%s\n", cap.error().c_str()), 1;
    auto counter = [&] {
        std::lock_guard lk(cap->slot()->lock);
        return cap->slot()->counter;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Share idle = measure(server.pid, 3.0, [&](Clock::time_point end) {
        const auto c0 = counter();
        std::this_thread::sleep_until(end);
        return counter() - c0;
    });

    // 3. The same with a window that changes 60 times a second: every grab is stored.
    paused = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Share busy = measure(
        server.pid, 3.0,
        [&](Clock::time_point end) {
            const auto c0 = counter();
            std::this_thread::sleep_until(end);
            return counter() - c0;
        },
        paint_alone.server);
    // 4. Asked for each frame, the way the screen loop takes them.
    const Share asked = measure(server.pid, 3.0, [&](Clock::time_point end) {
        auto& slot = *cap->slot();
        std::uint64_t frames = 0;
        std::unique_lock lk(slot.lock);
        std::uint64_t seen = slot.counter;
        while (Clock::now() < end) {
            lk.unlock();
            cap->want_frame();
            lk.lock();
            if (slot.wake.wait_until(lk, end, [&] { return slot.counter != seen; })) ++frames;
            seen = slot.counter;
        }
        return frames;
    }, paint_alone.server);
    painting = false;
    painter.join();
    cap->stop();
    XCloseDisplay(d);

    std::printf("XShmGetImage 1920x1080, as fast as it goes: %.0f grabs/s (client CPU %.0f%%, Xvfb CPU %.0f%%)\n",
                raw.per_second, raw.ours * 100, raw.server * 100);
    std::printf("ratio sustained grabs/s to the 30/s asked for: %.1f (aim >= 1)\n", raw.per_second / 30);
    std::printf("capture at 30/s, idle screen: %.1f frames stored/s, capture CPU %.1f%%, Xvfb CPU %.1f%% of one core\n",
                idle.per_second, idle.ours * 100, idle.server * 100);
    std::printf("painting the changing window alone: Xvfb CPU %.1f%% of one core (left out below)\n",
                paint_alone.server * 100);
    std::printf("capture at 30/s, changing screen: %.1f frames stored/s, capture CPU %.1f%%, Xvfb CPU %.1f%% of one core\n",
                busy.per_second, busy.ours * 100, busy.server * 100);
    const double per_frame = (asked.ours + asked.server) / std::max(asked.per_second, 1e-9);
    const double per_grab = (raw.ours + raw.server) / std::max(raw.per_second, 1e-9);
    std::printf("asked for each frame, 600x400 changing 60/s: %.1f frames/s, %.3f ms CPU a frame (capture %.3f, Xvfb "
                "%.3f); a whole-screen grab %.3f ms: ratio %.2f (aim <= 0.5)\n",
                asked.per_second, per_frame * 1e3, asked.ours / std::max(asked.per_second, 1e-9) * 1e3,
                asked.server / std::max(asked.per_second, 1e-9) * 1e3, per_grab * 1e3, per_frame / per_grab);
    return 0;
}
