#pragma once
// A connection of our own to the X server whose failures stay ours: X errors
// on it are recorded instead of ending the process, and a lost server marks
// it lost instead of calling exit(). Errors on connections that are not ours
// (the toolkit's) go on to the handlers that were installed before.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "result.h"

struct _XDisplay;

namespace xconn {

// XInitThreads, once per process; opening a connection calls it too.
void init_threads();

class Connection {
public:
    // The display named by $DISPLAY.
    static Result<Connection> open();

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    _XDisplay* get() const;
    explicit operator bool() const { return state_ != nullptr; }

    // The first X error since the last call, as text; none when there was none.
    std::optional<std::string> take_error();
    // True once the server went away; nothing more can be asked then.
    bool lost() const;

    struct State;

private:
    explicit Connection(std::unique_ptr<State> s);
    void close();
    std::unique_ptr<State> state_;
};

}  // namespace xconn
