// Our JSON reader: strict RFC 8259 syntax with error texts in a fixed form, string decoding that
// turns invalid UTF-8 and lone surrogates into U+FFFD, and no recursion per nesting level.
#pragma once

#include <string_view>

#include "internal/base/result.h"
#include "internal/json/document.h"

namespace json {

// Checks that `text` is exactly one JSON value with optional whitespace around it and at most
// kMaxDepth levels of nesting. Error texts: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value",
// "invalid character 'x' after top-level value", "invalid character '[' exceeded max depth", ...
Result<void> Validate(std::string_view text);

// Parses `text` (rules as Validate) into a document. Numbers become the nearest double (an
// underflow becomes 0 or -0); a number above the largest double is an error. Later duplicate keys
// are kept in the node array; writers keep the last one.
Result<Document> Parse(std::string_view text);

}  // namespace json
