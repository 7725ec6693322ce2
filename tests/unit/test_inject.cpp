// The injector's logic against a sink that records what it is asked to post:
// coalescing, position mapping, buttons, wheels, the key table, and the
// injector thread's handling of a missing or lost display server.
#include "inject.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input.h"
#include "session_shared.h"

namespace {

using namespace std::chrono_literals;

// Collects the lines the sink posts, so that both a test body and the injector thread can use
// them. Every access takes the mutex, and add notifies only after unlocking, so a woken waiter
// finds the lock free.
struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;

    void add(std::string s) {
        {
            std::lock_guard lk(mu);
            lines.push_back(std::move(s));
        }
        cv.notify_all();
    }
    // Hands over everything logged so far and leaves the list empty, so a second call returns only
    // lines logged after the first.
    std::vector<std::string> take() {
        std::lock_guard lk(mu);
        return std::exchange(lines, {});
    }
    // Waits (bounded) until `line` has been logged.
    bool wait_for(const std::string& line, std::chrono::milliseconds limit = 3s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }
};

// Turns each sink call into one text line, so a test can compare what the injector asked for as a
// plain list of strings. The destructor logs "closed", which marks the moment the injector drops a
// sink. flush returns the healthy flag, and that is how these tests model a server that fails
// while posting.
class RecordingSink final : public inject::EventSink {
public:
    RecordingSink(std::shared_ptr<Log> log, std::optional<DisplayRect> main, bool healthy = true)
        : log_(std::move(log)), main_(main), healthy_(healthy) {}
    ~RecordingSink() override { log_->add("closed"); }

    std::optional<DisplayRect> main_display() override {
        log_->add("ask main display");
        return main_;
    }
    void move(std::int32_t x, std::int32_t y) override { log_->add(fmt::format("move {},{}", x, y)); }
    void button(unsigned n, bool down) override { log_->add(fmt::format("button {} {}", n, down ? "down" : "up")); }
    void key(unsigned code, bool down) override { log_->add(fmt::format("key {} {}", code, down ? "down" : "up")); }
    bool flush() override {
        log_->add("flush");
        return healthy_;
    }

private:
    std::shared_ptr<Log> log_;
    std::optional<DisplayRect> main_;
    bool healthy_;
};

// kLeft sits left of the origin, so mapped x values come out negative: 0 maps to -1920 and 65535
// maps to -1, the display's last pixel column.
constexpr DisplayRect kLeft{-1920, 0, 1920, 1080, false};
// kMain is what the sink reports as the main display. With it, 65535,65535 maps to 899,649 and 0,0
// maps to 100,50.
constexpr DisplayRect kMain{100, 50, 800, 600, true};

// Mouse items carry kLeft unless a test passes another display or nullopt. Key items never carry a
// display.
InjectItem mouse(MouseAction a, std::uint16_t x, std::uint16_t y, std::optional<DisplayRect> d = kLeft) {
    return {input::mouse_message(a, x, y), d};
}
InjectItem key(std::uint16_t scan, std::uint16_t vk, bool up, bool extended = false) {
    return {input::key_message(scan, vk, up, extended), std::nullopt};
}
// Wraps arbitrary bytes, malformed ones included, with a display, so only their length and kind
// byte decide what gets posted.
InjectItem raw(Bytes b) { return {std::move(b), kLeft}; }

// Runs post_batch on a fresh sink and destroys the sink inside the inner scope before taking the
// lines. That makes "closed" always the last line, so pop_back strips it. No expected list built
// on this contains "flush", which shows that post_batch alone does not flush.
std::vector<std::string> post(const std::vector<InjectItem>& batch, std::optional<DisplayRect> main = kMain) {
    auto log = std::make_shared<Log>();
    {
        RecordingSink sink(log, main);
        inject::post_batch(sink, batch);
    }
    auto lines = log->take();
    lines.pop_back();  // "closed"
    return lines;
}

// Each wheel line appears as one press and one release of a button number, so n lines become n
// down/up pairs.
std::vector<std::string> clicks(unsigned button, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(fmt::format("button {} down", button));
        out.push_back(fmt::format("button {} up", button));
    }
    return out;
}

// Appends b to a, for expectations made of a move followed by clicks, or of two wheel runs.
std::vector<std::string> then(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Positions span 0..65535 across the display's width and height and round to the nearest pixel: on
// a display 3 pixels wide, 16384 gives 1 and 16383 gives 0. Consecutive plain moves collapse into
// the last one, but a staying move, a button or a key ends the run. Buttons 1 to 5 come out as 1,
// 3, 2, 8 and 9. Positive and negative vertical deltas come out as buttons 4 and 5, and horizontal
// ones as 7 and 6.
TEST(InjectBatch, MouseTable) {
    const auto mv = MouseAction::move();
    // Each case is a whole batch, so both coalescing and the once-per-batch main display lookup
    // show up. A nullopt display makes the injector ask the sink for the main display, and a
    // staying action posts no move. Messages whose length is not exactly the mouse or key size,
    // unknown kinds, and buttons outside 1 to 5 post nothing, not even the move.
    struct Case {
        const char* name;
        std::vector<InjectItem> batch;
        std::vector<std::string> expected;
    } cases[] = {
        {"three moves post the last one", {mouse(mv, 0, 0), mouse(mv, 100, 0), mouse(mv, 65535, 65535)},
         {"move -1,1079"}},
        {"a move, a down and a move all post",
         {mouse(mv, 0, 0), mouse(MouseAction::down(1), 0, 65535), mouse(mv, 65535, 0)},
         {"move -1920,0", "move -1920,1079", "button 1 down", "move -1,0"}},
        {"a staying move breaks a run of moves",
         {mouse(mv, 0, 0), mouse(mv.staying(), 9, 9), mouse(mv, 65535, 0)}, {"move -1920,0", "move -1,0"}},
        {"a move before a key is not skipped", {mouse(mv, 0, 0), key(0x1E, 0x41, false)},
         {"move -1920,0", "key 38 down"}},
        {"positions round to the nearest pixel",
         {mouse(MouseAction::down(1), 16384, 16383, DisplayRect{0, 0, 3, 3, true})},
         {"move 1,0", "button 1 down"}},
        {"a display one pixel wide", {mouse(MouseAction::down(1), 65535, 65535, DisplayRect{7, 8, 1, 0, true})},
         {"move 7,8", "button 1 down"}},
        {"no display: the main one, asked once a batch",
         {mouse(MouseAction::down(1), 65535, 65535, std::nullopt), mouse(MouseAction::up(1), 0, 0, std::nullopt)},
         {"ask main display", "move 899,649", "button 1 down", "move 100,50", "button 1 up"}},
        {"the stay bit leaves the pointer where it is",
         {mouse(MouseAction::down(2).staying(), 500, 500), mouse(MouseAction::up(2).staying(), 0, 0, std::nullopt)},
         {"button 3 down", "button 3 up"}},
        {"buttons 1 to 5",
         {mouse(MouseAction::down(1).staying(), 0, 0), mouse(MouseAction::down(2).staying(), 0, 0),
          mouse(MouseAction::down(3).staying(), 0, 0), mouse(MouseAction::down(4).staying(), 0, 0),
          mouse(MouseAction::up(5).staying(), 0, 0)},
         {"button 1 down", "button 3 down", "button 2 down", "button 8 down", "button 9 up"}},
        {"no such button: nothing at all",
         {mouse(MouseAction::down(0), 9, 9), mouse(MouseAction::up(6), 9, 9), mouse(MouseAction::down(255), 9, 9)}, {}},
        {"vertical wheel", {mouse(MouseAction::wheel_v(60).staying(), 0, 0), mouse(MouseAction::wheel_v(240).staying(), 0, 0)},
         then(clicks(4, 1), clicks(4, 2))},
        {"vertical wheel the other way", {mouse(MouseAction::wheel_v(-1).staying(), 0, 0), mouse(MouseAction::wheel_v(-359).staying(), 0, 0)},
         then(clicks(5, 1), clicks(5, 2))},
        {"horizontal wheel", {mouse(MouseAction::wheel_h(120).staying(), 0, 0), mouse(MouseAction::wheel_h(-240).staying(), 0, 0)},
         then(clicks(7, 1), clicks(6, 2))},
        {"a wheel without delta only moves", {mouse(MouseAction::wheel_v(0), 0, 0)}, {"move -1920,0"}},
        {"a wheel at a position", {mouse(MouseAction::wheel_h(1), 65535, 0)}, then({"move -1,0"}, clicks(7, 1))},
        {"unknown kinds post nothing", {mouse(MouseAction::make(5), 9, 9), mouse(MouseAction::make(127), 9, 9)}, {}},
        {"only whole messages count",
         {raw({3, 0, 0, 0, 0, 0, 0, 0}), raw({3, 1, 0, 0, 0, 0, 1, 0, 0, 0}), raw({4, 0x1E, 0, 0x41, 0, 0, 0}),
          raw({9, 0, 0, 0, 0, 0, 0, 0, 0}), raw({})},
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(post(c.batch), c.expected) << c.name;
}

// wheel_lines truncates delta/120 toward zero, but any nonzero delta gives at least one line in
// its own direction: 119 gives 1, 239 gives 1, -360 gives -3, and 32767 gives 273.
TEST(InjectBatch, WheelLines) {
    struct Case {
        std::int16_t delta;
        int lines;
    } cases[] = {{0, 0}, {1, 1}, {-1, -1}, {119, 1}, {120, 1}, {239, 1}, {240, 2}, {-360, -3}, {-32768, -273}, {32767, 273}};
    for (const auto& c : cases) EXPECT_EQ(inject::wheel_lines(c.delta), c.lines) << c.delta;
}

TEST(InjectBatch, KeysCarryTheirModifiersInOrder) {
    // Shift, A, Right Control (E0 1D), Up arrow (E0 48), released in reverse.
    const std::vector<InjectItem> batch = {
        key(0x2A, 0x10, false), key(0x1E, 0x41, false), key(0x1E, 0x41, true), key(0x1D, 0xA3, false, true),
        key(0x48, 0x26, false, true), key(0x48, 0x26, true, true), key(0x1D, 0xA3, true, true), key(0x2A, 0x10, true)};
    // Posts follow batch order exactly, with no regrouping of modifiers. The X keycodes here are
    // 50 for Shift, 38 for A, 105 for Right Control and 111 for Up.
    EXPECT_EQ(post(batch), (std::vector<std::string>{"key 50 down", "key 38 down", "key 38 up", "key 105 down",
                                                     "key 111 down", "key 111 up", "key 105 up", "key 50 up"}));
}

// Every item whose virtual key is 0x13 is dropped, whatever its scan code or extended flag. Scan
// 0x45 with a different virtual key still posts keycode 77, both for the extended down and for the
// plain up.
TEST(InjectBatch, PauseIsIgnoredByItsVirtualKey) {
    const std::vector<InjectItem> batch = {key(0x45, 0x13, false), key(0x45, 0x13, true), key(0x1D, 0x13, false, false),
                                           key(0x45, 0x90, false, true), key(0x45, 0x90, true, false)};
    EXPECT_EQ(post(batch), (std::vector<std::string>{"key 77 down", "key 77 up"}));
}

// Low unprefixed scan codes map to scan plus 8 (0x1E becomes 38). Others, such as 0x73, 0x7E and
// the extended codes, have their own values. A code with no entry, an unused extended form, or any
// value above 0xFF gives nullopt rather than being cut to one byte, so 0x11E does not become A.
TEST(InjectKeys, ScanCodesToXKeycodes) {
    struct Case {
        std::uint16_t scan;
        bool extended;
        std::optional<unsigned> keycode;  // X keycode: evdev + 8
        const char* key;
    } cases[] = {
        {0x01, false, 9, "Escape"},
        {0x02, false, 10, "1"},
        {0x0B, false, 19, "0"},
        {0x0E, false, 22, "Backspace"},
        {0x10, false, 24, "Q"},
        {0x1B, false, 35, "]"},
        {0x1C, false, 36, "Return"},
        {0x1C, true, 104, "keypad Enter"},
        {0x1D, false, 37, "Control"},
        {0x1D, true, 105, "Right Control"},
        {0x1E, false, 38, "A"},
        {0x29, false, 49, "`"},
        {0x2A, false, 50, "Shift"},
        {0x2B, false, 51, "\\"},
        {0x34, false, 60, "."},
        {0x35, false, 61, "/"},
        {0x35, true, 106, "keypad /"},
        {0x36, false, 62, "Right Shift"},
        {0x37, false, 63, "keypad *"},
        {0x37, true, std::nullopt, "Print Screen is not keypad *"},
        {0x38, false, 64, "Alt"},
        {0x38, true, 108, "Right Alt"},
        {0x39, false, 65, "Space"},
        {0x3A, false, 66, "Caps Lock"},
        {0x3B, false, 67, "F1"},
        {0x44, false, 76, "F10"},
        {0x45, false, 77, "Num Lock"},
        {0x45, true, 77, "Num Lock, extended form"},
        {0x46, false, std::nullopt, "Scroll Lock"},
        {0x46, true, std::nullopt, "Break"},
        {0x47, false, 79, "keypad 7"},
        {0x47, true, 110, "Home"},
        {0x48, true, 111, "Up"},
        {0x49, true, 112, "Page Up"},
        {0x4A, false, 82, "keypad -"},
        {0x4A, true, std::nullopt, "extended keypad -"},
        {0x4B, true, 113, "Left"},
        {0x4C, false, 84, "keypad 5"},
        {0x4C, true, std::nullopt, "extended keypad 5"},
        {0x4D, true, 114, "Right"},
        {0x4E, false, 86, "keypad +"},
        {0x4F, true, 115, "End"},
        {0x50, false, 88, "keypad 2"},
        {0x50, true, 116, "Down"},
        {0x51, true, 117, "Page Down"},
        {0x52, false, 90, "keypad 0"},
        {0x52, true, 118, "Insert"},
        {0x53, false, 91, "keypad ."},
        {0x53, true, 119, "Delete"},
        {0x54, false, std::nullopt, "0x54"},
        {0x56, false, 94, "ISO key beside Shift"},
        {0x57, false, 95, "F11"},
        {0x58, false, 96, "F12"},
        {0x5B, false, std::nullopt, "left Windows key without prefix"},
        {0x5B, true, 133, "left Windows key"},
        {0x5C, true, 134, "right Windows key"},
        {0x5D, true, std::nullopt, "menu key"},
        {0x73, false, 97, "JIS underscore"},
        {0x7E, false, 129, "keypad comma"},
        {0x2A, true, std::nullopt, "fake Shift of Print Screen"},
        {0x00, false, std::nullopt, "0x00"},
        {0x7F, false, std::nullopt, "0x7F"},
        {0x80, false, std::nullopt, "0x80"},
        {0x11E, false, std::nullopt, "0x11E is not A"},
        {0xFFFF, true, std::nullopt, "0xFFFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(inject::x_keycode(c.scan, c.extended), c.keycode) << c.key;
}

// ---- the injector thread ----

// A fake clock that also counts how often it was read: the injector reads it
// once per batch while it has no sink, which lets the test know a batch was
// handled even when nothing was posted.
class CountingClock final : public Clock {
public:
    // Every read is counted and wakes wait_reads, so a test can block until the injector has
    // looked at the time.
    time_point now() const override {
        std::lock_guard lk(mu_);
        ++reads_;
        cv_.notify_all();
        return t_;
    }
    // Sleeping only moves virtual time forward and returns at once, so the injector never really
    // waits in these tests.
    void sleep_for(duration d) override { advance(d); }
    void advance(duration d) {
        std::lock_guard lk(mu_);
        t_ += d;
    }
    int reads() const {
        std::lock_guard lk(mu_);
        return reads_;
    }
    // Returns false if the count does not reach n within the limit, so the test fails instead of
    // hanging.
    bool wait_reads(int n, std::chrono::milliseconds limit = 3s) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return reads_ >= n; });
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable int reads_ = 0;
    time_point t_{std::chrono::hours(1)};
};

// Bundles a fresh clock with a channel. Tests send on tx and hand rx to inject::run; resetting tx
// closes the queue, which lets run return.
struct Injector {
    std::shared_ptr<CountingClock> clock = std::make_shared<CountingClock>();
    Sender<InjectItem> tx;
    Receiver<InjectItem> rx;

    Injector() { std::tie(tx, rx) = make_channel<InjectItem>(); }
};

TEST(InjectRun, ABacklogIsOneBatchAndTheSinkEndsWithTheQueue) {
    Injector in;
    auto log = std::make_shared<Log>();
    int made = 0;
    const inject::SinkFactory factory = [&]() -> std::unique_ptr<inject::EventSink> {
        ++made;
        return std::make_unique<RecordingSink>(log, kMain);
    };
    const auto mv = MouseAction::move();
    for (auto& item : {mouse(mv, 0, 0), mouse(mv, 1, 1), mouse(mv, 65535, 65535), key(0x1E, 0x41, false),
                       key(0x1E, 0x41, true)})
        ASSERT_TRUE(in.tx.send(item));
    // The only sender is dropped before run starts, so the injector finds the whole backlog at
    // once. It asks the factory once, collapses the three moves into the last one, flushes once,
    // and destroys the sink when the queue ends.
    in.tx.reset();
    inject::run(in.clock, std::move(in.rx), factory);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(log->take(), (std::vector<std::string>{"move -1,1079", "key 38 down", "key 38 up", "flush", "closed"}));
}

TEST(InjectRun, WithoutASinkInputIsDropped) {
    Injector in;
    ASSERT_TRUE(in.tx.send(key(0x1E, 0x41, false)));
    in.tx.reset();
    inject::run(in.clock, std::move(in.rx), inject::SinkFactory{});  // returns: nothing to post to

    Injector none;
    ASSERT_TRUE(none.tx.send(key(0x1E, 0x41, false)));
    none.tx.reset();
    int asked = 0;
    // A factory that yields nullptr is asked once for the single batch. The key is dropped, and
    // run returns once the closed queue is empty.
    inject::run(none.clock, std::move(none.rx), [&]() -> std::unique_ptr<inject::EventSink> {
        ++asked;
        return nullptr;
    });
    EXPECT_EQ(asked, 1);
}

// The session record holds the queue's only sender: once the record is
// gone the injector acts on what was queued and ends.
TEST(InjectRun, TheSessionRecordsEndEndsTheInjector) {
    auto [tx, rx] = make_channel<InjectItem>();
    auto clock = std::make_shared<CountingClock>();
    // The record is built around the channel's only sender, and its injector member sends into
    // that sender.
    auto record = std::make_shared<SessionShared>(make_shared_settings(Settings{}), std::move(tx), clock);
    record->injector.send(key(0x1E, 0x41, false));
    // Dropping the last reference to the record drops the sender, so the run below drains the
    // queued key and returns instead of blocking.
    record.reset();
    auto log = std::make_shared<Log>();
    inject::run(clock, std::move(rx), [&]() -> std::unique_ptr<inject::EventSink> {
        return std::make_unique<RecordingSink>(log, kMain);
    });
    EXPECT_EQ(log->take(), (std::vector<std::string>{"key 38 down", "flush", "closed"}));
}

TEST(InjectRun, AMissingOrLostServerIsAskedAgainOnlyAfterThePause) {
    Injector in;
    auto log = std::make_shared<Log>();
    std::mutex mu;
    int made = 0;
    // First no server, then one that is lost at once, then a working one.
    const inject::SinkFactory factory = [&]() -> std::unique_ptr<inject::EventSink> {
        std::lock_guard lk(mu);
        ++made;
        if (made == 1) return nullptr;
        log->add(fmt::format("sink {}", made));
        // Sink 2 is built unhealthy, so its first flush reports the server as lost. Sink 3 works.
        return std::make_unique<RecordingSink>(log, kMain, made != 2);
    };
    const auto made_now = [&] {
        std::lock_guard lk(mu);
        return made;
    };
    // run gets a 1000 ms pause: the time it must wait on the virtual clock, after a missing or
    // lost server, before calling the factory again.
    std::thread t([&, rx = std::move(in.rx)]() mutable { inject::run(in.clock, std::move(rx), factory, 1000ms); });

    int reads = in.clock->reads();
    ASSERT_TRUE(in.tx.send(key(0x1E, 0x41, false)));  // no server
    // A batch with no sink reads the clock once. Waiting for that read shows the item was handled
    // even though nothing was posted.
    ASSERT_TRUE(in.clock->wait_reads(reads + 1));
    reads = in.clock->reads();
    // 999 ms leaves the clock one millisecond short of the pause.
    in.clock->advance(999ms);
    ASSERT_TRUE(in.tx.send(key(0x1E, 0x41, true)));  // too soon: dropped without asking
    ASSERT_TRUE(in.clock->wait_reads(reads + 1));
    EXPECT_EQ(made_now(), 1);

    // The clock is now exactly 1000 ms past the failed attempt, so the factory is asked again.
    // Scan 0x30 posts keycode 56, the failing flush drops sink 2, and "closed" shows it is gone.
    in.clock->advance(1ms);
    ASSERT_TRUE(in.tx.send(key(0x30, 0x42, false)));  // a server that is lost while posting
    ASSERT_TRUE(log->wait_for("closed"));
    EXPECT_EQ(made_now(), 2);
    reads = in.clock->reads();
    ASSERT_TRUE(in.tx.send(key(0x30, 0x42, true)));  // too soon after the loss
    ASSERT_TRUE(in.clock->wait_reads(reads + 1));
    EXPECT_EQ(made_now(), 2);

    // 1000 ms after the loss, the factory is asked again, and scan 0x2E posts keycode 54 on sink
    // 3.
    in.clock->advance(1000ms);
    ASSERT_TRUE(in.tx.send(key(0x2E, 0x43, false)));
    ASSERT_TRUE(log->wait_for("key 54 down"));
    EXPECT_EQ(made_now(), 3);

    // Closing the queue ends run, which destroys sink 3, so the log ends with that sink's flush
    // and "closed".
    in.tx.reset();
    t.join();
    // No dropped key shows up later. Items that arrive between sinks post nothing and are not kept
    // for the next sink.
    EXPECT_EQ(log->take(), (std::vector<std::string>{"sink 2", "key 56 down", "flush", "closed", "sink 3",
                                                     "key 54 down", "flush", "closed"}));
}

}  // namespace
