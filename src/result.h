#pragma once
// A value or a user-facing error text (Portuguese), as every fallible call returns.
#include <expected>
#include <string>

template <class T>
using Result = std::expected<T, std::string>;

// Success without a value.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}
