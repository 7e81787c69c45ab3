// Our JSON writers: strings, numbers and raw JSON in compact form, and documents in the indented,
// key-sorted form of the core configuration.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/json/document.h"

namespace json {

// Appends `s` as a JSON string: \" \\ \b \f \n \r \t, other controls as \u00xx, < > & as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, each byte of invalid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s);

// Appends `s` as a JSON string with only the escapes JSON requires: \" \\ \b \f \n \r \t, other
// controls as \u00xx; every other byte as it is, invalid UTF-8 too. For files that people read.
void AppendStringMinimal(std::string& out, std::string_view s);

// Appends a double in the shortest form that reads back the same (ECMAScript notation, "-0").
void AppendNumber(std::string& out, double d);

// Appends raw JSON `raw` without whitespace between tokens and with < > & U+2028 U+2029 escaped.
// Fails (appending nothing) when `raw` is not exactly one JSON value.
Result<void> AppendCompact(std::string& out, std::string_view raw);

// Writes `doc` indented by two spaces per level, object members sorted by key bytes (for a
// repeated key the last one wins). `base_depth` is the nesting level at which the value sits in
// an enclosing document, for the depth limit and the indent.
Result<void> AppendIndented(std::string& out, const Document& doc, int base_depth = 0);

}  // namespace json
