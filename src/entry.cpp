#include "entry.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "build_config.h"
#include "server_address.h"
#include "utf8.h"

namespace entry {
namespace {

constexpr std::string_view kUsage =
    "uso: Palvero-Remote [--server wss://host:porta/ws] [--probe] [--connect ID SENHA] "
    "[--snapshot pasta [--snapshot-pages]]";

// Option values are texts everywhere after this point.
std::string text_of(const std::string& arg) { return utf8::valid(arg) ? arg : utf8::lossy(arg); }

Result<LaunchOptions> usage_error(std::string_view what) { return fail(fmt::format("{}\n{}", what, kUsage)); }

// The options that take values, and what the help calls them.
struct Valued {
    std::string_view option;
    std::string_view values;
    std::size_t count;
};
constexpr Valued kValued[] = {
    {"--server", "URL", 1},
    {"--connect", "ID SENHA", 2},
    {"--snapshot", "pasta", 1},
    {"--file-test", "ID SENHA pasta", 3},
};

std::string missing_values(std::string_view option) {
    for (const Valued& v : kValued)
        if (v.option == option)
            return v.count == 1 ? fmt::format("falta o valor de {} ({})", option, v.values)
                                : fmt::format("faltam os valores de {} ({})", option, v.values);
    return std::string(option);
}

}  // namespace

std::string_view usage_text() { return kUsage; }

std::string help_text() {
    return fmt::format(
        "{}\n"
        "  (sem modo)                  abre o Palvero Remote na tela\n"
        "  --probe                     testa o servidor: conecta, mede um ping e sai\n"
        "  --file-test ID SENHA pasta  envia e busca arquivos num computador remoto e sai\n"
        "  --server URL                o servidor, ws:// ou wss:// (ou a variável PALVERO_SERVER)\n"
        "  --connect ID SENHA          conecta a esse computador assim que estiver online\n"
        "  --snapshot pasta            grava a cada 2 s imagens das janelas e da tela na pasta, que deve existir\n"
        "  --snapshot-pages            com --snapshot, percorre as páginas e clica no visualizador\n"
        "  --help, -h                  mostra esta ajuda\n"
        "  --version                   mostra a versão\n",
        kUsage);
}

std::string version_text() { return fmt::format("Palvero Remote {} (build {})", build::kVersion, build::kBuild); }

Result<LaunchOptions> parse_args(std::span<const std::string> args, std::string server_url) {
    LaunchOptions o;
    o.server_url = std::move(server_url);
    const std::size_t n = args.size();
    // The first option seen of the two command-line modes, and of the desktop's own.
    std::string_view mode_option, desktop_option;
    auto clash = [&](std::string_view earlier, std::string_view later) {
        return usage_error(fmt::format("{} e {} não podem ser usados juntos", earlier, later));
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& a = args[i];
        std::size_t values = 0;
        for (const Valued& v : kValued)
            if (a == v.option) values = v.count;
        if (n - i - 1 < values) return usage_error(missing_values(a));

        const bool mode = a == "--probe" || a == "--file-test";
        const bool desktop = a == "--connect" || a == "--snapshot" || a == "--snapshot-pages";
        if (mode) {
            if (!mode_option.empty() && mode_option != a) return clash(mode_option, a);
            if (!desktop_option.empty()) return clash(desktop_option, a);
            mode_option = a;
        } else if (desktop) {
            if (!mode_option.empty()) return clash(mode_option, a);
            if (desktop_option.empty()) desktop_option = a;
        }

        if (a == "--help" || a == "-h") {
            o.help = true;
            return o;
        } else if (a == "--version") {
            o.version = true;
            return o;
        } else if (a == "--server") {
            o.server_url = text_of(args[++i]);
        } else if (a == "--probe") {
            o.probe = true;
        } else if (a == "--connect") {
            o.connect.emplace(text_of(args[i + 1]), text_of(args[i + 2]));
            i += 2;
        } else if (a == "--snapshot") {
            o.snapshot = text_of(args[++i]);
        } else if (a == "--snapshot-pages") {
            ::setenv("PALVERO_SNAPSHOT_PAGES", "1", 1);
        } else if (a == "--file-test") {
            o.file_test = FileTestArgs{text_of(args[i + 1]), text_of(args[i + 2]), text_of(args[i + 3])};
            i += 3;
        } else if (a.starts_with("-psn_")) {
            // The process serial number some launchers append.
        } else {
            return usage_error(fmt::format("opção desconhecida: {}", utf8::cut(text_of(a))));
        }
    }
    return o;
}

void prepare_environment() {
    const char* raw = std::getenv("HOME");
    const std::string home = raw ? raw : "";
    const std::filesystem::path appdata = std::filesystem::path(home) / "Library" / "Application Support";
    ::setenv("APPDATA", appdata.c_str(), 1);
    ::setenv("USERPROFILE", home.c_str(), 1);
}

std::string choose_server_url() {
    if (const char* v = std::getenv("PALVERO_SERVER"); v && utf8::valid(v)) return v;
    return default_server_url();
}

}  // namespace entry
