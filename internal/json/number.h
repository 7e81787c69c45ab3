// Converting JSON number literals, already checked against the grammar, to doubles and integers.
#pragma once

#include <cstdint>
#include <string>

namespace json {

// Sets `out` to the double nearest to the number [b, e); an underflow gives 0 or -0. `integer`
// says the literal has neither fraction nor exponent. Returns false, leaving `out` alone, when the
// magnitude is above the largest double.
bool ToDouble(const char* b, const char* e, bool integer, double* out);

// Whether ToDouble would succeed.
bool FitsDouble(const char* b, const char* e, bool integer);

// Sets `out` to the integer literal [b, e) (no fraction, no exponent). Returns false when it lies
// outside int64.
bool ToInt64(const char* b, const char* e, int64_t* out);

// The number [b, e) for an error text, cut after 64 bytes (a literal can be megabytes long).
std::string NumberText(const char* b, const char* e);

}  // namespace json
