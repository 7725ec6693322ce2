#pragma once
// The host's real engine behind the desktop's logic: its events handed over as
// the UI tick does, to read what the person at the host reads on the bar.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "../unit/test_app_rig.h"
#include "engine_instance.h"
#include "engine_support.h"
#include "identity.h"

namespace host_bar {

struct HostBarTest : app_rig::AppTest {
    testing_support::EngineHomes homes;

    // One of the host engine's events, noted and handed to the desktop.
    void hand_over(testing_support::Instance& host, UiEvent e) {
        host.seen.push_back(testing_support::describe(e));
        app::handle_session_event(state, std::move(e));
    }
    // What the bar says while that technician watches.
    static std::string watching(const testing_support::Instance& technician) {
        return "0|1|Encerrar|O técnico " + identity::format_id(technician.id) + " está vendo e controlando esta tela.";
    }

    // Hands the host engine's events to the desktop until the status bar says
    // `want` (bounded).
    bool shows(testing_support::Instance& host, const std::string& want,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            tick();
            if (status() == want) return true;
            UiEvent e;
            const auto slice = std::min(std::chrono::steady_clock::now() + 50ms, deadline);
            const RecvStatus got = host.events.recv_until(slice, e);
            if (got == RecvStatus::Item) {
                hand_over(host, std::move(e));
            } else if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "status: " << status() << "\nevents:\n" << host.seen_text();
                return false;
            }
        }
    }
};

}  // namespace host_bar
