#pragma once
// The testable half of the program's entry: environment set-up, the server
// URL choice and the command line.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"

namespace entry {

struct FileTestArgs {
    std::string id;
    std::string password;
    std::string folder;  // remote folder
};

struct LaunchOptions {
    bool probe = false;
    std::string server_url;
    std::optional<std::pair<std::string, std::string>> connect;  // ID, password
    std::optional<std::string> snapshot;                          // snapshot folder
    std::optional<FileTestArgs> file_test;
};

// The usage line, without the line feed.
std::string_view usage_text();

// Arguments after the program name. An argument the command line does not
// know, or an option without all its values, gives the usage text alone as
// the error. Options of several modes may be given together: the caller runs
// the file test, else the probe, else the desktop. Sets
// PALVERO_SNAPSHOT_PAGES=1 as soon as --snapshot-pages is read, even when a
// later argument turns out to be a usage error.
Result<LaunchOptions> parse_args(std::span<const std::string> args, std::string server_url);

// APPDATA := $HOME/Library/Application Support, USERPROFILE := $HOME.
void prepare_environment();

// Large buffers (a screen's canvas, a captured frame) get mappings of their
// own, which go back to the system when freed, and a thread's heap gives
// back what it holds beyond a bound. Left alone, the allocator raises both
// bounds after the first large buffer is freed, and the canvas of a screen
// the viewer no longer shows would stay with the process.
void tune_allocator();

// PALVERO_SERVER when set and UTF-8, else the built-in default.
std::string choose_server_url();

}  // namespace entry
