#pragma once
// A virtual X server of the test's own (Xvfb with -noreset, so monitors made
// with xrandr outlive their client), and a painter that fills the root window.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fd.h"
#include "process.h"

struct _XDisplay;

namespace testing_support {

inline constexpr const char* XVFB = "/usr/bin/Xvfb";
inline constexpr const char* XRANDR = "/usr/bin/xrandr";

// A display number of the test's own: a socket bound to the abstract name X
// servers on Linux listen on. Xvfb -displayfd skips a number whose name is
// taken, and a client that tries the name is refused and goes on to the file
// socket /tmp/.X11-unix/X<n>, so the number stays ours while this lives,
// whether a server of ours runs on it or not.
struct DisplayHold {
    int number = -1;
    UniqueFd socket;
    std::string name() const { return ":" + std::to_string(number); }
};

// A free number, from this process's `candidate`-th choice on (advanced past
// the one returned); none once the choices are used up.
std::optional<DisplayHold> hold_display(int& candidate);

// One Xvfb on a display number held for the object's whole life: the number
// stays ours after kill(), so no other server (another test's, started in
// parallel) can take it, and clients of the dead display are refused.
class XServer {
public:
    XServer(UniqueFd hold, int number, const std::vector<std::string>& argv);

    // Null when no server came up. `without`: extensions the server leaves out.
    static std::unique_ptr<XServer> start(bool shared_memory = true, const std::string& size = "1920x1080x24",
                                          const std::vector<std::string>& without = {});
    static bool available();

    const std::string& name() const { return name_; }
    // Ends the server and waits for it; the display number stays held.
    void kill() { proc_.stop(); }
    RunResult xrandr(std::vector<std::string> args) const;

private:
    // Declared first so that it is released only after the server has ended.
    UniqueFd hold_;
    Background proc_;
    std::string name_;
};

// Takes clients on a display of its own, one after another; answers each
// one's connection setup as an X server would and hangs up: to the client, the
// server goes away while the display is being opened.
class VanishingXServer {
public:
    explicit VanishingXServer(int clients);
    ~VanishingXServer();
    VanishingXServer(const VanishingXServer&) = delete;
    VanishingXServer& operator=(const VanishingXServer&) = delete;

    explicit operator bool() const { return hold_.socket.valid(); }
    std::string name() const { return hold_.name(); }
    // Waits (bounded) until that many clients had their answer and were cut off.
    bool wait_answered(int clients, std::chrono::milliseconds limit);

private:
    void serve(int clients);
    DisplayHold hold_;
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// Paints rectangles straight onto the root window of a display, in 0xRRGGBB
// colours made into the screen's pixels whatever its depth.
class Painter {
public:
    explicit Painter(const std::string& name);
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;
    explicit operator bool() const { return d_ != nullptr; }
    void fill(int x, int y, int w, int h, unsigned long rgb);

private:
    _XDisplay* d_;
};

}  // namespace testing_support
