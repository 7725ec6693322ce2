#pragma once
// The server probe: connect, one ping round trip, close.
#include <string>

#include "net/ws7.h"
#include "result.h"
#include "server_address.h"

namespace probe {

// "ok: {label}, ping {ms} ms" on success, else the error text; both with the
// server's control characters escaped as the connection log writes them.
Result<std::string> run_probe(const ServerAddress& address, const ws7::ConnectOptions& options = {});

}  // namespace probe
