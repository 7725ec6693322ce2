#pragma once
// Environment variables in tests, always put back as they were.
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

std::optional<std::string> get_env(const char* name);
void set_env(const char* name, const std::optional<std::string>& value);  // nullopt unsets

// Puts the named variables back, set or unset, as they were when the object
// was made; in between the test may change them freely.
class SavedEnv {
public:
    explicit SavedEnv(std::initializer_list<const char*> names);
    ~SavedEnv();
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);

private:
    SavedEnv saved_;
};

}  // namespace testing_support
