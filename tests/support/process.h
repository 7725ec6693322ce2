#pragma once
// Child processes for end-to-end tests: run to completion with captured
// output, or keep one running in the background (a relay) until destroyed.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace testing_support {

struct RunResult {
    int code = -1;  // exit code; -1 when killed or timed out
    std::string out;
    std::string err;
};

// env: variables to set (a value of std::nullopt unsets). Killed after `timeout`.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

class Background {
public:
    // `env` changes the test's own environment for the child: a value sets, none removes.
    explicit Background(const std::vector<std::string>& argv,
                        const std::map<std::string, std::optional<std::string>>& env = {});
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Waits (bounded) for a stdout line starting with `prefix`; returns the rest.
    std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string stderr_text() const;
    pid_t pid() const { return pid_; }
    void stop();
    // The exit code once the child ended within the limit (-1: killed by a
    // signal); none while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> code_;
    int out_fd_ = -1;
    std::string buffered_;
    std::filesystem::path err_path_;
};

// Runs the test relay (tests/relay/relay.py) on a free loopback port.
class Relay {
public:
    explicit Relay(std::vector<std::string> extra_args = {});
    std::uint16_t port() const { return port_; }
    std::string ws_url() const;
    std::string wss_url() const;
    Background& process() { return proc_; }

private:
    Background proc_;
    std::uint16_t port_ = 0;
};

std::string relay_script(const std::string& name = "relay.py");

// Makes a self-signed certificate and key with the openssl command; returns
// the SHA-256 of the certificate's DER as 64 lowercase hex digits.
std::string make_test_certificate(const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace testing_support
