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
    fuzz::require(read_settings_text(settings_to_text(s)).damage == SettingsDamage::none,
                  "what is written reads whole");
    if (s == Settings{}) return 0;
    const auto file = sandbox.home() / "appdata" / "settings.json";
    const auto saved = save_settings(s, file);
    fuzz::require(saved.has_value() && !*saved, "the settings save over the file they wrote before");
    fuzz::require(load_settings(file) == s, "settings survive a save and a load");
    return 0;
}
