#pragma once
// A virtual X server of the test's own (Xvfb with -noreset, so monitors made
// with xrandr outlive their client), and a painter that fills the root window.
#include <memory>
#include <string>
#include <vector>

#include "process.h"

struct _XDisplay;

namespace testing_support {

inline constexpr const char* XVFB = "/usr/bin/Xvfb";
inline constexpr const char* XRANDR = "/usr/bin/xrandr";

// One Xvfb on a display number it picks itself, ended with the object.
class XServer {
public:
    explicit XServer(const std::vector<std::string>& argv) : proc_(argv) {}

    // Null when the server did not come up within a few seconds.
    static std::unique_ptr<XServer> start(bool shared_memory = true, const std::string& size = "1920x1080x24");
    static bool available();

    const std::string& name() const { return name_; }
    void kill() { proc_.stop(); }
    RunResult xrandr(std::vector<std::string> args) const;

private:
    Background proc_;
    std::string name_;
};

// Paints rectangles straight onto the root window of a display.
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
