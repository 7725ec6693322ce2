#include "inject.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "clock.h"
#include "input.h"
#include "lock_order.h"
#include "pointer_map.h"

// Last: its KEY_* macros would clash with names in the headers above.
#include <linux/input-event-codes.h>

namespace inject {

namespace {

OrderedMutex g_factory_mu{LockRank::DisplayServer};
SinkFactory g_factory;

SinkFactory installed_factory() {
    std::lock_guard lk(g_factory_mu);
    return g_factory;
}

// Set-1 scan codes (0x00..0x7F) to Linux key codes of the same physical key;
// 0 means the key is not typed.
struct KeyTable {
    std::array<std::uint8_t, 128> plain{};
    std::array<std::uint8_t, 128> extended{};  // with the 0xE0 prefix
};

constexpr KeyTable make_key_table() {
    KeyTable t;
    auto& p = t.plain;
    p[0x01] = KEY_ESC;
    const std::uint8_t digits[] = {KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9, KEY_0};
    for (int i = 0; i < 10; ++i) p[0x02 + i] = digits[i];
    p[0x0C] = KEY_MINUS;
    p[0x0D] = KEY_EQUAL;
    p[0x0E] = KEY_BACKSPACE;
    p[0x0F] = KEY_TAB;
    const std::uint8_t top[] = {KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y,
                                KEY_U, KEY_I, KEY_O, KEY_P, KEY_LEFTBRACE, KEY_RIGHTBRACE};
    for (int i = 0; i < 12; ++i) p[0x10 + i] = top[i];
    p[0x1C] = KEY_ENTER;
    p[0x1D] = KEY_LEFTCTRL;
    const std::uint8_t home[] = {KEY_A, KEY_S, KEY_D, KEY_F,         KEY_G,          KEY_H,
                                 KEY_J, KEY_K, KEY_L, KEY_SEMICOLON, KEY_APOSTROPHE, KEY_GRAVE};
    for (int i = 0; i < 12; ++i) p[0x1E + i] = home[i];
    p[0x2A] = KEY_LEFTSHIFT;
    p[0x2B] = KEY_BACKSLASH;
    const std::uint8_t bottom[] = {KEY_Z, KEY_X, KEY_C, KEY_V, KEY_B, KEY_N, KEY_M, KEY_COMMA, KEY_DOT};
    for (int i = 0; i < 9; ++i) p[0x2C + i] = bottom[i];
    p[0x35] = KEY_SLASH;
    p[0x36] = KEY_RIGHTSHIFT;
    p[0x37] = KEY_KPASTERISK;
    p[0x38] = KEY_LEFTALT;
    p[0x39] = KEY_SPACE;
    p[0x3A] = KEY_CAPSLOCK;
    const std::uint8_t fkeys[] = {KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10};
    for (int i = 0; i < 10; ++i) p[0x3B + i] = fkeys[i];
    p[0x45] = KEY_NUMLOCK;
    p[0x47] = KEY_KP7;
    p[0x48] = KEY_KP8;
    p[0x49] = KEY_KP9;
    p[0x4A] = KEY_KPMINUS;
    p[0x4B] = KEY_KP4;
    p[0x4C] = KEY_KP5;
    p[0x4D] = KEY_KP6;
    p[0x4E] = KEY_KPPLUS;
    p[0x4F] = KEY_KP1;
    p[0x50] = KEY_KP2;
    p[0x51] = KEY_KP3;
    p[0x52] = KEY_KP0;
    p[0x53] = KEY_KPDOT;
    p[0x56] = KEY_102ND;  // the ISO key beside the left Shift
    p[0x57] = KEY_F11;
    p[0x58] = KEY_F12;
    p[0x73] = KEY_RO;       // JIS underscore
    p[0x7E] = KEY_KPCOMMA;  // keypad comma

    auto& e = t.extended;
    e[0x1C] = KEY_KPENTER;
    e[0x1D] = KEY_RIGHTCTRL;
    e[0x35] = KEY_KPSLASH;
    e[0x38] = KEY_RIGHTALT;
    e[0x45] = KEY_NUMLOCK;  // sent in either form
    e[0x47] = KEY_HOME;
    e[0x48] = KEY_UP;
    e[0x49] = KEY_PAGEUP;
    e[0x4B] = KEY_LEFT;
    e[0x4D] = KEY_RIGHT;
    e[0x4F] = KEY_END;
    e[0x50] = KEY_DOWN;
    e[0x51] = KEY_PAGEDOWN;
    e[0x52] = KEY_INSERT;
    e[0x53] = KEY_DELETE;
    e[0x5B] = KEY_LEFTMETA;
    e[0x5C] = KEY_RIGHTMETA;
    return t;
}

constexpr KeyTable kKeys = make_key_table();

// X keycodes are evdev codes shifted past the 8 codes X reserves.
constexpr unsigned kEvdevOffset = 8;

constexpr std::uint16_t kVkPause = 0x13;

bool plain_move(ByteView m) {
    return m.size() >= 2 && msgs::is_kind(m, PeerMessageKind::Mouse) && m[1] == MouseAction::Move;
}

// The main display is asked for once per batch, and only when an item needs it.
class Batch {
public:
    explicit Batch(EventSink& sink) : sink_(sink) {}

    void mouse(const input::MouseMessage& m, const std::optional<DisplayRect>& display) {
        const std::uint8_t kind = m.kind();
        std::optional<unsigned> button;
        if (kind == MouseAction::Down || kind == MouseAction::Up) {
            button = x_button(m.button);
            if (!button) return;  // no such button: no event, the pointer stays
        } else if (kind != MouseAction::Move && kind != MouseAction::WheelV && kind != MouseAction::WheelH) {
            return;
        }
        // With the stay bit the event happens where the pointer is now.
        if (!m.stays()) {
            const input::Pixel p = input::pixel_at({m.x, m.y}, display ? *display : main_display());
            sink_.move(p.x, p.y);
        }
        if (button) {
            sink_.button(*button, kind == MouseAction::Down);
        } else if (kind != MouseAction::Move) {
            // Positive vertical lines scroll up (button 4); positive
            // horizontal deltas scroll right (button 7).
            const int lines = wheel_lines(m.delta);
            const unsigned wheel = kind == MouseAction::WheelV ? (lines > 0 ? 4 : 5) : (lines > 0 ? 7 : 6);
            for (int i = 0; i < std::abs(lines); ++i) {
                sink_.button(wheel, true);
                sink_.button(wheel, false);
            }
        }
    }

    void key(const input::KeyMessage& k) {
        if (k.vk == kVkPause) return;  // its scan code is Num Lock's
        if (auto code = x_keycode(k.scan, k.extended())) sink_.key(*code, !k.up());
    }

private:
    const DisplayRect& main_display() {
        if (!main_) main_ = sink_.main_display().value_or(DisplayRect{});
        return *main_;
    }

    EventSink& sink_;
    std::optional<DisplayRect> main_;
};

}  // namespace

void set_sink_factory(SinkFactory factory) {
    std::lock_guard lk(g_factory_mu);
    g_factory = std::move(factory);
}

std::optional<unsigned> x_button(std::uint8_t button) {
    switch (button) {
    case 1: return 1u;  // left
    case 2: return 3u;  // right
    case 3: return 2u;  // middle
    case 4: return 8u;  // back
    case 5: return 9u;  // forward
    default: return std::nullopt;
    }
}

int wheel_lines(std::int16_t delta) {
    if (std::abs(delta) >= 120) return delta / 120;
    return (delta > 0) - (delta < 0);
}

std::optional<unsigned> x_keycode(std::uint16_t scan, bool extended) {
    if (scan >= kKeys.plain.size()) return std::nullopt;
    const std::uint8_t code = extended ? kKeys.extended[scan] : kKeys.plain[scan];
    if (code == 0) return std::nullopt;
    return code + kEvdevOffset;
}

void post_batch(EventSink& sink, const std::vector<InjectItem>& batch) {
    Batch b(sink);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const ByteView m = batch[i].message;
        if (plain_move(m) && i + 1 < batch.size() && plain_move(batch[i + 1].message)) continue;
        if (auto mouse = input::parse_mouse(m))
            b.mouse(*mouse, batch[i].display);
        else if (auto key = input::parse_key(m))
            b.key(*key);
    }
}

void run(std::shared_ptr<Clock> clock, Receiver<InjectItem> items, const SinkFactory& factory,
         std::chrono::milliseconds retry) {
    std::unique_ptr<EventSink> sink;
    std::optional<Clock::time_point> next_attempt;  // none: try at the next batch
    for (;;) {
        auto item = items.recv();
        if (!item) return;
        std::vector<InjectItem> batch;
        batch.push_back(std::move(*item));
        while (auto more = items.try_recv()) batch.push_back(std::move(*more));
        if (!sink && factory) {
            const auto now = clock->now();
            if (!next_attempt || now >= *next_attempt) {
                sink = factory();
                if (!sink) next_attempt = now + retry;
            }
        }
        if (sink) {
            post_batch(*sink, batch);
            if (!sink->flush()) {
                // The display server went away: try anew later.
                next_attempt = clock->now() + retry;
                sink.reset();
            }
        }
    }
}

void run(std::shared_ptr<Clock> clock, Receiver<InjectItem> items) {
    // Looked up at the first input, so that it may be installed after the worker started.
    const SinkFactory installed = []() -> std::unique_ptr<EventSink> {
        const SinkFactory f = installed_factory();
        return f ? f() : nullptr;
    };
    run(std::move(clock), std::move(items), installed);
}

void thread_main(std::shared_ptr<Clock> clock, Receiver<InjectItem> items) {
    run(std::move(clock), std::move(items));
}

}  // namespace inject
