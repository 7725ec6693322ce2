// The session worker: the session record, its two long-lived threads and the
// reconnect loop.
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "inject.h"
#include "log.h"
#include "net.h"
#include "session_shared.h"
#include "thread_count.h"
#include "timeouts.h"

namespace net {

namespace {

// A null flag means the worker is never asked to stop.
bool stopped(const StopFlag& stop) { return stop && stop->load(); }

// The injector ends with the worker: its queue is closed and it is waited
// for, so that its X connection is closed before the process's X clean-up
// (which may follow the worker's end at once).
class InjectorEnd {
public:
    // Holds a reference only, so the SessionShared must outlive this object.
    explicit InjectorEnd(SessionShared& s) : s_(s) {}
    InjectorEnd(const InjectorEnd&) = delete;
    InjectorEnd& operator=(const InjectorEnd&) = delete;
    // Closing the queue first lets the injector thread finish. The wait is bounded by
    // kInjectorStop, and its result is ignored.
    ~InjectorEnd() {
        s_.injector.close();
        (void)threads->wait_idle(timeouts::kInjectorStop);
    }

    // Counts the injector thread, which is started through start_counted_thread, so that the
    // destructor can wait for it.
    const std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();

private:
    SessionShared& s_;
};

void run_worker(WorkerInputs in) {
    auto clock = in.options.clock ? in.options.clock : system_clock();
    // The sending end goes into the session record, and the receiving end is moved into the
    // injector thread.
    auto [injector_tx, injector_rx] = make_channel<InjectItem>();
    auto shared = std::make_shared<SessionShared>(in.settings, std::move(injector_tx), clock);
    // Declared after shared, so it is destroyed first, on every return: the injector is closed and
    // waited for while the record still exists.
    const InjectorEnd injector_end(*shared);
    const bool injecting =
        start_counted_thread(injector_end.threads, [clock, items = std::move(injector_rx)]() mutable {
            inject::thread_main(clock, std::move(items));
        });
    // Without an injector thread, the worker reports offline with a try-again error and starts
    // neither the command thread nor any connection.
    if (!injecting) {
        const auto e = std::make_error_code(std::errc::resource_unavailable_try_again);
        post_event(in.events, UiEvent::ServerStatus{fmt::format("Sem conexão: {}", e.message()), ServerState::Offline});
        return;
    }
    try {
        // The detached command thread keeps its own copy of shared, so the record stays alive
        // after run_worker returns.
        std::thread(command_thread, shared, std::move(in.commands), in.stop, in.events, in.options).detach();
    } catch (const std::system_error& e) {
        post_event(in.events, UiEvent::ServerStatus{fmt::format("Sem conexão: {}", e.what()), ServerState::Offline});
        return;
    }
    if (stopped(in.stop)) return;

    for (;;) {
        post_event(in.events, UiEvent::ServerStatus{"Conectando...", ServerState::Connecting});
        const auto t0 = clock->now();
        const Status r = run_session(in.server, in.identity, in.access_password, shared, in.events, in.options);

        // Only this thread's relay session starts sessions, and it has ended.
        const bool was_viewing = shared->viewer.viewing();
        const bool was_hosting = shared->technicians.any();
        // A connection is present only when after_register stored it, so a session that never
        // registered writes no log line.
        if (shared->connection.get()) {
            // Viewing takes priority: a computer that both views and is viewed is logged as "vendo
            // outro PC".
            const char* state = was_viewing ? "vendo outro PC" : !was_hosting ? "sem atendimento" : "sendo visto";
            const auto elapsed = clock->now() - t0;
            // A zero or negative elapsed time is logged as 0 seconds.
            const std::uint64_t seconds =
                elapsed.count() > 0 ? static_cast<std::uint64_t>(
                                          std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
                                    : 0;
            const std::string reason = stopped(in.stop) ? std::string("fechada pelo app")
                                       : r             ? std::string("encerrada")
                                                       : r.error();
            conn_log::append_connection_log(
                connection_log_message(in.identity.id, in.identity.path.has_value(), seconds, state, reason));
        }
        // The connection is cleared before the reset, so nothing reaches the old relay session
        // through shared while its state is torn down.
        shared->connection.clear();
        reset_session(*shared);
        if (stopped(in.stop)) return;
        // The windows would otherwise go on showing sessions that are gone.
        if (was_viewing || was_hosting) post_event(in.events, UiEvent::SessionEnded{"", true});
        if (!r)
            post_event(in.events,
                       UiEvent::ServerStatus{fmt::format("Sem conexão: {}", conn_log::sanitize(r.error())), ServerState::Offline});
        clock->sleep_for(in.options.reconnect_delay);
        // Checked again after the sleep, so a stop that arrives during the delay ends the loop
        // before the next connect.
        if (stopped(in.stop)) return;
    }
}

}  // namespace

// For example, ("123", true, 42, "sendo visto", "encerrada") gives "123 principal online 42s,
// sendo visto: encerrada".
std::string connection_log_message(std::string_view id, bool principal, std::uint64_t seconds,
                                   std::string_view state, std::string_view reason) {
    return fmt::format("{} {} online {}s, {}: {}", id, principal ? "principal" : "extra", seconds, state, reason);
}

void session_worker(WorkerInputs in) { run_worker(std::move(in)); }

// Runs the ordinary worker with a new identity and password. The identity has no path, so it asks
// for no nickname.
void test_session_worker(TestWorkerInputs in) {
    Identity throwaway = identity::new_identity();  // no path: never saved, logged as "extra"
    std::string password = identity::new_password();
    run_worker(WorkerInputs{std::move(in.server), std::move(throwaway), std::move(password), std::move(in.settings),
                            std::move(in.commands), std::move(in.events), std::move(in.stop), std::move(in.options)});
}

}  // namespace net
