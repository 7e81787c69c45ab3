// The one record of the native-messaging channel, used for requests and replies alike.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace messaging {

// A JSON value kept as the bytes it was sent as (the "data" of a request).
struct RawJson {
  std::string bytes;
  bool operator==(const RawJson&) const = default;
};

// The "data" member: nothing, a text, an integer, or any JSON value read from a request.
using DataValue = std::variant<std::monostate, std::string, int64_t, RawJson>;

struct Message {
  std::string Id;      // "id", written when not empty
  std::string Cmd;     // "cmd", always written
  std::string Config;  // "config": raw JSON bytes; present when it holds at least one byte
  int64_t Port = 0;    // "port", written when not 0
  std::string Status;  // "status", written when not empty
  std::string Error;   // "error", written when not empty
  DataValue Data;      // "data", written when it holds a value (0, "" and false too)

  bool operator==(const Message&) const = default;
};

}  // namespace messaging
