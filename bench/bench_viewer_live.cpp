// The viewer window live, on a virtual X server of the bench's own: a host's
// stream of a 1024×608 panel moving over a 1920×1080 desktop arrives as
// screen-frame messages, which a worker thread decodes and composes as the
// dispatcher does, while the main thread runs GTK's loop with the 15 ms UI
// tick, as the program does.
// - CPU per update: the bench process and its X server, over 300 frames at
//   30 frames/s (the figure bench/peers measures against TigerVNC's viewer);
// - latency: from a message's arrival (before decoding) to its pixels being
//   on the X server's screen, found by reading one pixel of a square that
//   flips with every frame, at random moments, on a quiet screen and with
//   the panel moving; p50 / p95 / p99.
// Needs Xvfb. Run by hand: bench_viewer_live [frames] [flips]
#include <gtk/gtk.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_frame.h"
#include "codec.h"
#include "codec_encode.h"
#include "desktop_frame.h"
#include "mac/app.h"
#include "mac/viewwin.h"
#include "screen_update.h"
#include "viewer_shared.h"

// Last: Xlib's macros (None, Status, …) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using Clock_ = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t W = 1920, H = 1080;
constexpr std::int64_t PW = 1024, PH = 608;
constexpr int kMarker = 48;                     // the flipping square, top right of the desktop
constexpr std::int64_t MX = 1800, MY = 40;      // its place in the remote screen

double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double self_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Xvfb on a display it picks itself; killed when this goes.
struct Xvfb {
    pid_t pid = -1;
    std::string name;
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            if (int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 2);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten",
                  "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[16] = {};
        std::size_t got = 0;
        while (got < sizeof buf - 1) {
            const ssize_t n = read(fds[0], buf + got, 1);
            if (n <= 0 || buf[got] == '\n') break;
            got += static_cast<std::size_t>(n);
        }
        close(fds[0]);
        if (got > 0) name = ":" + std::string(buf, got);
    }
    ~Xvfb() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The host's side: the panel moving over the desktop, the marker flipping,
// each frame encoded as the host's stream encodes it (quality 0.8, the tiles
// its capture found changed).
struct Stream {
    bench::Canvas desktop = bench::desktop(W, H, 1);
    bench::Canvas panel = bench::desktop(PW, PH, 3);
    bench::Canvas screen = desktop;
    capture::FrameSlot captured;
    EncoderState enc;
    std::uint32_t seq = 0;
    int step = 0;

    Stream() {
        enc.quality = 0.8f;
        enc.threads = 1;
    }
    void paint_panel(std::int64_t x, std::int64_t y, bool on) {
        for (std::int64_t j = 0; j < PH; ++j) {
            std::uint8_t* to = screen.pixels.data() + ((y + j) * std::int64_t(W) + x) * 4;
            const std::uint8_t* from = (on ? panel.pixels.data() + j * PW * 4
                                           : desktop.pixels.data() + ((y + j) * std::int64_t(W) + x) * 4);
            std::copy(from, from + PW * 4, to);
        }
    }
    std::pair<std::int64_t, std::int64_t> place(int s) const {
        const std::int64_t span_x = std::int64_t(W) - PW - 200, span_y = std::int64_t(H) - PH - 80;
        const std::int64_t t = s % 120;
        const std::int64_t u = t < 60 ? t : 120 - t;
        return {40 + span_x * u / 60, 60 + span_y * u / 60};
    }
    bool white = false;  // the marker's colour in the last frame

    // The next frame's message; the marker flips in every one, the panel
    // moves on unless the screen is quiet.
    Bytes next(bool quiet = false) {
        white = !white;
        if (!quiet) {
            auto [ox, oy] = place(step);
            paint_panel(ox, oy, false);
            ++step;
            auto [nx, ny] = place(step);
            paint_panel(nx, ny, true);
        }
        screen.fill(MX, MY, kMarker, kMarker, white ? 0xFFFFFF : 0x000000);
        (void)capture::store_frame(captured, screen.pixels.data(), W * 4, W, H);
        const TileMask changed = std::exchange(captured.changed, TileMask::none(W, H));
        auto m = codec::encode_changes(enc, seq, W, H, screen.pixels, codec::NO_LIMIT, changed);
        if (!m || m->size() != 1) {
            std::fprintf(stderr, "encode failed\n");
            std::exit(1);
        }
        seq += 1;
        return std::move(m->front());
    }
};

// The dispatcher's work for one message.
void arrive(ViewerShared& v, const Bytes& m) {
    auto frame = codec::decode_frame(m);
    if (!frame) {
        std::fprintf(stderr, "decode failed: %s\n", frame.error().c_str());
        std::exit(1);
    }
    net::apply_screen_update(v, std::move(*frame));
    v.frames_received.fetch_add(1);
}

gboolean tick(gpointer) {
    (void)viewwin::refresh();
    return G_SOURCE_CONTINUE;
}

// Runs GTK's loop until the flag is set or the time is up.
bool run_loop_until(const std::atomic<bool>& done, std::chrono::seconds limit) {
    const auto end = Clock_::now() + limit;
    while (!done.load() && Clock_::now() < end) gtk_main_iteration_do(TRUE);
    return done.load();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    const int flips = argc > 2 ? std::atoi(argv[2]) : 200;
    Xvfb x;
    if (x.name.empty()) return std::fprintf(stderr, "no Xvfb\n"), 1;
    setenv("DISPLAY", x.name.c_str(), 1);
    if (!app::start_toolkit()) return std::fprintf(stderr, "no toolkit\n"), 1;

    auto shared = viewer::new_shared();
    auto [sender, receiver] = make_command_channel();
    viewwin::open(shared, "s", "123456789", sender);
    g_timeout_add(15, tick, nullptr);

    Stream stream;
    std::atomic<bool> done{false};
    // The first, whole frame; then let the window settle.
    std::thread([&] {
        arrive(*shared, stream.next());
        done = true;
    }).join();
    run_loop_until(done, 10s);
    const auto settle = Clock_::now() + 1s;
    while (Clock_::now() < settle) gtk_main_iteration_do(FALSE), std::this_thread::sleep_for(1ms);

    // Where the marker is on the screen.
    int ox = 0, oy = 0;
    draw::Rect image;
    for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
        if (title && std::string(title).starts_with("Palvero Remote") && gtk_widget_get_window(GTK_WIDGET(l->data)))
            gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(l->data)), &ox, &oy);
    }
    {
        auto cell = viewwin::window_cell().try_borrow();
        if (!cell || !**cell) return std::fprintf(stderr, "no window\n"), 1;
        image = viewwin::image_rect((*cell)->value());
    }
    const double scale = image.width / double(W);
    const int px = ox + int(image.x + (MX + kMarker / 2) * scale);
    const int py = oy + int(image.y + (MY + kMarker / 2) * scale);

    // CPU per update at 30 frames/s.
    std::vector<Bytes> messages;
    for (int i = 0; i < frames; ++i) messages.push_back(stream.next());
    // The same frames decoded and composed alone, without a window: the
    // part of the cost that showing them does not add.
    double decode_only = 0;
    {
        auto alone = viewer::new_shared();
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        for (const Bytes& m : messages) arrive(*alone, m);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        decode_only = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
    }

    done = false;
    const double c0 = self_cpu_seconds(), x0 = cpu_seconds(x.pid);
    const auto t0 = Clock_::now();
    std::thread feeder([&] {
        auto at = Clock_::now();
        for (const Bytes& m : messages) {
            std::this_thread::sleep_until(at);
            arrive(*shared, m);
            at += std::chrono::microseconds(33333);
        }
        std::this_thread::sleep_until(at);
        done = true;
    });
    run_loop_until(done, 60s);
    feeder.join();
    const double wall = std::chrono::duration<double>(Clock_::now() - t0).count();
    const double own = self_cpu_seconds() - c0, server = cpu_seconds(x.pid) - x0;

    // Latency: one flip at a time, at a random moment, until its pixel shows;
    // on a quiet screen (the marker's tile alone) and with the panel moving.
    struct Flips {
        std::vector<double> ms;
        bool lost = false;
    };
    const auto flip = [&](bool quiet) {
        std::vector<std::pair<Bytes, bool>> flipped;  // the message and the marker's colour in it
        for (int i = 0; i < flips; ++i) {
            Bytes m = stream.next(quiet);
            flipped.emplace_back(std::move(m), stream.white);
        }
        Flips out;
        done = false;
        std::thread watcher([&] {
            Display* d = XOpenDisplay(x.name.c_str());
            if (!d) {
                out.lost = true;
                done = true;
                return;
            }
            std::mt19937 rng(11);
            for (const auto& [m, want_white] : flipped) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
                const auto t = Clock_::now();
                arrive(*shared, m);
                const auto limit = t + 2s;
                bool seen = false;
                while (!seen && Clock_::now() < limit) {
                    XImage* img = XGetImage(d, DefaultRootWindow(d), px, py, 1, 1, AllPlanes, ZPixmap);
                    if (img) {
                        const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
                        seen = want_white ? p > 0xE0E0E0 : p < 0x202020;
                        XDestroyImage(img);
                    }
                }
                if (!seen) out.lost = true;
                out.ms.push_back(std::chrono::duration<double, std::milli>(Clock_::now() - t).count());
            }
            XCloseDisplay(d);
            done = true;
        });
        run_loop_until(done, 120s);
        watcher.join();
        return out;
    };
    const Flips quiet = flip(true);
    const Flips busy = flip(false);

    std::printf("viewer window live, %llux%llu remote screen in a %.0fx%.0f image (scale %.3f), panel %lldx%lld:\n",
                static_cast<unsigned long long>(W), static_cast<unsigned long long>(H), image.width, image.height,
                scale, static_cast<long long>(PW), static_cast<long long>(PH));
    std::printf("  %d frames at 30/s in %.1f s: CPU per update %.2f ms (process %.2f + X server %.2f)\n", frames,
                wall, (own + server) * 1e3 / frames, own * 1e3 / frames, server * 1e3 / frames);
    std::printf("  of which decoding and composing alone: %.2f ms; showing adds %.2f ms\n", decode_only * 1e3 / frames,
                (own + server - decode_only) * 1e3 / frames);
    for (const auto& [what, f] : {std::pair{"quiet screen", &quiet}, std::pair{"panel moving", &busy}})
        std::printf("  arrival -> pixel on screen, %s, %d flips: p50 %.2f ms, p95 %.2f ms, p99 %.2f ms%s\n", what,
                    flips, percentile(f->ms, 0.5), percentile(f->ms, 0.95), percentile(f->ms, 0.99),
                    f->lost ? " (some never showed)" : "");
    double load[3] = {};
    if (getloadavg(load, 3) > 0) std::printf("  load average %.1f\n", load[0]);
    viewwin::close();
    return 0;
}
