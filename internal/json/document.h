// A parsed JSON value as a flat array of nodes in document order, for building and writing the
// core configuration without recursion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class Type : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// Nodes are stored in document order (preorder). An object's members are each a key node (a
// kString) followed by the member's value subtree; an array's elements follow it in order.
struct Node {
  Type type = Type::kNull;
  // kString: byte length of the decoded text. kArray: element count. kObject: member count.
  uint32_t len = 0;
  union {
    uint64_t pos;   // kString: offset into Document::strings. kArray, kObject: index of the first
                    // node after this value's whole subtree.
    double number;  // kNumber
  };
  Node() : pos(0) {}
};
static_assert(sizeof(Node) == 16);

struct Document {
  std::vector<Node> nodes;  // nodes[0] is the root value
  std::string strings;      // decoded string bytes, valid UTF-8

  std::string_view Str(const Node& n) const {
    return std::string_view(strings).substr(n.pos, n.len);
  }
  // Index of the node right after the subtree rooted at nodes[i].
  size_t Next(size_t i) const {
    const Node& n = nodes[i];
    return (n.type == Type::kArray || n.type == Type::kObject) ? n.pos : i + 1;
  }
};

// Most levels of nested arrays and objects that a reader accepts and a writer writes.
inline constexpr int kMaxDepth = 10000;

}  // namespace json
