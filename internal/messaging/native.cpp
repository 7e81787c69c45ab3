#include "internal/messaging/native.h"

#include <cerrno>
#include <string>

#include "internal/messaging/record.h"
#include "internal/messaging/streams.h"
#include "internal/platform/latch.h"
#include "internal/platform/sys.h"

namespace messaging {

sys::TimedMutex writeMutex;

namespace {

// The first chunk of a body buffer; later chunks double it, up to the announced length.
constexpr size_t kInitialBodyChunk = size_t{64} * 1024;

platform::ByteCount ReadStdin(void*, void* buf, size_t len) {
  return platform::ReadRetry(platform::kStandardInput, buf, len);
}

enum class Fill { kFull, kNothing, kPartial };

// Reads exactly `len` bytes into `dst`. On failure `err` holds the read error; end of input before
// any byte gives kNothing, after some bytes kPartial.
Fill ReadFull(Reader in, char* dst, size_t len, size_t* got, int* err) {
  *got = 0;
  *err = 0;
  while (*got < len) {
    platform::ByteCount n = in.read(in.ctx, dst + *got, len - *got);
    if (n < 0) {
      *err = errno;
      return *got == 0 ? Fill::kNothing : Fill::kPartial;
    }
    if (n == 0) return *got == 0 ? Fill::kNothing : Fill::kPartial;
    *got += static_cast<size_t>(n);
  }
  return Fill::kFull;
}

Error ReadError(int err) { return platform::SysError("read", "/dev/stdin", err); }
Error UnexpectedEof() { return Error{"unexpected EOF"}; }

// Reads a body of `length` bytes, growing the buffer as bytes arrive so that a header announcing
// gigabytes costs nothing until they come.
Result<std::string> ReadBody(Reader in, uint32_t length) {
  std::string body;
  size_t want = length;
  size_t have = 0;
  while (have < want) {
    size_t chunk_end = have == 0 ? std::min(want, kInitialBodyChunk) : std::min(want, have * 2);
    body.resize(chunk_end);
    size_t got;
    int err;
    Fill f = ReadFull(in, body.data() + have, chunk_end - have, &got, &err);
    have += got;
    if (f != Fill::kFull) {
      if (err != 0) return ReadError(err);
      return have == 0 ? EndOfInput() : UnexpectedEof();
    }
  }
  return body;
}

Error WriteError(int err) { return platform::SysError("write", "/dev/stdout", err); }

// Header and body go out together: one buffer, so that a reply costs one write.
Result<void> WriteFrame(platform::Handle fd, const Message& msg, Input* input) {
  const platform::Latch& exit = platform::ExitLatch();
  Result<std::unique_lock<sys::TimedMutex>> lock = LockWaiting(writeMutex, exit, input);
  if (!lock) return lock.error();
  if (exit.triggered()) return WriteError(ECANCELED);
  Result<std::string> body = EncodeMessage(msg);
  if (!body) return body.error();
  std::string frame(4, '\0');
  EncodeFixed32(frame.data(), static_cast<uint32_t>(body->size()));
  frame += *body;
  return WriteAllWaiting(fd, frame, exit, input);
}

}  // namespace

void EncodeFixed32(char* dst, uint32_t n) {
  dst[0] = static_cast<char>(n & 0xff);
  dst[1] = static_cast<char>((n >> 8) & 0xff);
  dst[2] = static_cast<char>((n >> 16) & 0xff);
  dst[3] = static_cast<char>((n >> 24) & 0xff);
}

uint32_t DecodeFixed32(const char* src) {
  auto b = [src](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(src[i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

Reader StdinReader() { return Reader{&ReadStdin, nullptr}; }

Result<Message> ReadMessage() { return ReadMessage(StdinReader()); }

Result<Message> ReadMessage(Reader in) {
  char header[4];
  size_t got;
  int err;
  Fill f = ReadFull(in, header, sizeof header, &got, &err);
  if (f != Fill::kFull) {
    if (err != 0) return ReadError(err);
    return f == Fill::kNothing ? EndOfInput() : UnexpectedEof();
  }
  Result<std::string> body = ReadBody(in, DecodeFixed32(header));
  if (!body) return body.error();
  return DecodeMessage(*body);
}

Result<void> WriteMessage(const Message& msg) {
  return WriteFrame(platform::kStandardOutput, msg, nullptr);
}

Result<void> WriteMessage(const Message& msg, Input& input) {
  return WriteFrame(platform::kStandardOutput, msg, &input);
}

Result<void> WriteMessage(platform::Handle fd, const Message& msg) {
  return WriteFrame(fd, msg, nullptr);
}

}  // namespace messaging
