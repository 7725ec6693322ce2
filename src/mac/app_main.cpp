// The desktop mode: one desktop per data folder, then the engine and the
// application.
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "identity.h"
#include "mac/app.h"
#include "net.h"
#include "paths.h"

namespace app {

// Returns the process's exit status. It is 1 when the toolkit cannot start, when the running
// instance does not answer, or when the session thread cannot be created. It is 0 when another
// instance already runs. Otherwise it is whatever run returns once the main loop ends.
int desktop_main(const entry::LaunchOptions& options, const ServerAddress& server, int argc, char** argv) {
    scrub_secret_arguments(argc, argv);  // the copy in `options` is all we need

    if (auto started = start_toolkit(); !started) {
        fmt::print(stderr, "erro: {}\n", started.error());
        return 1;
    }

    // Only one desktop runs per data folder. A later launch signals the one holding the claim and
    // exits, so its --connect and --snapshot are dropped with a message that says so.
    InstanceClaim claim = claim_instance(paths::data_dir());
    if (!claim.primary) {
        if (!claim.signalled) {
            fmt::print(stderr, "erro: {}\n", "o Palvero Remote já está em execução, mas não respondeu");
            return 1;
        }
        if (options.connect || options.snapshot)
            fmt::print(stderr, "{}\n",
                       "O Palvero Remote já está em execução: --connect e --snapshot não foram aplicados.");
        return 0;
    }

    DataFiles files = load_data_files();
    std::optional<Notice> start_notice = std::move(files.notice);
    Identity ident = std::move(files.identity.identity);
    // The password is new on each launch. One copy goes to the session worker and the other to
    // run.
    std::string password = identity::new_password();
    SettingsRef settings = make_shared_settings(std::move(files.settings.settings));
    auto [commands, command_receiver] = make_command_channel();
    auto [events, event_receiver] = make_event_channel();
    auto stop = std::make_shared<std::atomic<bool>>(false);

    net::WorkerInputs worker{server, std::move(ident), password, settings, std::move(command_receiver),
                             std::move(events), stop, {}};
    try {
        // The thread is detached and never joined, so the channels, the shared settings and the
        // stop flag are its only links to the application. std::thread throws std::system_error
        // when no thread can be created.
        std::thread(net::session_worker, std::move(worker)).detach();
    } catch (const std::system_error& e) {
        fmt::print(stderr, "erro: não foi possível iniciar a sessão: {}\n", e.what());
        return 1;
    }

    // The claim's listener is where later launches' signals arrive; run watches it only when the
    // descriptor is non-negative.
    return run(RunInputs{std::move(commands), std::move(event_receiver), options.connect, options.snapshot,
                         std::move(password), std::move(settings), std::move(start_notice)},
               claim.listener.get());
}

}  // namespace app
