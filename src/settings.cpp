/*
 * Reads and writes the settings file as a JSON object of seven fields. read_settings_text repairs
 * invalid UTF-8 lossily and records the damage, and it returns defaults for text that does not
 * parse. load_settings_at_start writes a damaged file back through save_settings. Saving creates
 * private parent directories and writes with mode 0600.
 */
#include "settings.h"

#include "atomic_file.h"
#include "json.h"
#include "paths.h"
#include "utf8.h"

namespace fs = std::filesystem;

SettingsRead read_settings_text(std::string_view text) {
    SettingsRead out;
    // A bad byte costs its own character, not every value.
    std::string mended;
    if (!utf8::valid(text)) {
        mended = utf8::lossy(text);
        text = mended;
        // bad_bytes is set before parsing; if the mended text still does not parse, unreadable
        // overwrites it.
        out.damage = SettingsDamage::bad_bytes;
    }
    const auto obj = json::parse_object(utf8::skip_bom(text));
    if (!obj) {
        out.damage = SettingsDamage::unreadable;
        return out;
    }
    Settings& s = out.settings;
    // The getters look at the first entry with the key only; a missing key or
    // a wrong type gives the same value as the default.
    s.alias = json::get_string(*obj, "alias");
    s.fixed_password = json::get_string(*obj, "fixed_password");
    s.recording_dir = json::get_string(*obj, "recording_dir");
    s.auto_record = json::get_bool(*obj, "auto_record");
    s.autostart = json::get_bool(*obj, "autostart");
    s.firewall_setup = json::get_bool(*obj, "firewall_setup");
    s.agent_synced = json::get_bool(*obj, "agent_synced");
    return out;
}

Settings settings_from_text(std::string_view text) { return read_settings_text(text).settings; }

std::string settings_to_text(const Settings& s) {
    return json::write_object({
        json::str("alias", s.alias),
        json::str("fixed_password", s.fixed_password),
        json::str("recording_dir", s.recording_dir),
        json::boolean("auto_record", s.auto_record),
        json::boolean("autostart", s.autostart),
        json::boolean("firewall_setup", s.firewall_setup),
        json::boolean("agent_synced", s.agent_synced),
    });
}

Settings load_settings(const std::optional<fs::path>& path) {
    // A missing path or an unreadable file gives defaults silently; unlike load_settings_at_start,
    // no damage is reported.
    if (!path) return {};
    const auto text = atomic_file::read_all(*path);
    if (!text) return {};
    return settings_from_text(*text);
}

Settings load_settings() { return load_settings(paths::settings_file()); }

SettingsLoaded load_settings_at_start(const std::optional<fs::path>& path) {
    SettingsLoaded out;
    if (!path) return out;
    std::error_code ec;
    const auto text = atomic_file::read_all(*path);
    // Only a failed read of a path that does not exist (checked without following a symlink)
    // counts as no file yet; a file that exists but cannot be read counts as unreadable.
    if (!text && !fs::exists(fs::symlink_status(*path, ec))) return out;  // none yet
    SettingsRead read = text ? read_settings_text(*text) : SettingsRead{{}, SettingsDamage::unreadable};
    out.settings = std::move(read.settings);
    out.damage = read.damage;
    // A clean file is left as it is; only a damaged one is saved back, and kept_as takes the path
    // the save reports only when saving succeeds.
    if (out.damage == SettingsDamage::none) return out;
    if (auto saved = save_settings(out.settings, path)) out.kept_as = std::move(*saved);
    return out;
}

SettingsLoaded load_settings_at_start() { return load_settings_at_start(paths::settings_file()); }

Result<std::optional<fs::path>> save_settings(const Settings& s, const std::optional<fs::path>& path) {
    if (!path) return fail("a pasta de dados não está definida (APPDATA)");
    if (path->has_parent_path()) {
        if (auto made = paths::make_private_dirs(path->parent_path()); !made) return fail(made.error());
    }
    // Holds the unattended-access password: owner only.
    return atomic_file::replace_keeping(*path, settings_to_text(s), 0600, [](const std::optional<std::string>& old) {
        // The callback gets the old file's text, if any, and returns true when there was none or
        // that text reads as damaged.
        return !old || read_settings_text(*old).damage != SettingsDamage::none;
    });
}

Result<std::optional<fs::path>> save_settings(const Settings& s) { return save_settings(s, paths::settings_file()); }

SettingsRef make_shared_settings(Settings s) {
    auto ref = std::make_shared<SharedSettings>();
    ref->s = std::move(s);
    return ref;
}
