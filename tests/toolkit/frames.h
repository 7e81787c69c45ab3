// Frames and requests as a browser writes them, and replies as a test reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/messaging/message.h"

namespace toolkit {

// The bytes of one frame: a 4-byte little-endian length, then `body`.
std::string Frame(std::string_view body);

// A request's body: {"id":`id`,"cmd":`cmd`}, with "config" when `config` (JSON) is not empty.
std::string Request(const std::string& id, const std::string& cmd, const std::string& config = "");
// A reply's body decoded; a test failure, and an empty message, when there is none or it does not
// decode.
messaging::Message Decode(const std::optional<std::string>& body);
// A reply's data as an integer, or -1 when it holds none.
int64_t DataInt(const messaging::Message& m);

}  // namespace toolkit
