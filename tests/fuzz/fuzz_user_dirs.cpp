// The desktop's user-dirs.dirs: any text names no documents folder or one
// absolute path in one piece, and that path, written back as the only line,
// is read again as itself (less one trailing slash).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "user_dirs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path home = "/home/ana";
    const auto found = user_dirs::documents_dir(text, home);
    if (!found) return 0;
    const std::string& p = found->native();
    fuzz::require(found->is_absolute(), "an absolute path");
    fuzz::require(p.find('\0') == std::string::npos && p.find('\n') == std::string::npos, "one piece");
    std::string written = p;
    if (written.size() > 1 && written.ends_with('/')) written.pop_back();
    const auto again = user_dirs::documents_dir("XDG_DOCUMENTS_DIR=\"" + p + "\"\n", home);
    fuzz::require(again && again->native() == written, "read back as itself");
    return 0;
}
