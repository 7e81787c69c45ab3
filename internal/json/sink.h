// The writers' output buffer: a cursor into the spare end of a std::string, so that the hot loops
// store bytes through a pointer instead of calling std::string::append for every token.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace json {

class Sink {
 public:
  // Appends to `out`, with room for `hint` bytes made at once. The string's length covers the
  // room until the sink is destroyed; then it is cut back to the bytes written.
  Sink(std::string& out, size_t hint) : out_(out), start_(out.size()) {
    out_.resize(start_ + hint);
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
  void Grow(size_t n) {
    size_t used = static_cast<size_t>(p - out_.data());
    out_.resize(std::max(used + n, out_.size() + out_.size() / 2));
    p = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  size_t start_;
  char* end_;
};

// The writers' building blocks, on a sink. PutCompact expects `raw` to be one valid JSON value.
void PutString(Sink& sink, std::string_view s);
void PutNumber(Sink& sink, double d);
void PutCompact(Sink& sink, std::string_view raw);

}  // namespace json
