// The writers' output buffer and building blocks, also for encoders of fixed records built on them:
// a cursor into the spare end of a std::string, so that the hot loops store bytes through a pointer
// instead of calling std::string::append for every token.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace json {

class Sink {
 public:
  // Appends to `out`. Capacity for `hint` bytes is reserved at once, but the string's length
  // grows in small steps just ahead of the cursor: growing it zero-fills, and doing that in
  // pieces that are written over right away keeps the filling in the cache. Until the sink is
  // destroyed the string's length covers that room; then it is cut back to the bytes written.
  Sink(std::string& out, size_t hint) : out_(out), start_(out.size()) {
    out_.reserve(start_ + hint);
    out_.resize(start_ + std::min(hint, kStep));
    p = out_.data() + start_;
    end_ = out_.data() + out_.size();
  }
  ~Sink() { out_.resize(static_cast<size_t>(p - out_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Makes sure `n` bytes can be stored at `p`.
  void Room(size_t n) {
    if (static_cast<size_t>(end_ - p) < n) Grow(n);
  }
  void Put(char c) {
    Room(1);
    *p++ = c;
  }
  void Put(std::string_view s) {
    Room(s.size());
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  // Drops everything written through this sink.
  void Discard() { p = out_.data() + start_; }

  char* p;  // the next byte to write

 private:
  static constexpr size_t kStep = size_t{16} * 1024;

  void Grow(size_t n) {
    const size_t used = static_cast<size_t>(p - out_.data());
    const size_t cap = out_.capacity();
    size_t size = used + std::max(n, kStep);
    if (used + n <= cap) {
      size = std::min(size, cap);  // within what was reserved: no new block
    } else {
      size = std::max(used + n, cap + cap / 2);
    }
    out_.resize(size);
    p = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  size_t start_;
  char* end_;
};

// Which bytes of a string are written as they are: printable ASCII but " \ < > &.
inline constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// Writes `s` from its first byte that needs an escape or a UTF-8 check on.
void PutStringTail(Sink& sink, const unsigned char* in, const unsigned char* end);

// Whether none of the eight bytes in `x` needs a look: no control byte, no byte from 0x80 up,
// none of " \\ < > &. Byte order does not matter.
inline bool AllPlain8(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below_space = (x - 0x20 * kOnes) & ~x;
  const uint64_t quote_or_amp = has_zero((x | 0x04 * kOnes) ^ (0x26 * kOnes));  // 0x22, 0x26
  const uint64_t angle = has_zero((x | 0x02 * kOnes) ^ (0x3e * kOnes));         // 0x3c, 0x3e
  const uint64_t backslash = has_zero(x ^ (0x5c * kOnes));
  return ((x | below_space | quote_or_amp | angle | backslash) & kHigh) == 0;
}

// Copies the `n` bytes at `in` to `p` and returns true when none of them needs a look; returns
// false otherwise, with part of them copied. Whole words where it can, overlapping at the end.
inline bool CopyIfPlain(char* p, const unsigned char* in, size_t n) {
  if (n >= 8) {
    uint64_t x;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::memcpy(&x, in + i, 8);
      if (!AllPlain8(x)) return false;
      std::memcpy(p + i, &x, 8);
    }
    if (i < n) {
      std::memcpy(&x, in + n - 8, 8);
      if (!AllPlain8(x)) return false;
      std::memcpy(p + n - 8, &x, 8);
    }
    return true;
  }
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, in, 4);
    std::memcpy(&b, in + n - 4, 4);
    if (!AllPlain8((uint64_t{a} << 32) | b)) return false;
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
    return true;
  }
  if (n > 0) {
    const unsigned char a = in[0], b = in[n / 2], c = in[n - 1];
    if (!(kPlainStringByte[a] && kPlainStringByte[b] && kPlainStringByte[c])) return false;
    p[0] = static_cast<char>(a);
    p[n / 2] = static_cast<char>(b);
    p[n - 1] = static_cast<char>(c);
  }
  return true;
}

// Writes `s` as a JSON string. Strings without escapes, the most common kind, are copied here;
// the others go to PutStringTail.
inline void PutString(Sink& sink, std::string_view s) {
  const size_t n = s.size();
  sink.Room(n + 2);
  char* p = sink.p;
  *p = '"';
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  if (CopyIfPlain(p + 1, in, n)) {
    p[n + 1] = '"';
    sink.p = p + n + 2;
  } else {
    sink.p = p + 1;
    PutStringTail(sink, in, in + n);
  }
}

// Writes `v` in decimal.
inline void PutInt(Sink& sink, int64_t v) {
  sink.Room(20);
  sink.p = std::to_chars(sink.p, sink.p + 20, v).ptr;
}

// The writers' other building blocks. PutCompact expects `raw` to be one valid JSON value.
void PutNumber(Sink& sink, double d);
void PutCompact(Sink& sink, std::string_view raw);

}  // namespace json
