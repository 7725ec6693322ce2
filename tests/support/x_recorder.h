#pragma once
// A full-screen window of the test's own on a virtual X server that takes
// the keyboard focus and records the button and key events reaching it, as
// texts ("press 1", "key down 38 a"). It can wear a pattern of coloured
// blocks, so that a picture of the screen can be checked against it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;
union _XEvent;

namespace testing_support {

// Blocks of distinct colours over the whole screen, `kColumns` × `kRows`.
struct BlockPattern {
    static constexpr int kColumns = 4;
    static constexpr int kRows = 3;
    // 0xRRGGBB of the block that holds the point of a screen of that size.
    static std::uint32_t color_at(int x, int y, int width, int height);
    static std::uint32_t color(int column, int row);
};

class Recorder {
public:
    explicit Recorder(const std::string& display, bool pattern = false);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    explicit operator bool() const { return d_ != nullptr; }
    _XDisplay* display() const { return d_; }
    unsigned long window() const { return win_; }

    // Gives the keyboard focus back to the window.
    void take_focus();

    // Button and key events, waiting (bounded) until `n` have come.
    std::vector<std::string> events(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Whatever arrives within a short pause.
    std::vector<std::string> rest(std::chrono::milliseconds pause = std::chrono::milliseconds(200)) {
        return events(1000, pause);
    }
    // Events until the last one is `last` (bounded).
    std::vector<std::string> through(const std::string& last,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Where the last button press or release recorded was, on the screen.
    std::optional<std::pair<int, int>> last_button_at() const { return last_button_at_; }

    std::pair<int, int> pointer();
    // Waits (bounded) for the pointer to reach a place; where it is then.
    std::pair<int, int> pointer_at(std::pair<int, int> want);
    unsigned buttons();
    bool key_down(unsigned keycode);

private:
    std::optional<std::string> describe(const _XEvent& e);

    _XDisplay* d_;
    unsigned long win_ = 0;
    std::optional<std::pair<int, int>> last_button_at_;
};

}  // namespace testing_support
