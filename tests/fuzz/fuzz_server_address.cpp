// The server URL and the command line. The input is NUL-separated
// arguments; each argument is also tried as a server URL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "entry.h"
#include "fuzz_support.h"
#include "server_address.h"
#include "utf8.h"

// Splits the input at each NUL into at most 64 arguments; tracing "a\0" gives "a" and then ""
// because `start` may equal the size, so empty input yields one empty argument.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    for (std::size_t start = 0; start <= text.size() && args.size() < 64;) {
        const auto end = std::min(text.find('\0', start), text.size());
        args.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }

    // Each argument is tried alone as a server URL; a refusal must still carry a non-empty reason.
    for (const auto& a : args) {
        const auto address = parse_server_address(a);
        if (!address) {
            fuzz::require(!address.error().empty(), "an error says why");
            continue;
        }
        fuzz::require(address->path.starts_with('/'), "the path begins with /");
        fuzz::require(!address->host.empty(), "a host");
        fuzz::require(address->bare_host().size() <= address->host.size(), "bare host within host");
    }

    // The whole list is then read as a command line against the default server URL, and any
    // refusal must be exactly the usage text.
    const auto options = entry::parse_args(args, default_server_url());
    if (options) {
        fuzz::require(utf8::valid(options->server_url), "the chosen server URL is UTF-8");
        if (options->connect) fuzz::require(utf8::valid(options->connect->first), "the ID is UTF-8");
    } else {
        fuzz::require(options.error() == entry::usage_text(), "a bad command line gives the usage text");
    }
    return 0;
}
