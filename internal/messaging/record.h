// The record as JSON: a request body read into a Message, and a Message written as a reply body.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/messaging/message.h"

namespace messaging {

// Decodes a request body into a new Message: syntax first, then fields, keys matched with simple
// case folding, the last duplicate winning, unknown keys skipped. A top-level null gives an empty
// record; a wrong kind of value anywhere is a type error. Syntax errors are the JSON reader's.
Result<Message> DecodeMessage(std::string_view body);

// The compact body of a record: members in field order, empty ones left out as the record's rules
// say; {"cmd":""} for an empty record. Fails when Config or raw JSON Data is not one JSON value.
Result<std::string> EncodeMessage(const Message& msg);

}  // namespace messaging
