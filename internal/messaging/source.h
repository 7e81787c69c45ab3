// Where frames are read from: a byte source with read(2)'s contract, and the end of its input.
#pragma once

#include <cstddef>

#include "internal/base/result.h"
#include "internal/platform/types.h"

namespace messaging {

// A byte source with read(2)'s contract: the count read, 0 at end of input, or -1 with errno set.
struct Reader {
  platform::ByteCount (*read)(void* ctx, void* buf, size_t len);
  void* ctx;
};

// The distinguished end-of-input error ("EOF"), and whether `err` is it (by identity, not text).
const Error& EndOfInput();
bool IsEndOfInput(const Error& err);

}  // namespace messaging
