#pragma once
// The host's input injector: technicians' mouse and key messages become
// local input events on its own thread. The display server is reached
// through a small sink that the desktop side installs; the mapping of
// positions, buttons, wheels and keys is done here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bytes.h"
#include "channel.h"
#include "clock.h"
#include "display_rect.h"


struct InjectItem {
    Bytes message;                       // one Mouse or Key peer message as received
    std::optional<DisplayRect> display;  // the captured display; none = the main display
};

namespace inject {

// Where injected input goes, in the display server's own terms. The server
// keeps the button and modifier state itself. Used by one thread only.
class EventSink {
public:
    virtual ~EventSink() = default;
    // The main display's bounds, for input that names no display; none when
    // they cannot be read.
    virtual std::optional<DisplayRect> main_display() = 0;
    // Root-window pixels.
    virtual void move(std::int32_t x, std::int32_t y) = 0;
    // X button numbers: 1 left, 2 middle, 3 right, 4..7 wheel, 8 and 9 side buttons.
    virtual void button(unsigned number, bool down) = 0;
    // X keycodes (evdev code + 8).
    virtual void key(unsigned keycode, bool down) = 0;
    // Sends what was posted; false once nothing can be posted any more.
    virtual bool flush() = 0;
};

// Makes the sink on the injector thread at its first input; null when there
// is no display server to inject into.
using SinkFactory = std::function<std::unique_ptr<EventSink>()>;

// Installed once at start by the desktop side. Without one, input is dropped.
void set_sink_factory(SinkFactory factory);

// After a sink could not be made or was lost, the next attempt waits this long.
inline constexpr std::chrono::milliseconds SINK_RETRY{1000};

// X button for a message's button byte: 1 left, 2 right, 3 middle, 4 and 5
// the side buttons; none for any other.
std::optional<unsigned> x_button(std::uint8_t button);

// Wheel lines of a delta in 1/120 notch: whole notches, truncated, and any
// smaller movement one line.
int wheel_lines(std::int16_t delta);

// X keycode of the physical key that a set-1 scan code names, with or
// without the 0xE0 prefix; none for keys that are not typed. An extended code
// that names no key of its own is not typed as its plain twin.
std::optional<unsigned> x_keycode(std::uint16_t scan, bool extended);

// Posts one batch to the sink in order. A plain pointer move that another
// plain move follows is skipped, so a backlog jumps to the newest position.
void post_batch(EventSink& sink, const std::vector<InjectItem>& batch);

// Takes items until the queue has no sender left (the session record holds
// it). The sink is made with `factory` at the first batch; a missing or lost
// display server is asked again after `retry` by the clock.
void run(std::shared_ptr<Clock> clock, Receiver<InjectItem> items, const SinkFactory& factory,
         std::chrono::milliseconds retry = SINK_RETRY);
// The same with the installed factory.
void run(std::shared_ptr<Clock> clock, Receiver<InjectItem> items);

// Body of the injector thread that the session worker starts.
void thread_main(std::shared_ptr<Clock> clock, Receiver<InjectItem> items);

}  // namespace inject
