#pragma once
#include "result.h"
// The user's persisted options (settings.json in the data folder) and the one
// record the desktop and the engine share.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
    std::mutex mu;
    Settings s;
};
using SettingsRef = std::shared_ptr<SharedSettings>;

// Field by field from a settings.json text (a leading byte-order mark is read
// past); defaults for anything unusable.
Settings settings_from_text(std::string_view text);
// The file's text: the seven keys in their fixed order.
std::string settings_to_text(const Settings& s);

// Never fails: a missing, unreadable, non-UTF-8 or malformed file gives defaults.
Settings load_settings(const std::optional<std::filesystem::path>& path);
Settings load_settings();  // at paths::settings_file()

// Writes the whole record (mode 0600, atomically; the folder 0700 when made).
// Reports nothing: on failure the old file stays as it was.
// Callers that have nobody to tell may ignore the status.
Status save_settings(const Settings& s, const std::optional<std::filesystem::path>& path);
Status save_settings(const Settings& s);  // at paths::settings_file()

SettingsRef make_shared_settings(Settings s);
