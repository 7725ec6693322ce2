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

Outcome failure(std::string error) { return Outcome{false, std::nullopt, std::move(error)}; }

bool is_ours(const std::string& name, const Expect& x) { return name == x.name || name.empty(); }

// Events already waiting belong to an earlier step.
void drop_pending(EventReceiver& events) {
    while (events.try_recv()) {
    }
}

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

Outcome wait_transfer_result(EventReceiver& events, const Expect& x, const Timings& t) {
    const auto deadline = steady::now() + t.transfer;
    std::optional<steady::time_point> done_until;  // a sent file's "done", waiting out late failures
    for (;;) {
        UiEvent e;
        const RecvStatus st = events.recv_until(done_until ? std::min(*done_until, deadline) : deadline, e);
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

std::string test_file_contents() {
    std::string data(kTestFileSize, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((7 * i) % 251);
    return data;
}

int run(const entry::FileTestArgs& args, const ServerAddress& server, Options options) {
    const auto out = options.out ? options.out : [](const std::string& l) {
        fmt::print("{}\n", l);
        std::fflush(stdout);
    };
    const auto err = options.err ? options.err : [](const std::string& l) {
        fmt::print(stderr, "{}\n", l);
        std::fflush(stderr);
    };
    const Timings& t = options.timings;

    auto [commands, command_rx] = make_command_channel();
    auto [event_tx, events] = make_event_channel();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    net::TestWorkerInputs in{server, make_shared_settings(Settings{}), std::move(command_rx), std::move(event_tx), stop,
                             options.engine};
    std::thread([in = std::move(in)]() mutable { net::test_session_worker(std::move(in)); }).detach();
    // An early end leaves the worker to stop with the process; in a test it must stop too.
    auto give_up = [&](const std::string& line) {
        err(line);
        *stop = true;
        return 1;
    };

    auto wait_for = [&](steady::time_point until, auto&& wanted) -> std::optional<UiEvent> {
        for (;;) {
            UiEvent e;
            if (events.recv_until(until, e) != RecvStatus::Item) return std::nullopt;
            if (wanted(e)) return e;
        }
    };

    if (!wait_for(steady::now() + t.registration, [](const UiEvent& e) { return e.is<UiEvent::Registered>(); }))
        return give_up("erro: não registrou no servidor");

    (void)commands.send(SessionCommand::Connect{args.id, args.password});
    const auto started = wait_for(steady::now() + t.session, [](const UiEvent& e) {
        if (e.is<UiEvent::ConnectRefused>()) return true;
        const auto* s = e.as<UiEvent::SessionStarted>();
        return s != nullptr && s->as_viewer;
    });
    if (!started) return give_up("erro: a sessão não começou");
    if (const auto* refused = started->as<UiEvent::ConnectRefused>())
        return give_up(fmt::format("erro: recusado ({})", refused->reason));
    const std::string session = started->as<UiEvent::SessionStarted>()->session;
    out(fmt::format("sessão {}", session));

    const std::string pid = std::to_string(::getpid());
    const std::string file_name = fmt::format("teste-palvero-mac-{}.bin", pid);
    auto work = transfer::make_private_temp_dir(fmt::format("palvero-arquivos-{}-", pid));
    if (!work) return give_up(fmt::format("erro: arquivo local: {}", work.error()));
    const fs::path back = *work / "volta";
    std::error_code ec;
    fs::create_directories(back, ec);
    const fs::path test_file = *work / file_name;
    if (auto st = write_test_file(test_file); !st) {
        fs::remove_all(*work, ec);
        return give_up(fmt::format("erro: arquivo local: {}", st.error()));
    }

    const Expect sent{true, file_name};
    drop_pending(events);
    (void)commands.send(SessionCommand::SendFile{test_file.string(), ""});
    const Outcome one = wait_transfer_result(events, sent, t);
    out(fmt::format("1) envio para a pasta padrão (dest vazio): {}", outcome_text(one)));

    drop_pending(events);
    (void)commands.send(SessionCommand::SendFile{test_file.string(), args.folder});
    const Outcome two = wait_transfer_result(events, sent, t);
    out(fmt::format("2) envio para {}: {}", args.folder, outcome_text(two)));

    drop_pending(events);
    (void)commands.send(SessionCommand::ListFolder{args.folder});
    bool listed = false;
    const auto listing = wait_for(steady::now() + t.listing, [](const UiEvent& e) { return e.is<UiEvent::FolderListing>(); });
    if (!listing) {
        out("3) lista: sem resposta");
    } else {
        const auto& l = *listing->as<UiEvent::FolderListing>();
        out(fmt::format("3) lista de {}: {} itens, erro {}", l.path, l.entries.size(), option_text(l.error)));
        if (!l.error)
            for (const auto& entry : l.entries)
                if (entry.name == file_name) listed = true;
    }

    const std::string remote = remote_file_path(args.folder, file_name);
    drop_pending(events);
    (void)commands.send(SessionCommand::FetchFile{remote, back.string()});
    const Outcome four = wait_transfer_result(events, Expect{false, file_name}, t);
    const auto fetched = atomic_file::read_all(back / file_name);
    const bool equal = fetched && *fetched == test_file_contents();
    out(fmt::format("4) recebido de {}: {}, bytes iguais: {}", remote, outcome_text(four), equal));

    (void)commands.send(SessionCommand::End{session});
    std::this_thread::sleep_for(t.before_stop);
    *stop = true;
    fs::remove_all(*work, ec);

    if (one.ok && two.ok && listed && four.ok && equal) {
        out("ok: arquivos nos dois sentidos");
        return 0;
    }
    out("falhou: alguma etapa acima");
    return 1;
}

}  // namespace filetest
