#include "capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#undef Status  // Xlib's macro; ours is the result type

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "display.h"
#include "xconn.h"

namespace capture {

namespace {

using namespace std::chrono_literals;

constexpr auto FRAME_INTERVAL = std::chrono::microseconds(1'000'000 / 30);
constexpr auto MONITOR_CHECK = 500ms;
constexpr auto STOP_GRACE = 250ms;

// Grabs one rectangle of the root window into an image it keeps: through a
// shared-memory segment when the server offers one, else by plain GetImage.
// It owns the connection it grabs on.
class Grabber {
public:
    Grabber(xconn::Connection conn, const DisplayInfo& d) : conn_(std::move(conn)), display_(conn_.get()), info_(d) {}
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
        shared_ = true;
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

    // The rows of our display drawn on since the last call (none when the
    // server told of nothing); every row without DAMAGE.
    RowSpan damaged_rows() {
        if (!damage_) return {};
        bool told = false;
        while (XPending(display_) > 0) {
            XEvent ev;
            XNextEvent(display_, &ev);
            if (ev.type == damage_event_) told = true;
        }
        if (!told) return RowSpan::none();
        XDamageSubtract(display_, damage_, 0, region_);
        int count = 0;
        XRectangle* rects = XFixesFetchRegion(display_, region_, &count);
        RowSpan rows = RowSpan::none();
        const long top = info_.y, bottom = long{info_.y} + info_.height;
        const long left = info_.x, right = long{info_.x} + info_.width;
        for (int i = 0; i < count; ++i) {
            const long y0 = std::max<long>(rects[i].y, top), y1 = std::min<long>(rects[i].y + rects[i].height, bottom);
            const long x0 = std::max<long>(rects[i].x, left), x1 = std::min<long>(rects[i].x + rects[i].width, right);
            if (y0 < y1 && x0 < x1) {
                rows = rows.joined({static_cast<std::uint64_t>(y0 - top), static_cast<std::uint64_t>(y1 - top)});
            }
        }
        if (rects) XFree(rects);
        return rows;
    }

    // Grabs a frame, or only rows [first, end) of it into the image it
    // keeps; the image then holds it, its padding byte set to 255.
    Status grab(RowSpan rows = {}) {
        const int height = image_ ? image_->height : static_cast<int>(info_.height);
        const int first = static_cast<int>(std::min<std::uint64_t>(rows.begin, static_cast<std::uint64_t>(height)));
        const int end = static_cast<int>(std::min<std::uint64_t>(rows.end, static_cast<std::uint64_t>(height)));
        if (shared_) {
            // The same segment, seen as an image of those rows alone.
            XImage part = *image_;
            part.height = std::max(end - first, 1);
            part.data = image_->data + static_cast<std::size_t>(first) * image_->bytes_per_line;
            if (!XShmGetImage(display_, DefaultRootWindow(display_), &part, info_.x, info_.y + first, AllPlanes)) {
                return fail(failure_text());
            }
            if (!usable(image_)) return fail("formato de imagem sem suporte");
            opaque(first, end);
            return {};
        } else {
            XImage* img = XGetImage(display_, DefaultRootWindow(display_), info_.x, info_.y,
                                    static_cast<unsigned>(info_.width), static_cast<unsigned>(info_.height), AllPlanes,
                                    ZPixmap);
            if (!img) return fail(failure_text());
            if (image_) XDestroyImage(image_);
            image_ = img;
        }
        if (!usable(image_)) return fail("formato de imagem sem suporte");
        opaque(0, image_->height);
        return {};
    }

    // 32 bits a pixel, blue in the lowest byte: BGRA in memory as it is.
    static bool usable(const XImage* img) {
        return img && img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
               img->green_mask == 0xFF00 && img->blue_mask == 0xFF && img->bytes_per_line >= img->width * 4;
    }

    bool format_usable() const {
        const int screen = DefaultScreen(display_);
        const Visual* v = DefaultVisual(display_, screen);
        int count = 0, bpp = 0;
        if (XPixmapFormatValues* f = XListPixmapFormats(display_, &count)) {
            for (int i = 0; i < count; ++i) {
                if (f[i].depth == DefaultDepth(display_, screen)) bpp = f[i].bits_per_pixel;
            }
            XFree(f);
        }
        return bpp == 32 && ImageByteOrder(display_) == LSBFirst && v->red_mask == 0xFF0000 &&
               v->green_mask == 0xFF00 && v->blue_mask == 0xFF;
    }

    const XImage* image() const { return image_; }
    bool shared() const { return shared_; }
    xconn::Connection& connection() { return conn_; }
    const DisplayInfo& info() const { return info_; }

private:
    std::string failure_text() {
        if (conn_.lost()) return "a conexão com o servidor X caiu";
        if (auto e = conn_.take_error()) return *e;
        return "o servidor X não mandou a imagem";
    }

    void opaque(int first, int end) {
        for (int r = first; r < end; ++r) {
            auto* p = reinterpret_cast<std::uint8_t*>(image_->data) + static_cast<std::size_t>(r) * image_->bytes_per_line;
            for (int i = 0; i < image_->width; ++i) {
                std::uint32_t v;
                std::memcpy(&v, p + 4 * i, 4);
                v |= 0xFF000000u;
                std::memcpy(p + 4 * i, &v, 4);
            }
        }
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
        drop_damage();
        if (shared_) {
            if (!conn_.lost()) {
                XShmDetach(display_, &shm_);
                XSync(display_, False);
            }
            image_->data = nullptr;
            XDestroyImage(image_);
            shmdt(shm_.shmaddr);
        } else if (image_) {
            XDestroyImage(image_);
        }
        image_ = nullptr;
        shared_ = false;
    }

    xconn::Connection conn_;
    Display* display_;
    DisplayInfo info_;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
    bool shared_ = false;
    Damage damage_ = 0;
    XserverRegion region_ = 0;
    int damage_event_ = -1;
};

bool store_image(FrameSlot& slot, const XImage* img, RowSpan rows = {}) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(img->data);
    const auto pitch = static_cast<std::size_t>(img->bytes_per_line);
    const auto w = static_cast<std::uint64_t>(img->width), h = static_cast<std::uint64_t>(img->height);
    if (rows.all()) return store_frame(slot, data, pitch, w, h);
    return store_rows(slot, data, pitch, w, h, rows.begin, rows.end);
}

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

}  // namespace

struct CaptureStream::Control {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool done = false;
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<std::uint64_t> grabs{0};
    bool damage = false;  // set before the thread starts
};

namespace {

void run(std::unique_ptr<Grabber> grabber, std::shared_ptr<FrameSlot> slot,
         std::shared_ptr<CaptureStream::Control> control) {
    auto& conn = grabber->connection();
    auto next = std::chrono::steady_clock::now() + FRAME_INTERVAL;
    auto next_check = std::chrono::steady_clock::now() + MONITOR_CHECK;
    std::optional<std::string> error;
    for (;;) {
        {
            std::unique_lock lk(control->mu);
            control->cv.wait_until(lk, next, [&] { return control->stop; });
            if (control->stop) break;
        }
        const auto now = std::chrono::steady_clock::now();
        // A late grab does not make the next one early.
        next = std::max(next + FRAME_INTERVAL, now);
        if (now >= next_check) {
            next_check = now + MONITOR_CHECK;
            error = display_changed(conn.get(), grabber->info());
            if (!error && conn.lost()) error = "a conexão com o servidor X caiu";
            if (error) break;
        }
        control->ticks.fetch_add(1, std::memory_order_relaxed);
        const RowSpan rows = grabber->damaged_rows();
        if (conn.lost()) {
            error = "a conexão com o servidor X caiu";
            break;
        }
        if (rows.empty()) continue;
        if (auto st = grabber->grab(rows); !st) {
            error = st.error();
            break;
        }
        control->grabs.fetch_add(1, std::memory_order_relaxed);
        // Under stop()'s lock: once it has returned, nothing more is stored,
        // even when its wait for this thread ran out.
        std::lock_guard lk(control->mu);
        if (control->stop) break;
        store_image(*slot, grabber->image(), rows);
    }
    // The connection is closed before anyone hears that the thread is done.
    grabber.reset();
    std::lock_guard lk(control->mu);
    if (error && !control->stop) store_error(*slot, *error);
    control->done = true;
    control->cv.notify_all();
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

void CaptureStream::stop() {
    if (control_) {
        std::unique_lock lk(control_->mu);
        control_->stop = true;
        control_->cv.notify_all();
        control_->cv.wait_for(lk, STOP_GRACE, [&] { return control_->done; });
    }
    control_.reset();
    slot_.reset();
}

void stop(CaptureStream stream) { stream.stop(); }

CaptureStream::Stats CaptureStream::stats() const {
    if (!control_) return {};
    return {control_->ticks.load(std::memory_order_relaxed), control_->grabs.load(std::memory_order_relaxed),
            control_->damage};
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

    const DisplayInfo chosen = *info;
    auto grabber = std::make_unique<Grabber>(std::move(*conn), chosen);
    if (!grabber->format_usable()) return fail("a captura de tela não aceitou a saída");
    grabber->try_shared_memory();
    // Damage is asked for before the first grab, so nothing drawn after it goes unseen.
    const bool damage = grabber->try_damage();

    auto slot = std::make_shared<FrameSlot>();
    if (auto st = grabber->grab(); !st) return fail(fmt::format("a captura de tela não começou ({})", st.error()));
    store_image(*slot, grabber->image());

    auto control = std::make_shared<CaptureStream::Control>();
    control->damage = damage;
    try {
        std::thread(run, std::move(grabber), slot, control).detach();
    } catch (const std::system_error& e) {
        return fail(fmt::format("a captura de tela não começou ({})", e.what()));
    }
    CaptureStream stream;
    stream.slot_ = std::move(slot);
    stream.control_ = std::move(control);
    return stream;
}

}  // namespace capture
