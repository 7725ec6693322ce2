/*
 * Reads the command line into launch options and prepares the process: its environment variables,
 * its allocator bounds and its server URL. Each option value passes through text_of, so a value
 * that is not valid UTF-8 is kept as its lossy conversion. Every error returns the usage text
 * alone.
 */
#include "entry.h"

#include <malloc.h>

#include <cstdlib>
#include <filesystem>

#include "server_address.h"
#include "utf8.h"

namespace entry {
namespace {

constexpr std::string_view kUsage =
    "uso: Palvero-Remote [--server wss://host:porta/ws] [--probe] [--connect ID SENHA] "
    "[--snapshot pasta [--snapshot-pages]]";

// Option values are texts everywhere after this point.
std::string text_of(const std::string& arg) { return utf8::valid(arg) ? arg : utf8::lossy(arg); }

// Every failure of parse_args returns this, without naming the argument at fault.
Result<LaunchOptions> usage_error() { return fail(std::string(kUsage)); }

}  // namespace

std::string_view usage_text() { return kUsage; }

Result<LaunchOptions> parse_args(std::span<const std::string> args, std::string server_url) {
    LaunchOptions o;
    // The given URL stands unless --server replaces it, and a repeated option keeps its last
    // value.
    o.server_url = std::move(server_url);
    const std::size_t n = args.size();
    // True when `count` values follow the option at i.
    auto has = [&](std::size_t i, std::size_t count) { return n - i - 1 >= count; };
    // has cannot underflow because i < n, so n − i − 1 is at least 0; --connect at the
    // second-to-last argument gets 1 and fails.
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& a = args[i];
        if (a == "--server") {
            if (!has(i, 1)) return usage_error();
            o.server_url = text_of(args[++i]);
        } else if (a == "--probe") {
            o.probe = true;
        } else if (a == "--connect") {
            if (!has(i, 2)) return usage_error();
            o.connect.emplace(text_of(args[i + 1]), text_of(args[i + 2]));
            i += 2;
        } else if (a == "--snapshot") {
            if (!has(i, 1)) return usage_error();
            o.snapshot = text_of(args[++i]);
        } else if (a == "--snapshot-pages") {
            ::setenv("PALVERO_SNAPSHOT_PAGES", "1", 1);
        } else if (a == "--file-test") {
            if (!has(i, 3)) return usage_error();
            o.file_test = FileTestArgs{text_of(args[i + 1]), text_of(args[i + 2]), text_of(args[i + 3])};
            i += 3;
        } else if (a.starts_with("-psn_")) {
            // The process serial number some launchers append.
        } else {
            return usage_error();
        }
    }
    return o;
}

void prepare_environment() {
    const char* raw = std::getenv("HOME");
    // With HOME unset, home is empty and APPDATA becomes the relative path Library/Application
    // Support.
    const std::string home = raw ? raw : "";
    const std::filesystem::path appdata = std::filesystem::path(home) / "Library" / "Application Support";
    ::setenv("APPDATA", appdata.c_str(), 1);
    ::setenv("USERPROFILE", home.c_str(), 1);
}

void tune_allocator() {
    // 4 << 20 is 4 MiB: blocks from that size up get their own mapping. 16 << 20 is 16 MiB of free
    // heap top kept before trimming. Both mallopt results are ignored.
    constexpr int kOwnMappingFrom = 4 << 20;
    constexpr int kHeapKeepsAtMost = 16 << 20;
    (void)::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
    (void)::mallopt(M_TRIM_THRESHOLD, kHeapKeepsAtMost);
}

std::string choose_server_url() {
    if (const char* v = std::getenv("PALVERO_SERVER"); v && utf8::valid(v)) return v;
    return default_server_url();
}

}  // namespace entry
