/*
 * Times one round trip to the relay: connect, send a ping with seq 1, read text messages until one
 * whose type is the string "pong", then close and report the label and elapsed milliseconds. Each
 * failure returns its error text through the connection log's sanitizer.
 */
#include "probe.h"

#include <chrono>

#include <fmt/format.h>

#include "json.h"
#include "log.h"
#include "utf8.h"

namespace probe {

namespace {

// What goes to the terminal may quote the server: never its control characters.
Result<std::string> refused(std::string_view text) { return fail(conn_log::sanitize(text)); }

}  // namespace

Result<std::string> run_probe(const ServerAddress& address, const ws7::ConnectOptions& options) {
    auto connected = ws7::connect(address, options);
    if (!connected) return refused(connected.error());
    auto& conn = *connected->conn;

    // Timing starts once the connection exists, so the figure leaves connecting out.
    const auto start = std::chrono::steady_clock::now();
    const std::string ping = json::write_object({json::str("type", "ping"), json::num("seq", 1)});
    if (auto st = ws7::send_text(conn, ping); !st) return refused(st.error());

    for (;;) {
        auto text = ws7::read_text(conn);
        if (!text) return refused(text.error());
        auto msg = json::parse_object(*text);
        if (!msg) return refused(fmt::format("mensagem inválida do servidor: {}", utf8::cut(*text)));
        const JsonEntry* type = msg->find("type");
        // Other well-formed messages are skipped; the loop ends only on a pong or on a read or
        // parse error.
        if (type && type->kind == JsonEntry::String && type->value == "pong") break;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ws7::close(conn);
    return fmt::format("ok: {}, ping {} ms", conn_log::sanitize(connected->label), ms.count());
}

}  // namespace probe
