/*
 * Reads, sets and unsets environment variables, and restores them by scope. SavedEnv records each
 * name's value or absence when it is built and writes it back when destroyed; ScopedEnv wraps one
 * name.
 */
#include "scoped_env.h"

#include <stdlib.h>

namespace testing_support {

std::optional<std::string> get_env(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

SavedEnv::SavedEnv(std::initializer_list<const char*> names) {
    for (const char* name : names) saved_.emplace_back(name, get_env(name));
}

SavedEnv::~SavedEnv() {
    // Backwards, so a name given twice ends as it was first found.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_env(it->first.c_str(), it->second);
}

// saved_ is initialised before the body runs, so the original value is captured before set_env
// replaces it.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : saved_({name}) { set_env(name, value); }

}  // namespace testing_support
