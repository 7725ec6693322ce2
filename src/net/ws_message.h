#pragma once
// One item of a relay session's incoming channel.
#include <string>

#include "bytes.h"

struct WsMessage {
    enum class Kind { Text, Binary, Err };
    Kind kind = Kind::Err;
    std::string text;  // Text: the message; Err: why the connection failed
    Bytes data;        // Binary: one peer message

    static WsMessage make_text(std::string t) { return {Kind::Text, std::move(t), {}}; }
    static WsMessage make_binary(Bytes b) { return {Kind::Binary, {}, std::move(b)}; }
    static WsMessage make_err(std::string t) { return {Kind::Err, std::move(t), {}}; }
};
