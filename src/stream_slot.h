#pragma once
// The host session's screen stream, as the engine's threads reach it: the
// relay session starts it for the first technician and asks it for what
// the technicians want; a session's end takes it out and stops it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "ack_msg.h"
#include "display_rect.h"
#include "lock_order.h"
#include "stream.h"

class HostStreamSlot {
public:
    // The stream takes the slot; one it replaces is stopped.
    void start(StreamHandle stream);
    // The stream leaves the slot; the caller stops it (releases the handle).
    StreamHandle take();
    // A host session streams this computer's screen.
    bool streaming() const;
    // The running stream's record; null when none runs.
    std::shared_ptr<StreamShared> record() const;

    // What a technician's input needs: the display the stream captures (none
    // while it has none). Nothing when no stream runs: the input is dropped.
    struct Capturing {
        std::optional<DisplayRect> display;
    };
    std::optional<Capturing> capturing() const;

    void frame_acknowledged(std::uint32_t seq, const stream::AckStats& stats);
    // The number of the next screen frame to go out (1 when none runs).
    std::uint32_t next_frame() const;
    void request_refresh();
    void select_monitor(std::uint8_t index);
    // False when no stream runs.
    bool set_recording(bool recording);
    // What every technician shares of the ViewerCaps bits.
    void set_viewer_caps(std::uint8_t common);
    // The traffic moved between the relay and a direct link: the whole screen
    // and the cursor go again, and frames in flight are forgotten.
    void restart_on_new_path();
    // Another technician joined: the same, and the encoder forgets its last
    // frame so the monitor list goes again too.
    void restart_for_new_viewer();

private:
    mutable OrderedMutex mu_{LockRank::HostStreamSlot};
    StreamHandle stream_;
};
