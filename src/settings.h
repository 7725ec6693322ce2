#pragma once
// The user's persisted options (settings.json in the data folder) and the one
// record the desktop and the engine share.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lock_order.h"
#include "result.h"

struct Settings {
    std::string alias;           // nickname sent at registration; empty = none
    std::string fixed_password;  // unattended-access password; empty = none
    std::string recording_dir;   // carried and written back
    bool auto_record = false;    // carried and written back
    bool autostart = false;
    bool firewall_setup = false;  // carried and written back
    bool agent_synced = false;    // carried and written back

    bool operator==(const Settings&) const = default;
};

// Every read or change of any field takes `mu`.
struct SharedSettings {
    OrderedMutex mu{LockRank::Settings};
    Settings s;
};
using SettingsRef = std::shared_ptr<SharedSettings>;

// How much of a settings.json text could be read as it stands.
enum class SettingsDamage : std::uint8_t {
    none,
    bad_bytes,   // bytes that are not UTF-8, read as U+FFFD: the values are kept
    // not one flat JSON object (cut off, an array...), or no text at all (not
    // a regular file, larger than a data file can be): defaults
    unreadable,
};

struct SettingsRead {
    Settings settings;
    SettingsDamage damage = SettingsDamage::none;
};

// Field by field from a settings.json text (a leading byte-order mark is read
// past); defaults for anything unusable.
SettingsRead read_settings_text(std::string_view text);
Settings settings_from_text(std::string_view text);
// The file's text: the seven keys in their fixed order.
std::string settings_to_text(const Settings& s);

// Never fails: a missing, unreadable or malformed file gives defaults.
Settings load_settings(const std::optional<std::filesystem::path>& path);
Settings load_settings();  // at paths::settings_file()

// The settings as a start finds them. A damaged file is kept aside at once
// (settings.json.bak, .bak.2…) and what could be read of it written in its
// place, so that it is never lost to a later save; when it cannot be kept it
// stays as it is.
struct SettingsLoaded {
    Settings settings;
    SettingsDamage damage = SettingsDamage::none;
    std::optional<std::filesystem::path> kept_as;  // where the damaged file went
};
SettingsLoaded load_settings_at_start(const std::optional<std::filesystem::path>& path);
SettingsLoaded load_settings_at_start();  // at paths::settings_file()

// Writes the whole record (mode 0600, atomically; the folder 0700 when made).
// A file there that could not be read whole is kept aside first; its kept
// name, when that happened. On failure the old file stays as it was.
Result<std::optional<std::filesystem::path>> save_settings(const Settings& s,
                                                           const std::optional<std::filesystem::path>& path);
Result<std::optional<std::filesystem::path>> save_settings(const Settings& s);  // at paths::settings_file()

SettingsRef make_shared_settings(Settings s);
