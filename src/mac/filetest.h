#pragma once
// The command-line file self-test: connects as viewer to a remote computer
// and moves a generated file both ways, driving the engine only through the
// command and event channels, as the desktop would.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "channels.h"
#include "entry.h"
#include "net.h"
#include "server_address.h"

namespace filetest {

using namespace std::chrono_literals;

inline constexpr std::size_t kTestFileSize = 700000;

// Waits of the run; tests pass short ones.
struct Timings {
    std::chrono::milliseconds registration = 20s;
    std::chrono::milliseconds session = 30s;
    std::chrono::milliseconds listing = 30s;
    std::chrono::milliseconds transfer = 90s;
    // A failure of the same file this soon after a send's "done" is still that send's.
    std::chrono::milliseconds late_failure = 2s;
    std::chrono::milliseconds before_stop = 500ms;
};

// One step's result: success with the saved path of a received file, or failure.
struct Outcome {
    bool ok = false;
    std::optional<std::string> saved;
    std::string error;
};

// Which transfer a step waits for.
struct Expect {
    bool sending = true;
    std::string name;
};

// The first result of the expected transfer, SessionEnded, or the deadline.
Outcome wait_transfer_result(EventReceiver& events, const Expect& expect, const Timings& timings = {});

// "…" with backslash escapes for quotes, backslashes and control characters.
std::string debug_text(std::string_view text);
// Ok(None), Ok(Some("…")), Err("…").
std::string outcome_text(const Outcome& o);
// None, Some("…").
std::string option_text(const std::optional<std::string>& o);
// The remote folder and the file name, joined with "\" for a folder written
// as a Windows path (a drive letter or a backslash), else with "/" (trailing
// separators of the folder dropped).
std::string remote_file_path(std::string_view folder, std::string_view name);
// Byte i is (7 × i) mod 251.
std::string test_file_contents();

struct Options {
    Timings timings;
    net::EngineOptions engine;
    std::function<void(const std::string&)> out;  // a line without its line feed; unset: standard output
    std::function<void(const std::string&)> err;  // unset: standard error
};

// The whole test; the process's exit code (0 passed, 1 failed).
int run(const entry::FileTestArgs& args, const ServerAddress& server, Options options = {});

}  // namespace filetest
