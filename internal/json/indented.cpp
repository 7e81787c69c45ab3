// The indented writer: a document written with sorted keys, two spaces per level, walking the node
// array with a stack of open containers instead of recursing per level.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "internal/json/sink.h"
#include "internal/json/writer.h"

namespace json {
namespace {

// Room left behind the written value, so that a caller can close its enclosing document without
// the string growing again.
constexpr size_t kTrailingRoom = 256;

// Most bytes a non-integral number takes ("-0.00000" and 17 digits).
constexpr size_t kMaxNumberWidth = 25;

// Indents are copied in blocks of this many spaces.
constexpr std::string_view kSpaces = "                                ";
static_assert(kSpaces.size() == 32);

Error DepthError(Type type) {
  return Error{std::string("invalid character '") + (type == Type::kArray ? '[' : '{') +
               "' exceeded max depth"};
}

// A double's width when written: exact for integers below 10^15, an upper bound for the rest.
size_t NumberWidth(double d) {
  const double a = std::fabs(d);
  if (!(a < 1e15) || a != static_cast<double>(static_cast<uint64_t>(a))) return kMaxNumberWidth;
  size_t width = std::signbit(d) ? 2 : 1;
  for (uint64_t v = static_cast<uint64_t>(a); v >= 10; v /= 10) ++width;
  return width;
}

// The size of the indented text when no string needs escaping (duplicate keys counted too), or
// the depth error for the first container that opens a level above kMaxDepth.
Result<size_t> Measure(const Document& doc, size_t base) {
  struct Open {
    uint64_t end;
    bool array;
    bool object;
    bool key_next;
  };
  // Bytes of each type's token but the text of strings and numbers: null, false, true, number,
  // string (the quotes), array, object (the brackets).
  static constexpr uint8_t kTokenWidth[] = {4, 5, 4, 0, 2, 2, 2};
  // The bottom entry stands for the place of the root value: no line of its own, never closed.
  std::vector<Open> open = {{UINT64_MAX, false, false, false}};
  open.reserve(64);
  size_t total = 0;
  const size_t last = doc.Next(0);
  for (size_t i = 0; i < last; ++i) {
    while (i >= open.back().end) open.pop_back();
    Open& parent = open.back();
    const size_t level = base + open.size() - 1;  // the parent's
    const bool key = parent.key_next;
    parent.key_next = parent.object && !key;
    const Node& n = doc.nodes[i];
    // A comma, the line feed and the indent in front of an element or a member; ": " after a key.
    total += (parent.array || key) ? 2 + 2 * level : 0;
    total += kTokenWidth[static_cast<uint8_t>(n.type)] + (key ? 2 : 0);
    if (n.type == Type::kString) {
      total += n.len;
    } else if (n.type == Type::kNumber) {
      total += NumberWidth(n.number);
    } else if (n.type == Type::kArray || n.type == Type::kObject) {
      if (level + 1 > static_cast<size_t>(kMaxDepth)) return DepthError(n.type);
      if (n.len > 0) {
        total += 1 + 2 * level;
        open.push_back(
            {n.pos, n.type == Type::kArray, n.type == Type::kObject, n.type == Type::kObject});
      }
    }
  }
  return total;
}

// An object member on the sorting stack.
struct Member {
  uint64_t prefix;  // the key's first eight bytes, big-endian and zero-padded
  const char* key;
  uint64_t node;  // index of the key node; the value follows it
  uint32_t len;
};

uint32_t Load32BigEndian(const char* s) {
  uint32_t v;
  std::memcpy(&v, s, 4);
  return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}

// The first eight bytes of a key as a big-endian number, zero-padded: comparing two of them
// compares the keys' first eight bytes. Loads overlap for short keys; no byte loop.
uint64_t KeyPrefix(const char* s, size_t n) {
  if (n >= 8) {
    uint64_t v;
    std::memcpy(&v, s, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
  }
  if (n >= 4) {
    return (uint64_t{Load32BigEndian(s)} << 32) |
           (uint64_t{Load32BigEndian(s + n - 4)} << (64 - 8 * n));
  }
  if (n == 0) return 0;
  auto byte = [s](size_t i) { return uint64_t{static_cast<unsigned char>(s[i])} << (56 - 8 * i); };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

int CompareKeys(const Member& a, const Member& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
  return std::string_view(a.key, a.len).compare(std::string_view(b.key, b.len));
}

class IndentWriter {
 public:
  IndentWriter(const Document& doc, size_t base, Sink& sink)
      : doc_(doc), base_(base), sink_(sink) {}

  void Run() {
    WriteValue(0);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const size_t level = base_ + stack_.size();
      if (f.cur == f.end) {
        LineBreak(false, level - 1);
        sink_.Put(f.object ? '}' : ']');
        if (f.object) members_.resize(f.begin);
        stack_.pop_back();
        continue;
      }
      LineBreak(f.cur != f.begin, level);
      size_t value;
      if (f.object) {
        const Member& m = members_[f.cur++];
        PutString(sink_, std::string_view(m.key, m.len));
        sink_.Put(": ");
        value = m.node + 1;
      } else {
        value = f.cur;
        f.cur = doc_.Next(value);
      }
      WriteValue(value);  // may push a frame: `f` is not used after this
    }
  }

 private:
  struct Frame {
    size_t begin;  // object: first member on members_; array: first element's node
    size_t cur;    // the next member or element
    size_t end;
    bool object;
  };

  void LineBreak(bool comma, size_t level) {
    const size_t indent = 2 * level;
    // The indent goes in blocks of 32 spaces, which may run on into the room asked for here.
    sink_.Room(2 + indent + kSpaces.size());
    char* p = sink_.p;
    *p = ',';
    p += comma;
    *p++ = '\n';
    for (size_t k = 0; k < indent; k += kSpaces.size())
      std::memcpy(p + k, kSpaces.data(), kSpaces.size());
    sink_.p = p + indent;
  }

  // Scalars are written here, in the loop; containers are opened out of line.
  void WriteValue(size_t i) {
    const Node& n = doc_.nodes[i];
    if (n.type == Type::kString) {
      PutString(sink_, doc_.Str(n));
    } else if (n.type == Type::kNumber) {
      PutNumber(sink_, n.number);
    } else if (n.type == Type::kArray || n.type == Type::kObject) {
      Open(i);
    } else {
      sink_.Put(n.type == Type::kNull   ? std::string_view("null")
                : n.type == Type::kTrue ? std::string_view("true")
                                        : std::string_view("false"));
    }
  }

  // Out of line, so that the loop around WriteValue stays small.
  [[gnu::noinline]] void Open(size_t i) {
    const Node& n = doc_.nodes[i];
    const bool object = n.type == Type::kObject;
    if (n.len == 0) {
      sink_.Put(object ? "{}" : "[]");
    } else if (object) {
      sink_.Put('{');
      const size_t begin = SortMembers(i);
      stack_.push_back({begin, begin, members_.size(), true});
    } else {
      sink_.Put('[');
      stack_.push_back({i + 1, i + 1, n.pos, false});
    }
  }

  // Pushes the members of the object at node `i` on members_ in key order, the last of each
  // repeated key only, and returns where they start.
  size_t SortMembers(size_t i) {
    const size_t begin = members_.size();
    size_t k = i + 1;
    for (uint32_t m = 0; m < doc_.nodes[i].len; ++m) {
      const Node& key = doc_.nodes[k];
      const char* s = doc_.strings.data() + key.pos;
      members_.push_back({KeyPrefix(s, key.len), s, k, key.len});
      k = doc_.Next(k + 1);
    }
    auto first = members_.begin() + begin;
    auto ascending = [](const Member& a, const Member& b) { return CompareKeys(a, b) < 0; };
    if (std::adjacent_find(first, members_.end(), [&](const Member& a, const Member& b) {
          return !ascending(a, b);
        }) == members_.end()) {
      return begin;  // already in order, no key twice
    }
    std::sort(first, members_.end(), [](const Member& a, const Member& b) {
      int c = CompareKeys(a, b);
      return c != 0 ? c < 0 : a.node < b.node;
    });
    // Of equal keys, now next to each other in document order, keep the last.
    auto out = first;
    for (auto it = first; it != members_.end(); ++it) {
      if (it + 1 != members_.end() && CompareKeys(*it, *(it + 1)) == 0) continue;
      *out++ = *it;
    }
    members_.erase(out, members_.end());
    return begin;
  }

  const Document& doc_;
  const size_t base_;
  Sink& sink_;
  std::vector<Frame> stack_;
  std::vector<Member> members_;
};

}  // namespace

Result<void> AppendIndented(std::string& out, const Document& doc, int base_depth) {
  if (doc.nodes.empty()) return Error{"empty document"};
  const size_t base = base_depth > 0 ? static_cast<size_t>(base_depth) : 0;
  Result<size_t> size = Measure(doc, base);
  if (!size) return size.error();
  Sink sink(out, *size + kTrailingRoom);
  IndentWriter(doc, base, sink).Run();
  return {};
}

}  // namespace json
