// settings.json: any text gives a record (defaults for what is unusable),
// and that record, written and read again, is the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Sandbox sandbox;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Settings s = settings_from_text(text);
    fuzz::require(settings_from_text(settings_to_text(s)) == s, "settings survive a write and a read");
    if (s == Settings{}) return 0;
    const auto file = sandbox.home() / "appdata" / "settings.json";
    fuzz::require(save_settings(s, file).has_value(), "the settings save");
    fuzz::require(load_settings(file) == s, "settings survive a save and a load");
    return 0;
}
