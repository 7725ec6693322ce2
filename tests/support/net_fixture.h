#pragma once
// Fixtures for the engine's relay-side tests: the event channel and a relay
// connection over a socket pair, the test playing the relay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"
#include "channels.h"
#include "conn_pair.h"
#include "engine_support.h"
#include "net.h"
#include "session_shared.h"

namespace testing_support {

using Events = std::vector<std::string>;
using Frame = std::pair<std::uint8_t, Bytes>;  // (opcode, payload)

struct EngineTest : ::testing::Test {
    EventSender tx;
    EventReceiver rx;
    ConnPair p;

    EngineTest() { std::tie(tx, rx) = make_event_channel(); }

    // Every event waiting now, described.
    Events events() { return describe(drain(rx)); }
    // Everything the engine sent within a short pause.
    std::vector<Frame> wire() { return p.drain(std::chrono::milliseconds(50)); }
    // The same when all of it must be text frames.
    std::vector<std::string> sent_texts() {
        std::vector<std::string> out;
        for (auto& [op, payload] : wire()) {
            EXPECT_EQ(op, 1);
            out.emplace_back(payload.begin(), payload.end());
        }
        return out;
    }
    // The same when all of it must be binary frames.
    std::vector<Bytes> sent_binaries() {
        std::vector<Bytes> out;
        for (auto& [op, payload] : wire()) {
            EXPECT_EQ(op, 2);
            out.push_back(std::move(payload));
        }
        return out;
    }
};

// The relay message loop of one session over the test's connection, with the
// access password "abc234" and the own ID "123456789".
struct MessageLoopTest : EngineTest {
    std::shared_ptr<SessionShared> shared;
    std::unique_ptr<net::MessageLoop> loop;
    // The threads of every direct-link set-up the tests start.
    std::shared_ptr<p2p::ThreadCount> link_threads = std::make_shared<p2p::ThreadCount>();
    // What the loop wrote to the connection log.
    std::shared_ptr<std::vector<std::string>> logged = std::make_shared<std::vector<std::string>>();

    // The fixture's constructor makes the record its tests need, then starts here.
    void start(std::shared_ptr<SessionShared> record) {
        shared = std::move(record);
        loop = std::make_unique<net::MessageLoop>(
            p.conn, shared, tx, "abc234",
            net::DirectLinkContext{p.conn, "123456789", shared, nullptr, std::nullopt,
                                   p2p::SetupOptions{.listen_address = "127.0.0.1",
                                                     .fallback_target = "127.0.0.1",
                                                     .threads = link_threads}},
            [log = logged](std::string_view line) { log->emplace_back(line); });
    }
    ~MessageLoopTest() override {
        if (shared) net::reset_session(*shared);
        EXPECT_TRUE(link_threads->wait_idle(std::chrono::seconds(10))) << "a set-up outlived its test";
    }

    // One relay text, which must be handled without error; the events it caused.
    Events text(const std::string& t) {
        auto st = loop->handle_text(t);
        EXPECT_TRUE(st) << st.error();
        return events();
    }
};

}  // namespace testing_support
