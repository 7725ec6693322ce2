// The whole peer-message dispatcher as viewer, as host with one technician
// and as host with two. The first byte picks the role; length-led messages
// follow.
#include <cstddef>
#include <cstdint>

#include "dispatch_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Dispatcher dispatcher;  // one sandbox and connection for the whole run
    if (size < 1) return 0;
    dispatcher.run(fuzz::role_of(data[0]), fuzz::split_messages(data + 1, size - 1));
    return 0;
}
