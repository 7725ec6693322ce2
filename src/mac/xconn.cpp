#include "xconn.h"

#include <X11/Xlib.h>
#undef Status  // Xlib's macro; ours is the result type

#include <array>
#include <csetjmp>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "lock_order.h"

namespace xconn {

struct Connection::State {
    Display* display = nullptr;
    OrderedMutex mu{LockRank::DisplayServer};
    bool has_error = false;
    XErrorEvent error{};
    std::atomic<bool> lost{false};
};

namespace {

// Which connections are ours. Plain atomics, so that the handlers, which may
// run on any thread at any time (even while the process exits), never touch
// an object with a destructor.
constexpr std::size_t MAX_CONNECTIONS = 64;
std::array<std::atomic<Display*>, MAX_CONNECTIONS> g_displays{};
std::array<std::atomic<Connection::State*>, MAX_CONNECTIONS> g_states{};
OrderedMutex g_register_mu{LockRank::DisplayServer};

std::atomic<XErrorHandler> g_previous_error{nullptr};
std::atomic<XIOErrorHandler> g_previous_io{nullptr};

// Set while this thread is inside XOpenDisplay. The display being opened is
// not known yet and its exit handler is still Xlib's, which ends the process;
// a server lost then jumps back out of the open instead. Only Xlib's C frames
// and the handler lie between, so nothing is skipped that needs destroying.
thread_local std::jmp_buf* t_opening = nullptr;

Connection::State* ours(Display* d) {
    for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) {
        if (g_displays[i].load(std::memory_order_acquire) == d) return g_states[i].load(std::memory_order_acquire);
    }
    return nullptr;
}

int on_error(Display* d, XErrorEvent* e) {
    if (auto* s = d ? ours(d) : nullptr) {
        std::lock_guard lk(s->mu);
        if (!s->has_error) {
            s->error = *e;
            s->has_error = true;
        }
        return 0;
    }
    if (auto prev = g_previous_error.load()) return prev(d, e);
    return 0;
}

int on_io_error(Display* d) {
    if (auto* s = d ? ours(d) : nullptr) {
        s->lost = true;
        return 0;
    }
    if (t_opening) std::longjmp(*t_opening, 1);
    if (auto prev = g_previous_io.load()) return prev(d);
    std::exit(1);  // what Xlib itself would do for a connection not ours
}

void on_io_exit(Display*, void* state) {
    // Returning instead of exiting: the calls on this connection fail from now on.
    static_cast<Connection::State*>(state)->lost = true;
}

// Installed on first use, after the toolkit has put its own in place, so that
// errors on the toolkit's connections still reach its handlers.
void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_previous_error = XSetErrorHandler(on_error);
        g_previous_io = XSetIOErrorHandler(on_io_error);
    });
}

// A slot is taken before the connection is made, so that an open connection
// never has to be closed again unregistered (its errors would not be ours).
std::optional<std::size_t> reserve_slot(Connection::State* s) {
    std::lock_guard lk(g_register_mu);
    for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) {
        if (g_states[i].load() == nullptr) {
            g_states[i].store(s, std::memory_order_release);
            return i;
        }
    }
    return std::nullopt;
}

void publish(std::size_t slot, Display* d) { g_displays[slot].store(d, std::memory_order_release); }

void unregister_state(Connection::State* s) {
    std::lock_guard lk(g_register_mu);
    for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) {
        if (g_states[i].load() == s) {
            g_displays[i].store(nullptr, std::memory_order_release);
            g_states[i].store(nullptr, std::memory_order_release);
        }
    }
}

// The display named by $DISPLAY, or null. A server lost half-way also gives
// null; that connection is left as Xlib has it then, as it is unfit to close.
Display* open_display() {
    std::jmp_buf env;
    if (setjmp(env) != 0) {
        t_opening = nullptr;
        return nullptr;
    }
    t_opening = &env;
    Display* d = XOpenDisplay(nullptr);
    t_opening = nullptr;
    return d;
}

}  // namespace

void init_threads() {
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
}

Result<Connection> Connection::open() {
    init_threads();
    install_handlers();
    auto s = std::make_unique<State>();
    const auto slot = reserve_slot(s.get());
    if (!slot) return fail("conexões demais com o servidor X");
    Display* d = open_display();
    if (!d) {
        unregister_state(s.get());
        const char* name = std::getenv("DISPLAY");
        return fail(fmt::format("não foi possível abrir o display {}", name && *name ? name : "(nenhum)"));
    }
    // Nothing is asked of the server before both are in place.
    s->display = d;
    publish(*slot, d);
    XSetIOErrorExitHandler(d, on_io_exit, s.get());
    return Connection(std::move(s));
}

Connection::Connection(std::unique_ptr<State> s) : state_(std::move(s)) {}

Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        state_ = std::move(o.state_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (!state_) return;
    // Still ours while it closes: errors raised by the close stay here.
    XCloseDisplay(state_->display);
    unregister_state(state_.get());
    state_.reset();
}

Display* Connection::get() const { return state_ ? state_->display : nullptr; }

bool Connection::lost() const { return state_ && state_->lost.load(); }

std::optional<std::string> Connection::take_error() {
    if (!state_) return std::nullopt;
    XErrorEvent e;
    {
        std::lock_guard lk(state_->mu);
        if (!state_->has_error) return std::nullopt;
        e = state_->error;
        state_->has_error = false;
    }
    char text[256] = {};
    XGetErrorText(state_->display, e.error_code, text, sizeof text);
    return fmt::format("{} (pedido {}.{})", text, static_cast<int>(e.request_code), static_cast<int>(e.minor_code));
}

}  // namespace xconn
