/*
 * Installs the X11 screen source, input sink and main-display lookup, then parses the arguments
 * and the server address. It then hands over to the file test, the probe or the desktop app, whose
 * result becomes the exit code.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "entry.h"
#include "inject.h"
#include "mac/app.h"
#include "mac/capture.h"
#include "mac/display.h"
#include "mac/filetest.h"
#include "mac/inject_x11.h"
#include "mac/screen_source_x11.h"
#include "probe.h"
#include "remote_pointer.h"
#include "server_address.h"
#include "sockets.h"
#include "stream.h"
#include "transfer.h"

namespace {

// Detached threads may still run: leave without running static destructors.
[[noreturn]] void finish(int code) {
    // Every exit from main goes through here, including bad arguments (code 2) and a failed probe
    // (code 1), so the scratch folders are removed each time.
    transfer::remove_scratch_folders();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    entry::tune_allocator();
    sockets::ignore_sigpipe();
    capture::init_threads();
    stream::set_screen_source_factory(capture::x11_screen_source);
    inject::set_sink_factory(inject::x11_sink);
    input::set_main_display_lookup(capture::main_display_rect);
    entry::prepare_environment();

    // Skips the program name; with argc 0 the range is empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto options = entry::parse_args(args, entry::choose_server_url());
    if (!options) {
        fmt::print(stderr, "{}\n", options.error());
        finish(2);
    }
    auto address = parse_server_address(options->server_url);
    if (!address) {
        fmt::print(stderr, "{}\n", address.error());
        finish(2);
    }

    if (options->file_test) finish(filetest::run(*options->file_test, *address));
    if (options->probe) {
        auto result = probe::run_probe(*address);
        if (!result) {
            fmt::print(stderr, "erro: {}\n", result.error());
            finish(1);
        }
        fmt::print("{}\n", *result);
        finish(0);
    }
    finish(app::desktop_main(*options, *address, argc, argv));
}
