#include "internal/json/reader.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "internal/json/number.h"
#include "internal/json/scanner.h"

namespace json {
namespace {

// Takes nothing from the text: Validate only checks it.
struct Checker {
  std::string* StringOut(bool) { return nullptr; }
  void Key(size_t) {}
  void String(const char*, const char*, size_t) {}
  void Number(const char*, const char*, bool) {}
  void Literal(Type, const char*, const char*) {}
  void Open(Type, const char*) {}
  void Close(const char*) {}
};

// Builds the nodes of Parse. An error in a value (a number too large) is held back until the end,
// because a syntax error anywhere in the text comes first.
class Builder {
 public:
  // Room for typical documents up front: growing a large vector copies it and touches new pages,
  // while capacity that stays unused costs address space only.
  explicit Builder(size_t text_size) {
    doc_.nodes.reserve(text_size / 8 + 1);
    doc_.strings.reserve(text_size / 4);
  }

  std::string* StringOut(bool) { return &doc_.strings; }
  void Key(size_t start) { SetString(doc_.nodes.emplace_back(), start); }
  void String(const char*, const char*, size_t start) { SetString(Add(Type::kString), start); }
  void Number(const char* b, const char* e, bool integer) {
    Node& n = Add(Type::kNumber);
    n.number = 0;
    if (!ToDouble(b, e, integer, &n.number)) {
      Hold("number " + NumberText(b, e) + " out of range of a double");
    }
  }
  void Literal(Type t, const char*, const char*) { Add(t); }
  void Open(Type t, const char*) {
    Add(t);
    open_.push_back(doc_.nodes.size() - 1);
  }
  void Close(const char*) {
    doc_.nodes[open_.back()].pos = doc_.nodes.size();
    open_.pop_back();
  }

  Result<Document> Finish() {
    if (failed_) return held_;
    return std::move(doc_);
  }

 private:
  // Appends a value node and counts it in its container (for an object, the member count).
  Node& Add(Type t) {
    if (!open_.empty()) ++doc_.nodes[open_.back()].len;
    Node& n = doc_.nodes.emplace_back();
    n.type = t;
    return n;
  }
  // Makes `n` the string decoded at `start` up to the end of the string bytes.
  void SetString(Node& n, size_t start) {
    size_t len = doc_.strings.size() - start;
    if (len > std::numeric_limits<uint32_t>::max()) {
      Hold("string of " + std::to_string(len) + " bytes too long");
    }
    n.type = Type::kString;
    n.pos = start;
    n.len = static_cast<uint32_t>(len);
  }
  void Hold(std::string text) {
    if (failed_) return;
    failed_ = true;
    held_ = Error{std::move(text)};
  }

  Document doc_;
  std::vector<size_t> open_;  // node index of each open container
  bool failed_ = false;
  Error held_;
};

}  // namespace

Result<void> Validate(std::string_view text) {
  Checker checker;
  return Scanner<Checker>(text, checker).Scan();
}

Result<Document> Parse(std::string_view text) {
  Builder builder(text.size());
  if (Result<void> r = Scanner<Builder>(text, builder).Scan(); !r) return r.error();
  return builder.Finish();
}

}  // namespace json
