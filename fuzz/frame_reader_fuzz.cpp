// Any byte stream on standard input: frames are read until the stream fails, every record that
// decodes encodes again, and nothing crashes. Reads are cut short at sizes taken from the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/json/reader.h"
#include "internal/messaging/native.h"
#include "internal/messaging/record.h"

namespace {

struct Stream {
  const uint8_t* data;
  size_t size;
  size_t pos;
  size_t max_read;
};

ssize_t ReadStream(void* ctx, void* buf, size_t len) {
  auto* s = static_cast<Stream*>(ctx);
  size_t n = std::min(std::min(len, s->size - s->pos), s->max_read);
  std::memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Stream s{data + 1, size - 1, 0, static_cast<size_t>(data[0] % 16) + 1};
  messaging::Reader in{&ReadStream, &s};
  for (;;) {
    Result<messaging::Message> msg = messaging::ReadMessage(in);
    if (!msg) break;
    Result<std::string> body = messaging::EncodeMessage(*msg);
    if (!body || !json::Validate(*body)) __builtin_trap();
  }
  return 0;
}
