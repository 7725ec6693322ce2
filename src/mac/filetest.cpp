/*
 * Runs an end-to-end file transfer check against a server. A detached worker thread runs a test
 * viewer session, and SelfTest drives it by sending commands on one channel and waiting, with
 * deadlines, for events on the other. The steps run in order: registration, connecting as viewer,
 * making a private temp folder with a generated file, two sends, listing the remote folder,
 * fetching the file back and comparing its bytes, then ending the session. Events left from the
 * previous step are drained before each step, and the shared stop flag ends the worker on an early
 * failure and at the normal end.
 */
#include "mac/filetest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "atomic_file.h"
#include "settings.h"
#include "sockets.h"
#include "transfer.h"
#include "utf8.h"

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace filetest {

namespace {

// A failed Outcome with no saved path and the given error text.
Outcome failure(std::string error) { return Outcome{false, std::nullopt, std::move(error)}; }

// A Failed event with an empty name also counts as belonging to the expected transfer.
bool is_ours(const std::string& name, const Expect& x) { return name == x.name || name.empty(); }

// Events already waiting belong to an earlier step.
void drop_pending(EventReceiver& events) {
    // Drains without waiting, stopping at the first empty try_recv.
    while (events.try_recv()) {
    }
}

// Creates or truncates the file with mode 0644. It keeps writing after partial writes and retries
// on EINTR. release hands the descriptor to ::close, so UniqueFd does not close it a second time,
// and the result of close is checked as well.
Status write_test_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail(sockets::os_error(errno));
    const std::string data = test_file_contents();
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sockets::os_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd.release()) != 0) return fail(sockets::os_error(errno));
    return {};
}

}  // namespace

// Waits for one transfer's result for at most t.transfer. A fetched file succeeds on its Done with
// a saved path. For a sent file, a Done without a saved path starts a grace period of
// t.late_failure; the send succeeds if no failure for it arrives before that period or the overall
// deadline ends. A session end fails at once, and events for other names are ignored.
Outcome wait_transfer_result(EventReceiver& events, const Expect& x, const Timings& t) {
    const auto deadline = steady::now() + t.transfer;
    std::optional<steady::time_point> done_until;  // a sent file's "done", waiting out late failures
    for (;;) {
        UiEvent e;
        // Waits until the earlier of the grace period's end and the overall deadline.
        const RecvStatus st = events.recv_until(done_until ? std::min(*done_until, deadline) : deadline, e);
        // Anything but an item counts as success only if a send's Done was seen. Otherwise the
        // failure quotes t.transfer rounded up to whole seconds, so 2.5 s is reported as 3.
        if (st != RecvStatus::Item) {
            if (done_until) return Outcome{true, std::nullopt, {}};
            return failure(fmt::format("sem resposta em {} s",
                                       std::chrono::ceil<std::chrono::seconds>(t.transfer).count()));
        }
        if (const auto* ended = e.as<UiEvent::SessionEnded>())
            return failure(fmt::format("sessão encerrada ({})", ended->connection_lost
                                                                    ? std::string("a conexão com o servidor caiu")
                                                                    : ended->reason));
        const auto* tr = e.as<UiEvent::Transfer>();
        if (!tr) continue;
        if (const auto* d = std::get_if<TransferEvent::Done>(&tr->event.v)) {
            if (d->name != x.name) continue;
            if (x.sending && !d->saved && !done_until) done_until = steady::now() + t.late_failure;
            if (!x.sending && d->saved) return Outcome{true, d->saved, {}};
        } else if (const auto* f = std::get_if<TransferEvent::Failed>(&tr->event.v)) {
            // A matching or unnamed failure ends the wait, even during a send's grace period.
            if (is_ours(f->name, x)) return failure(f->error);
        }
    }
}

std::string debug_text(std::string_view text) {
    const std::string s = utf8::lossy(text);
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = utf8::decode(s, i);
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else
                    utf8::append(out, c);
        }
    }
    return out + "\"";
}

// Success prints the saved path through option_text; failure prints the quoted error.
std::string outcome_text(const Outcome& o) {
    if (!o.ok) return fmt::format("Err({})", debug_text(o.error));
    return fmt::format("Ok({})", option_text(o.saved));
}

std::string option_text(const std::optional<std::string>& o) {
    return o ? fmt::format("Some({})", debug_text(*o)) : std::string("None");
}

std::string remote_file_path(std::string_view folder, std::string_view name) {
    // Only a folder written the Windows way is joined the Windows way; on a
    // host with POSIX paths a backslash would be part of the file's name.
    const bool drive = folder.size() >= 2 && folder[1] == ':' &&
                       ((folder[0] >= 'A' && folder[0] <= 'Z') || (folder[0] >= 'a' && folder[0] <= 'z'));
    const char sep = (drive || folder.find('\\') != std::string_view::npos) ? '\\' : '/';
    while (!folder.empty() && folder.back() == sep) folder.remove_suffix(1);
    return fmt::format("{}{}{}", folder, sep, name);
}

// Byte i is 7i mod 251, so a fetched copy can be compared with a fresh call. For example, byte 40
// is 280 mod 251 = 29.
std::string test_file_contents() {
    std::string data(kTestFileSize, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((7 * i) % 251);
    return data;
}

namespace {

using Line = std::function<void(const std::string&)>;

// Keeps the given sink. When it is empty, the replacement prints each line to stream and flushes
// after every line.
Line or_print(Line line, std::FILE* stream) {
    if (line) return line;
    return [stream](const std::string& l) {
        fmt::print(stream, "{}\n", l);
        std::fflush(stream);
    };
}

// The local side of the test: a folder with the generated file and, inside
// it, the folder the file comes back to. Removed at the end.
struct WorkFolder {
    fs::path root, file, back;

    // Removal errors go into ec and are not reported. An empty root means no folder was made, and
    // nothing is removed.
    ~WorkFolder() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

// One run of the test: a throw-away viewer engine, driven step by step.
class SelfTest {
public:
    // The worker starts in the constructor, and run then waits on its events.
    SelfTest(const entry::FileTestArgs& args, const ServerAddress& server, Options options)
        : args_(args), t_(options.timings), out_(or_print(std::move(options.out), stdout)),
          err_(or_print(std::move(options.err), stderr)) {
        start_engine(server, std::move(options.engine));
    }

    // Steps before the work folder exists stop the run through give_up. Every step after that runs
    // even if an earlier one failed, so each prints its line, and the exit code is 0 only if all
    // of them passed.
    int run() {
        if (!registered()) return give_up("erro: não registrou no servidor");
        if (auto refused = start_session()) return give_up(*refused);
        WorkFolder work;
        if (auto error = make_work_folder(work)) return give_up(*error);
        const Outcome one = send_file(work, "", "1) envio para a pasta padrão (dest vazio)");
        const Outcome two = send_file(work, args_.folder, fmt::format("2) envio para {}", args_.folder));
        const bool listed = list_shows();
        const bool fetched = fetch_back(work);
        end_session();
        return report(one.ok && two.ok && listed && fetched);
    }

private:
    // Keeps the command sender and the event receiver. The worker gets their other ends, default
    // settings and the shared stop flag, and the thread is detached, so stop_ is how this class
    // ends it.
    void start_engine(const ServerAddress& server, net::EngineOptions engine) {
        auto [commands, command_rx] = make_command_channel();
        auto [event_tx, events] = make_event_channel();
        commands_ = std::move(commands);
        events_ = std::move(events);
        net::TestWorkerInputs in{server, make_shared_settings(Settings{}), std::move(command_rx), std::move(event_tx),
                                 stop_, std::move(engine)};
        std::thread([in = std::move(in)]() mutable { net::test_session_worker(std::move(in)); }).detach();
    }

    // An early end leaves the worker to stop with the process; in a test it must stop too.
    int give_up(const std::string& line) {
        err_(line);
        *stop_ = true;
        return 1;
    }

    // Returns the first event the predicate accepts, discarding the rest. Returns nullopt once the
    // limit passes or the channel yields anything but an item.
    template <class Wanted>
    std::optional<UiEvent> wait_for(std::chrono::milliseconds limit, Wanted&& wanted) {
        const auto until = steady::now() + limit;
        for (;;) {
            UiEvent e;
            if (events_.recv_until(until, e) != RecvStatus::Item) return std::nullopt;
            if (wanted(e)) return e;
        }
    }

    bool registered() {
        return wait_for(t_.registration, [](const UiEvent& e) { return e.is<UiEvent::Registered>(); }).has_value();
    }

    // Connects as viewer; the error line when no session started.
    std::optional<std::string> start_session() {
        (void)commands_.send(SessionCommand::Connect{args_.id, args_.password});
        // Accepts a refusal or a session started as viewer. A session started in any other role is
        // skipped.
        const auto started = wait_for(t_.session, [](const UiEvent& e) {
            if (e.is<UiEvent::ConnectRefused>()) return true;
            const auto* s = e.as<UiEvent::SessionStarted>();
            return s != nullptr && s->as_viewer;
        });
        if (!started) return "erro: a sessão não começou";
        if (const auto* refused = started->as<UiEvent::ConnectRefused>())
            return fmt::format("erro: recusado ({})", refused->reason);
        // The session id is kept for the End command at the close of the run.
        session_ = started->as<UiEvent::SessionStarted>()->session;
        out_(fmt::format("sessão {}", session_));
        return std::nullopt;
    }

    // The error line when the local file could not be made.
    std::optional<std::string> make_work_folder(WorkFolder& work) {
        // The process id goes into the file and folder names, so each run uses its own names.
        const std::string pid = std::to_string(::getpid());
        file_name_ = fmt::format("teste-palvero-mac-{}.bin", pid);
        auto root = transfer::make_private_temp_dir(fmt::format("palvero-arquivos-{}-", pid));
        if (!root) return fmt::format("erro: arquivo local: {}", root.error());
        work.root = *root;
        // The return folder is inside root, so WorkFolder's destructor removes both.
        work.back = work.root / "volta";
        std::error_code ec;
        fs::create_directories(work.back, ec);
        work.file = work.root / file_name_;
        if (auto st = write_test_file(work.file); !st) return fmt::format("erro: arquivo local: {}", st.error());
        return std::nullopt;
    }

    Outcome send_file(const WorkFolder& work, const std::string& folder, const std::string& label) {
        // Both sends wait as the sending side for the same file name.
        drop_pending(events_);
        (void)commands_.send(SessionCommand::SendFile{work.file.string(), folder});
        const Outcome o = wait_transfer_result(events_, Expect{true, file_name_}, t_);
        out_(fmt::format("{}: {}", label, outcome_text(o)));
        return o;
    }

    // Whether the remote folder's listing names the file sent there.
    bool list_shows() {
        drop_pending(events_);
        (void)commands_.send(SessionCommand::ListFolder{args_.folder});
        // The first listing event is taken, whatever path it reports.
        const auto listing = wait_for(t_.listing, [](const UiEvent& e) { return e.is<UiEvent::FolderListing>(); });
        if (!listing) {
            out_("3) lista: sem resposta");
            return false;
        }
        const auto& l = *listing->as<UiEvent::FolderListing>();
        out_(fmt::format("3) lista de {}: {} itens, erro {}", l.path, l.entries.size(), option_text(l.error)));
        // A listing error, or no entry named like the sent file, fails the step after its line is
        // printed.
        if (l.error) return false;
        for (const auto& entry : l.entries)
            if (entry.name == file_name_) return true;
        return false;
    }

    // Whether the file came back whole from the remote folder.
    bool fetch_back(const WorkFolder& work) {
        // Fetches from args_.folder, where the second send put the file, into the return folder.
        const std::string remote = remote_file_path(args_.folder, file_name_);
        drop_pending(events_);
        (void)commands_.send(SessionCommand::FetchFile{remote, work.back.string()});
        const Outcome o = wait_transfer_result(events_, Expect{false, file_name_}, t_);
        // The read is limited to kTestFileSize and compared with a freshly generated copy.
        const auto fetched = atomic_file::read_all(work.back / file_name_, kTestFileSize);
        const bool equal = fetched && *fetched == test_file_contents();
        out_(fmt::format("4) recebido de {}: {}, bytes iguais: {}", remote, outcome_text(o), equal));
        return o.ok && equal;
    }

    // Gives the worker before_stop to act on End before the stop flag is set.
    void end_session() {
        (void)commands_.send(SessionCommand::End{session_});
        std::this_thread::sleep_for(t_.before_stop);
        *stop_ = true;
    }

    int report(bool passed) {
        if (passed) {
            out_("ok: arquivos nos dois sentidos");
            return 0;
        }
        out_("falhou: alguma etapa acima");
        return 1;
    }

    const entry::FileTestArgs& args_;
    const Timings t_;
    const Line out_, err_;
    CommandSender commands_;
    EventReceiver events_;
    // Shared with the worker thread, and set to true by give_up and end_session.
    net::StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
    std::string session_;
    std::string file_name_;
};

}  // namespace

// Builds one SelfTest, runs it, and returns its exit code.
int run(const entry::FileTestArgs& args, const ServerAddress& server, Options options) {
    return SelfTest(args, server, std::move(options)).run();
}

}  // namespace filetest
