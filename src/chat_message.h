#pragma once
// One piece of chat traffic from the peer, as the chat format reads it and
// the desktop shows it.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

struct ChatMessage {
    struct Open {
        bool operator==(const Open&) const = default;
    };
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Named {
        std::string name;
        std::string text;
        bool operator==(const Named&) const = default;
    };
    using Variant = std::variant<Open, Text, Named>;

    ChatMessage() = default;
    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    ChatMessage(T&& x) : v(std::forward<T>(x)) {}

    Variant v;
    bool operator==(const ChatMessage&) const = default;
};
