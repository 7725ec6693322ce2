#pragma once
// End-to-end harness of the engine: the test relay with its control port and
// record file, and session workers run in this process, each driven over the
// channels the desktop would hold.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "channels.h"
#include "net.h"
#include "process.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace testing_support {

// As the relay records a binary message: its first 32 bytes in hex and its length.
std::string record_head(const Bytes& message);

// For the instances of one test: a data folder of its own (APPDATA, made
// beforehand, as the connection log never makes it) and a fresh home for each.
class EngineHomes {
public:
    EngineHomes() { std::filesystem::create_directories(data_dir()); }
    std::filesystem::path home() { return homes_.path() / std::to_string(++n_); }
    std::filesystem::path data_dir() const { return appdata_.path() / "Palvero-Remote"; }

private:
    TempDir appdata_;
    ScopedEnv env_{"APPDATA", appdata_.path().string()};
    TempDir homes_;
    int n_ = 0;
};

// The relay with its control port, recording what it receives.
class TestRelay {
public:
    explicit TestRelay(std::vector<std::string> args = {});

    ServerAddress address() const;
    std::uint16_t port() const { return relay_.port(); }
    // Where the real program runs against this relay: a home and a display of
    // its own, and nothing of the test's APPDATA, config folder or snapshot pages.
    std::map<std::string, std::optional<std::string>> desktop_env(const std::filesystem::path& home,
                                                                  const std::string& display) const;

    // One control request; the reply line.
    std::string control(const std::string& request);
    static bool ok(const std::string& reply);
    bool wait(const std::string& conditions, int seconds = 30);

    // "hexhead/length" of the binary messages the relay received on a connection.
    std::vector<std::string> binary_heads(int conn);
    // How often the relay received this binary message on a connection.
    int received(int conn, const Bytes& message);
    bool eventually_received(int conn, const Bytes& message, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The relay's connection number of a registered ID.
    int conn_of(const std::string& id);
    // The port of the last "p2p" announcement the relay received.
    std::optional<std::uint16_t> announced_p2p_port();
    const std::filesystem::path& record() const { return record_file_; }
    Background& process() { return relay_.process(); }

private:
    std::vector<std::string> with_record(std::vector<std::string> args) const;
    TempDir record_dir_;
    std::filesystem::path record_file_ = record_dir_.path() / "record.jsonl";
    Relay relay_;
    std::uint16_t control_port_ = 0;
};

// Cuts, inside this process, every TCP connection between two loopback
// ports that is not a relay connection: the instances' direct links. The
// sockets stay open; their owners see the link fail as on a real network.
// How many were cut.
int cut_direct_links(std::uint16_t relay_port);

// How an Instance is set up.
struct InstanceConfig {
    std::string alias;
    std::string fixed_password;
    // Shorter keep-alive pings; unset keeps the engine's own interval.
    std::optional<std::chrono::milliseconds> ping_interval = std::chrono::seconds(1);
    // Direct links listen on loopback only and never probe a route toward the internet.
    bool loopback_direct_link = false;
    // Waits and bounds of the files the desktop sends.
    transfer::SendTimings transfers;
    // How events read for expect() and none(); unset: describe().
    std::function<std::string(const UiEvent&)> describe;
};

// One session worker and the channels the desktop would hold.
class Instance {
public:
    Instance(const ServerAddress& server, const std::filesystem::path& home, InstanceConfig config = {});
    Instance(const ServerAddress& server, const std::filesystem::path& home, const std::string& alias,
             const std::string& fixed_password = "");
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // The first event whose description starts with `prefix`, waiting a
    // generous while; other events are noted and skipped.
    std::string expect(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // True when no event with this prefix arrives within `pause`.
    bool none(const std::string& prefix, std::chrono::milliseconds pause = std::chrono::milliseconds(500));
    // Waits for the registration; its ID.
    std::string registered();
    void send(SessionCommand c);
    void send_peer(const Bytes& m);
    std::string seen_text() const;

    std::string id;
    std::string password;
    SettingsRef settings;
    CommandSender commands;
    EventReceiver events;
    net::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> seen;
    UiEvent last;

private:
    std::function<std::string(const UiEvent&)> describe_;
    // The threads of the worker's direct-link set-ups, waited for at the end.
    std::shared_ptr<p2p::ThreadCount> link_threads_ = std::make_shared<p2p::ThreadCount>();
    std::future<void> done;
};

}  // namespace testing_support
