#include "capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#undef Status  // Xlib's macro; ours is the result type

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "display.h"
#include "fd.h"
#include "lock_order.h"
#include "thread_count.h"
#include "xconn.h"

namespace capture {

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr auto FRAME_INTERVAL = std::chrono::microseconds(1'000'000 / 30);
constexpr auto MONITOR_CHECK = 500ms;
// More drawn-on rectangles than this are grabbed as one box per band of tile
// rows: every grab is a round trip.
constexpr std::size_t MAX_PIECES = 32;

// A rectangle of the display, in its own coordinates.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

struct ServerFormat {
    PixelFormat pixels;
    int scanline_pad = 32;
};

// How the server lays out the pixels of its default visual; none for a
// visual whose pixels are not colours themselves.
std::optional<ServerFormat> server_format(Display* d) {
    const int screen = DefaultScreen(d);
    const Visual* v = DefaultVisual(d, screen);
    if (v->c_class != TrueColor) return std::nullopt;
    int count = 0;
    std::optional<ServerFormat> out;
    if (XPixmapFormatValues* f = XListPixmapFormats(d, &count)) {
        for (int i = 0; i < count; ++i) {
            if (f[i].depth != DefaultDepth(d, screen)) continue;
            out = ServerFormat{{f[i].bits_per_pixel, ImageByteOrder(d) == MSBFirst,
                                static_cast<std::uint32_t>(v->red_mask), static_cast<std::uint32_t>(v->green_mask),
                                static_cast<std::uint32_t>(v->blue_mask)},
                               f[i].scanline_pad};
        }
        XFree(f);
    }
    if (out && !PixelConverter(out->pixels).usable()) return std::nullopt;
    return out;
}

// Grabs rectangles of the root window: through a shared-memory segment when
// the server offers one, else by plain GetImage. It owns the connection it
// grabs on, and the DAMAGE object that tells it what was drawn.
class Grabber {
public:
    Grabber(xconn::Connection conn, const DisplayInfo& d, const ServerFormat& format)
        : conn_(std::move(conn)), display_(conn_.get()), info_(d), format_(format), converter_(format.pixels) {}
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;
    ~Grabber() { release(); }

    void try_shared_memory() {
        int major = 0, minor = 0;
        Bool pixmaps = False;
        if (!XShmQueryExtension(display_) || !XShmQueryVersion(display_, &major, &minor, &pixmaps)) return;
        const int screen = DefaultScreen(display_);
        XImage* img = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen),
                                      ZPixmap, nullptr, &shm_, static_cast<unsigned>(info_.width),
                                      static_cast<unsigned>(info_.height));
        if (!img) return;
        const std::size_t bytes = static_cast<std::size_t>(img->bytes_per_line) * static_cast<std::size_t>(img->height);
        shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm_.shmid < 0) {
            XDestroyImage(img);
            return;
        }
        void* addr = shmat(shm_.shmid, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(shm_.shmid, IPC_RMID, nullptr);
            XDestroyImage(img);
            return;
        }
        shm_.shmaddr = img->data = static_cast<char*>(addr);
        shm_.readOnly = False;
        (void)conn_.take_error();
        const bool attached = XShmAttach(display_, &shm_) && (XSync(display_, False), !conn_.take_error());
        // Marked for removal at once: the kernel frees it when both sides let go.
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        if (!attached) {
            img->data = nullptr;
            XDestroyImage(img);
            shmdt(addr);
            shm_.shmaddr = nullptr;
            return;
        }
        image_ = img;
        segment_bytes_ = bytes;
    }

    // Asks the server to tell what it draws, so that an unchanged screen is
    // never grabbed; false (and polling) where it has no DAMAGE.
    bool try_damage() {
        int event = 0, error = 0, major = 1, minor = 1;
        if (!XDamageQueryExtension(display_, &event, &error) || !XDamageQueryVersion(display_, &major, &minor)) {
            return false;
        }
        int fx_event = 0, fx_error = 0, fx_major = 2, fx_minor = 0;
        if (!XFixesQueryExtension(display_, &fx_event, &fx_error) ||
            !XFixesQueryVersion(display_, &fx_major, &fx_minor)) {
            return false;
        }
        (void)conn_.take_error();
        // One event when the screen goes from untouched to drawn on, none
        // more until what was drawn is taken: a busy screen does not flood us.
        damage_ = XDamageCreate(display_, DefaultRootWindow(display_), XDamageReportNonEmpty);
        region_ = XFixesCreateRegion(display_, nullptr, 0);
        XSync(display_, False);
        if (conn_.take_error() || conn_.lost()) {
            drop_damage();
            return false;
        }
        damage_event_ = event + XDamageNotify;
        return true;
    }
    bool damage() const { return damage_ != 0; }
    // Whether something was drawn since the last grab (always, without DAMAGE).
    bool drawn() const { return !damage_ || told_ || resized_ || !pending_.empty(); }

    // A root window that changes size may no longer hold our display: the
    // next grab takes all of it, which fails if so.
    void watch_root() { XSelectInput(display_, DefaultRootWindow(display_), StructureNotifyMask); }

    // Asks the server to tell of every pointer motion: raw events come from
    // the devices (and XTEST) whoever holds a grab, plain ones also from
    // warps over windows nobody else watches. False where it has no XInput 2.
    bool watch_pointer() {
        int event = 0, error = 0, major = 2, minor = 0;
        if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error) ||
            XIQueryVersion(display_, &major, &minor) != Success) {
            xi_opcode_ = -1;
            return false;
        }
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XISetMask(bits, XI_Motion);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        (void)conn_.take_error();
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        XSync(display_, False);
        if (conn_.take_error() || conn_.lost()) {
            xi_opcode_ = -1;
            return false;
        }
        return true;
    }

    // Takes in what the server has sent, without waiting.
    void read_events() {
        while (!conn_.lost() && XPending(display_) > 0) {
            XEvent ev;
            XNextEvent(display_, &ev);
            if (ev.type == damage_event_) told_ = true;
            if (ev.type == ConfigureNotify && ev.xconfigure.window == DefaultRootWindow(display_)) resized_ = true;
            if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_ &&
                (ev.xcookie.evtype == XI_RawMotion || ev.xcookie.evtype == XI_Motion)) {
                moved_ = true;
            }
        }
    }
    // Whether the pointer moved since the last call.
    bool take_moved() { return std::exchange(moved_, false); }

    // The whole display.
    Status grab_all() {
        pending_.clear();
        resized_ = false;
        if (damage_) take_damage();  // all of it is grabbed now
        return grab({Area{0, 0, info_.width, info_.height}});
    }

    // What was drawn on since the last grab.
    Status grab_drawn() {
        if (!damage_ || resized_) return grab_all();
        std::vector<Area> areas = std::move(pending_);
        pending_.clear();
        for (const auto& a : take_damage()) areas.push_back(a);
        if (areas.size() > MAX_PIECES) areas = by_band(areas);
        return grab(areas);
    }

    // Keeps what the last grab brought for the next one: it could not be stored.
    void keep_for_later() { pending_ = grabbed_; }

    const std::vector<Piece>& pieces() const { return pieces_; }
    const PixelConverter& converter() const { return converter_; }
    xconn::Connection& connection() { return conn_; }
    const DisplayInfo& info() const { return info_; }

private:
    // The drawn-on rectangles inside our display, in its coordinates; the
    // server forgets them.
    std::vector<Area> take_damage() {
        told_ = false;
        XDamageSubtract(display_, damage_, 0, region_);
        int count = 0;
        XRectangle* rects = XFixesFetchRegion(display_, region_, &count);
        std::vector<Area> out;
        const long right = long{info_.x} + info_.width, bottom = long{info_.y} + info_.height;
        for (int i = 0; i < count; ++i) {
            const long x0 = std::max<long>(rects[i].x, info_.x), x1 = std::min<long>(rects[i].x + rects[i].width, right);
            const long y0 = std::max<long>(rects[i].y, info_.y), y1 = std::min<long>(rects[i].y + rects[i].height, bottom);
            if (x0 < x1 && y0 < y1) {
                out.push_back({static_cast<int>(x0 - info_.x), static_cast<int>(y0 - info_.y),
                               static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)});
            }
        }
        if (rects) XFree(rects);
        return out;
    }

    // One box per band of tile rows around what lies in it.
    std::vector<Area> by_band(const std::vector<Area>& areas) const {
        const int band = static_cast<int>(TILE_SIZE);
        std::vector<Area> boxes(static_cast<std::size_t>((info_.height + band - 1) / band));
        for (const auto& a : areas) {
            for (int top = a.y / band * band; top < a.y + a.height; top += band) {
                const int y0 = std::max(a.y, top), y1 = std::min(a.y + a.height, top + band);
                Area& b = boxes[static_cast<std::size_t>(top / band)];
                if (b.width == 0) {
                    b = {a.x, y0, a.width, y1 - y0};
                    continue;
                }
                const int x0 = std::min(b.x, a.x), x1 = std::max(b.x + b.width, a.x + a.width);
                const int by0 = std::min(b.y, y0), by1 = std::max(b.y + b.height, y1);
                b = {x0, by0, x1 - x0, by1 - by0};
            }
        }
        std::erase_if(boxes, [](const Area& b) { return b.width == 0; });
        return boxes;
    }

    // Rows of `width` pixels as the server writes them into the segment.
    std::size_t server_pitch(int width) const {
        const auto bits = static_cast<std::size_t>(width) * static_cast<std::size_t>(format_.pixels.bits_per_pixel);
        const auto pad = static_cast<std::size_t>(format_.scanline_pad);
        return (bits + pad - 1) / pad * pad / 8;
    }

    Status grab(const std::vector<Area>& given) {
        pieces_.clear();
        drop_images();
        grabbed_ = given;
        if (image_) {
            std::size_t total = 0;
            for (const auto& a : given) total += server_pitch(a.width) * static_cast<std::size_t>(a.height);
            // Boxes of one band each take at most the rows of the display: they fit.
            if (total > segment_bytes_) grabbed_ = by_band(given);
        }
        std::size_t offset = 0;
        for (const auto& a : grabbed_) {
            if (a.width <= 0 || a.height <= 0) continue;
            const std::uint8_t* data = nullptr;
            std::size_t pitch = 0;
            if (image_) {
                // One after another in the segment, in the server's own layout.
                pitch = server_pitch(a.width);
                XImage part = *image_;
                part.width = a.width;
                part.height = a.height;
                part.bytes_per_line = static_cast<int>(pitch);
                part.data = image_->data + offset;
                if (!XShmGetImage(display_, DefaultRootWindow(display_), &part, info_.x + a.x, info_.y + a.y,
                                  AllPlanes)) {
                    return fail(failure_text());
                }
                data = reinterpret_cast<const std::uint8_t*>(part.data);
                offset += pitch * static_cast<std::size_t>(a.height);
            } else {
                XImage* img = XGetImage(display_, DefaultRootWindow(display_), info_.x + a.x, info_.y + a.y,
                                        static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                                        ZPixmap);
                if (!img) return fail(failure_text());
                images_.push_back(img);
                data = reinterpret_cast<const std::uint8_t*>(img->data);
                pitch = static_cast<std::size_t>(img->bytes_per_line);
            }
            pieces_.push_back({static_cast<std::uint64_t>(a.x), static_cast<std::uint64_t>(a.y),
                               static_cast<std::uint64_t>(a.width), static_cast<std::uint64_t>(a.height), data, pitch});
        }
        return {};
    }

    std::string failure_text() {
        if (conn_.lost()) return "a conexão com o servidor X caiu";
        if (auto e = conn_.take_error()) return *e;
        return "o servidor X não mandou a imagem";
    }

    void drop_images() {
        for (XImage* img : images_) XDestroyImage(img);
        images_.clear();
    }

    void drop_damage() {
        if (!conn_.lost()) {
            if (damage_) XDamageDestroy(display_, damage_);
            if (region_) XFixesDestroyRegion(display_, region_);
        }
        damage_ = 0;
        region_ = 0;
    }

    void release() {
        drop_images();
        drop_damage();
        if (image_) {
            if (!conn_.lost()) {
                XShmDetach(display_, &shm_);
                XSync(display_, False);
            }
            image_->data = nullptr;
            XDestroyImage(image_);
            shmdt(shm_.shmaddr);
        }
        image_ = nullptr;
    }

    xconn::Connection conn_;
    Display* display_;
    DisplayInfo info_;
    ServerFormat format_;
    PixelConverter converter_;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;  // the shared segment, as an image of the whole display
    std::size_t segment_bytes_ = 0;
    std::vector<XImage*> images_;  // without the segment: the last grab's images
    std::vector<Piece> pieces_;    // the last grab
    std::vector<Area> grabbed_;
    std::vector<Area> pending_;  // grabbed but not stored
    Damage damage_ = 0;
    XserverRegion region_ = 0;
    int damage_event_ = -1;
    bool told_ = false;
    bool resized_ = false;
    int xi_opcode_ = -1;
    bool moved_ = false;
};

// Why the display we capture is no longer the one we started on, if it is not.
std::optional<std::string> display_changed(Display* d, const DisplayInfo& captured) {
    XDisplaySource source(d);
    const auto now = displays(source);
    for (const auto& info : now) {
        if (info.id != captured.id) continue;
        if (info.x == captured.x && info.y == captured.y && info.width == captured.width &&
            info.height == captured.height) {
            return std::nullopt;
        }
        return "o monitor mudou de tamanho ou de lugar";
    }
    return "o monitor foi desconectado";
}

Stored store_grab(FrameSlot& slot, const Grabber& g) {
    const auto& info = g.info();
    return store_pieces(slot, static_cast<std::uint64_t>(info.width), static_cast<std::uint64_t>(info.height),
                        g.converter(), g.pieces());
}

}  // namespace

struct CaptureStream::Control {
    OrderedMutex mu{LockRank::CaptureControl};  // held while storing, so that stop() ends the stores
    bool stop = false;
    // The capture thread, counted until it has closed its X connection.
    const std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();
    std::atomic<bool> on_demand{false};
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<std::uint64_t> grabs{0};
    bool damage = false;   // set before the thread starts
    bool pointer = false;  // likewise
    UniqueFd wake;        // an eventfd: a want or the stop

    void poke() const {
        const std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }
};

namespace {

// Sleeps until the X connection has something to read, the capture is
// poked, or `until`.
void wait_io(int x_fd, const UniqueFd& wake, clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::clamp<long long>(left, 0, 60'000))) > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
    }
}

bool stopping(CaptureStream::Control& c) {
    std::lock_guard lk(c.mu);
    return c.stop;
}

void run(std::unique_ptr<Grabber> grabber, std::shared_ptr<FrameSlot> slot,
         std::shared_ptr<CaptureStream::Control> control) {
    auto& conn = grabber->connection();
    const int x_fd = ConnectionNumber(conn.get());
    auto last_grab = clock::now();  // the first frame was grabbed by the start
    auto next_check = last_grab + MONITOR_CHECK;
    std::optional<std::string> error;
    for (;;) {
        if (stopping(*control)) break;
        const auto now = clock::now();
        if (now >= next_check) {
            next_check = now + MONITOR_CHECK;
            error = display_changed(conn.get(), grabber->info());
            if (error) break;
        }
        // Last before the decision: an event read into Xlib's queue by an
        // earlier call would not wake the poll below.
        grabber->read_events();
        if (conn.lost()) {
            error = "a conexão com o servidor X caiu";
            break;
        }
        if (grabber->take_moved()) note_pointer_moved(*slot);
        const bool on_demand = control->on_demand.load();
        bool asked = true;
        if (on_demand) {
            std::lock_guard lk(slot->lock);
            asked = slot->wanted;
        }
        // Polling, and a reader that does not ask, get at most one grab per
        // frame interval; a reader that asks gets the change at once.
        const auto due = on_demand && grabber->damage() ? now : last_grab + FRAME_INTERVAL;
        const bool ready = asked && grabber->drawn();
        if (ready && now >= due) {
            last_grab = now;
            if (auto st = grabber->grab_drawn(); !st) {
                error = st.error();
                break;
            }
            control->grabs.fetch_add(1, std::memory_order_relaxed);
            // Under stop()'s lock: once it has returned, nothing more is stored,
            // even when its wait for this thread ran out.
            std::lock_guard lk(control->mu);
            if (control->stop) break;
            if (store_grab(*slot, *grabber) == Stored::Busy) grabber->keep_for_later();
            continue;
        }
        wait_io(x_fd, control->wake, ready ? std::min(due, next_check) : next_check);
        control->ticks.fetch_add(1, std::memory_order_relaxed);
    }
    // The connection is closed before the thread counts itself out.
    grabber.reset();
    std::lock_guard lk(control->mu);
    if (error && !control->stop) store_error(*slot, *error);
}

}  // namespace

CaptureStream& CaptureStream::operator=(CaptureStream&& o) noexcept {
    if (this != &o) {
        stop();
        slot_ = std::move(o.slot_);
        control_ = std::move(o.control_);
    }
    return *this;
}

CaptureStream::~CaptureStream() { stop(); }

void CaptureStream::want_frame() {
    if (!control_) return;
    control_->on_demand = true;
    if (capture::want_frame(*slot_)) control_->poke();
}

void CaptureStream::stop(std::chrono::milliseconds grace) {
    if (control_) {
        {
            std::lock_guard lk(control_->mu);
            control_->stop = true;
        }
        control_->poke();
        (void)control_->threads->wait_idle(grace);
    }
    control_.reset();
    slot_.reset();
}

void stop(CaptureStream stream) { stream.stop(); }

CaptureStream::Stats CaptureStream::stats() const {
    if (!control_) return {};
    return {control_->ticks.load(std::memory_order_relaxed), control_->grabs.load(std::memory_order_relaxed),
            control_->damage, control_->pointer};
}

bool capturable(Display* d) {
    if (d == nullptr || !server_format(d)) return false;
    XImage* pixel = XGetImage(d, DefaultRootWindow(d), 0, 0, 1, 1, AllPlanes, ZPixmap);
    if (pixel == nullptr) return false;
    XDestroyImage(pixel);
    return true;
}

void init_threads() { xconn::init_threads(); }

Result<CaptureStream> start(std::uint32_t display_id, std::uint64_t width, std::uint64_t height) {
    (void)width;
    (void)height;
    auto conn = xconn::Connection::open();
    if (!conn) return fail(fmt::format("sem permissão de Gravação de Tela? ({})", conn.error()));

    XDisplaySource source(conn->get());
    const auto list = displays(source);
    const DisplayInfo* info = nullptr;
    for (const auto& d : list) {
        if (d.id == display_id) info = &d;
    }
    if (!info || info->width <= 0 || info->height <= 0) return fail("monitor não encontrado na captura");

    const auto format = server_format(conn->get());
    if (!format) return fail("a captura de tela não aceitou a saída");
    auto control = std::make_shared<CaptureStream::Control>();
    control->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!control->wake.valid()) return fail(fmt::format("a captura de tela não começou ({})", std::strerror(errno)));

    const DisplayInfo chosen = *info;
    auto grabber = std::make_unique<Grabber>(std::move(*conn), chosen, *format);
    grabber->try_shared_memory();
    // Damage is asked for before the first grab, so nothing drawn after it goes unseen.
    control->damage = grabber->try_damage();
    grabber->watch_root();
    control->pointer = grabber->watch_pointer();

    auto slot = std::make_shared<FrameSlot>();
    if (auto st = grabber->grab_all(); !st) return fail(fmt::format("a captura de tela não começou ({})", st.error()));
    store_grab(*slot, *grabber);

    const auto threads = control->threads;
    if (!start_counted_thread(threads, [grabber = std::move(grabber), slot, control]() mutable {
            run(std::move(grabber), std::move(slot), std::move(control));
        })) {
        const auto e = std::make_error_code(std::errc::resource_unavailable_try_again);
        return fail(fmt::format("a captura de tela não começou ({})", e.message()));
    }
    CaptureStream stream;
    stream.slot_ = std::move(slot);
    stream.control_ = std::move(control);
    return stream;
}

}  // namespace capture
