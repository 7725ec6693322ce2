#include "capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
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

    // Grabs a frame; the image then holds it, its padding byte set to 255.
    Status grab() {
        if (shared_) {
            if (!XShmGetImage(display_, DefaultRootWindow(display_), image_, info_.x, info_.y, AllPlanes)) {
                return fail(failure_text());
            }
        } else {
            XImage* img = XGetImage(display_, DefaultRootWindow(display_), info_.x, info_.y,
                                    static_cast<unsigned>(info_.width), static_cast<unsigned>(info_.height), AllPlanes,
                                    ZPixmap);
            if (!img) return fail(failure_text());
            if (image_) XDestroyImage(image_);
            image_ = img;
        }
        if (!usable(image_)) return fail("formato de imagem sem suporte");
        for (int r = 0; r < image_->height; ++r) {
            auto* p = reinterpret_cast<std::uint8_t*>(image_->data) + static_cast<std::size_t>(r) * image_->bytes_per_line;
            for (int i = 0; i < image_->width; ++i) {
                std::uint32_t v;
                std::memcpy(&v, p + 4 * i, 4);
                v |= 0xFF000000u;
                std::memcpy(p + 4 * i, &v, 4);
            }
        }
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

    void release() {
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
};

bool store_image(FrameSlot& slot, const XImage* img) {
    return store_frame(slot, reinterpret_cast<const std::uint8_t*>(img->data),
                       static_cast<std::size_t>(img->bytes_per_line), static_cast<std::uint64_t>(img->width),
                       static_cast<std::uint64_t>(img->height));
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
        if (auto st = grabber->grab(); !st) {
            error = st.error();
            break;
        }
        // Under stop()'s lock: once it has returned, nothing more is stored,
        // even when its wait for this thread ran out.
        std::lock_guard lk(control->mu);
        if (control->stop) break;
        store_image(*slot, grabber->image());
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

    auto slot = std::make_shared<FrameSlot>();
    if (auto st = grabber->grab(); !st) return fail(fmt::format("a captura de tela não começou ({})", st.error()));
    store_image(*slot, grabber->image());

    auto control = std::make_shared<CaptureStream::Control>();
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
