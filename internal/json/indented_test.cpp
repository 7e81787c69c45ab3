/*
 * Documents are assembled directly as node arrays, without parsing text, and the indented writer's
 * output is compared with the exact expected bytes. Chained calls on the builder open containers,
 * add keys and values, close the containers and hand over the finished document. Each value must
 * follow its key inside an object, and each opened container needs its own End before Done. The
 * cases then go through layout, base depth, key order, repeated keys, the nesting limit and output
 * that outgrows its measured size.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/json/writer.h"

namespace json {
namespace {

// Builds a document node by node, the way the reader lays it out.
class Builder {
 public:
  Builder& Null() { return Add(Type::kNull); }
  Builder& Bool(bool b) { return Add(b ? Type::kTrue : Type::kFalse); }
  Builder& Num(double d) {
    Add(Type::kNumber);
    doc_.nodes.back().number = d;
    return *this;
  }
  Builder& Str(std::string_view s) {
    Add(Type::kString);
    // For a string, pos is a byte offset into the shared string buffer, so it is taken before the
    // bytes are appended. For a container the same field holds a node index.
    doc_.nodes.back().pos = doc_.strings.size();
    doc_.nodes.back().len = static_cast<uint32_t>(s.size());
    doc_.strings.append(s);
    return *this;
  }
  // An object member's key; the member's value comes next.
  Builder& Key(std::string_view k) {
    // An object's length counts members, not nodes, and is raised here at the key; Add leaves it
    // alone for the value. {"a": 1} thus has length 1 but takes three nodes.
    ++doc_.nodes[open_.back()].len;
    key_next_ = true;
    return Str(k);
  }
  Builder& Array() { return Open(Type::kArray); }
  Builder& Object() { return Open(Type::kObject); }
  // Stores the index one past the container's last descendant, which is where a walk continues
  // after skipping it. In [1, []] the inner array is node 2, and both arrays end at 3.
  Builder& End() {
    doc_.nodes[open_.back()].pos = doc_.nodes.size();
    open_.pop_back();
    return *this;
  }
  Document Done() {
    EXPECT_TRUE(open_.empty());
    // The move is spelled out because a member is not moved implicitly on return. The builder is
    // spent afterwards.
    return std::move(doc_);
  }

 private:
  // Counts the new node in the enclosing container if that is an array. This has to happen before
  // the node is appended and, in Open, before the new container goes on the stack, or a container
  // would count itself.
  Builder& Add(Type t) {
    if (!open_.empty() && !key_next_ && doc_.nodes[open_.back()].type == Type::kArray) {
      ++doc_.nodes[open_.back()].len;
    }
    key_next_ = false;
    doc_.nodes.emplace_back();
    doc_.nodes.back().type = t;
    return *this;
  }
  Builder& Open(Type t) {
    Add(t);
    // An index rather than a pointer, because later nodes may make the vector reallocate.
    open_.push_back(doc_.nodes.size() - 1);
    return *this;
  }

  Document doc_;
  std::vector<size_t> open_;
  bool key_next_ = false;
};

std::string Indented(const Document& doc, int base_depth = 0) {
  std::string out;
  Result<void> r = AppendIndented(out, doc, base_depth);
  EXPECT_TRUE(r) << r.error().text;
  return out;
}

// `levels` arrays nested in each other, the innermost one holding `inner` (or nothing).
Document Nested(int levels, Type inner_bracket = Type::kArray) {
  // Opens levels - 1 arrays and then one empty container of the given type, so 3 levels with
  // kObject give [[{}]]. `levels` must be at least 1, since the innermost container is opened
  // regardless and the closing loop runs `levels` times.
  Builder b;
  for (int i = 1; i < levels; ++i) b.Array();
  if (inner_bracket == Type::kObject) {
    b.Object();
  } else {
    b.Array();
  }
  for (int i = 0; i < levels; ++i) b.End();
  return b.Done();
}

// The keys are already in order, so this takes the path without sorting. Empty containers stay on
// their line, while a filled one closes at the indent of the line that opened it.
TEST(AppendIndentedTest, Layout) {
  Document doc = Builder()
                     .Object()
                     .Key("a")
                     .Num(1)
                     .Key("b")
                     .Array()
                     .Str("x")
                     .Bool(true)
                     .Bool(false)
                     .Null()
                     .Array()
                     .End()
                     .End()
                     .Key("c")
                     .Object()
                     .End()
                     .Key("d")
                     .Object()
                     .Key("e")
                     .Array()
                     .Object()
                     .Key("f")
                     .Num(-2.5)
                     .End()
                     .End()
                     .End()
                     .End()
                     .Done();
  EXPECT_EQ(Indented(doc),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    \"x\",\n"
            "    true,\n"
            "    false,\n"
            "    null,\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": {\n"
            "    \"e\": [\n"
            "      {\n"
            "        \"f\": -2.5\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

// A base depth shows only after a line break, and none of these values writes one, so depth 3 must
// leave them unchanged. The string case mixes a character escaped for HTML, a line separator, an
// invalid byte that becomes U+FFFD, and a slash that stays as it is.
TEST(AppendIndentedTest, ScalarsAndEmptyContainersInPlace) {
  struct Case {
    const char* name;
    Document doc;
    const char* want;
  } cases[] = {
      {"null", Builder().Null().Done(), "null"},
      {"number", Builder().Num(1e21).Done(), "1e+21"},
      {"string", Builder().Str("a<\xe2\x80\xa8\xff/").Done(), R"("a\u003c\u2028\ufffd/")"},
      {"empty object", Builder().Object().End().Done(), "{}"},
      {"empty array", Builder().Array().End().Done(), "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Indented(c.doc, 3), c.want);
  }
}

TEST(AppendIndentedTest, BaseDepthIndentsNestedLines) {
  Document doc = Builder().Array().Num(1).Object().Key("k").Num(2).End().End().Done();
  // These four spaces stand for the caller's own indent: the writer appends and does not indent
  // its first line. At base depth 2 the elements get 2 * (2 + 1) = 6 spaces and the closing
  // bracket gets 4.
  std::string out = "    ";
  ASSERT_TRUE(AppendIndented(out, doc, 2));
  EXPECT_EQ(out,
            "    [\n"
            "      1,\n"
            "      {\n"
            "        \"k\": 2\n"
            "      }\n"
            "    ]");
}

// Keys compare by raw bytes before escaping: "<" goes between ";" and "=", though its escaped form
// starts with a backslash and would sort after both. The long keys share their first eight bytes,
// and "a" and "a\0" share a zero-padded prefix, so those pairs are decided by the full comparison.
TEST(AppendIndentedTest, KeysSortedByBytesAtEveryDepth) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // in document order, each with its position as value
    std::vector<std::string> want;  // the written order of the keys
  } cases[] = {
      {"reversed", {"tag", "settings", "protocol"}, {"protocol", "settings", "tag"}},
      {"upper case first", {"b", "B", "a", "A"}, {"A", "B", "a", "b"}},
      {"prefix first", {"ab", "b", "a", ""}, {"", "a", "ab", "b"}},
      {"non-ASCII after ASCII", {"\xc3\xa9", "z", "\x7f"}, {"z", "\x7f", "\xc3\xa9"}},
      {"before escaping", {"=", "<", ";"}, {";", "<", "="}},
      {"each length, one byte different",
       {"baaaa", "aaaa", "aaa", "aabaa", "aaaaab", "aab", "aaaab", "aba", "aaaaa", "abaaa", "aaaba",
        "aaaaaa"},
       {"aaa", "aaaa", "aaaaa", "aaaaaa", "aaaaab", "aaaab", "aaaba", "aab", "aabaa", "aba",
        "abaaa", "baaaa"}},
      {"long common prefix",
       {"abcdefgh1", "abcdefgh0", "abcdefgh", "abcdefg"},
       {"abcdefg", "abcdefgh", "abcdefgh0", "abcdefgh1"}},
      {"NUL byte",
       {std::string("a\0", 2), "a", std::string("\0", 1)},
       {std::string("\0", 1), "a", std::string("a\0", 2)}},
      {"already sorted", {"a", "b", "c"}, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The object, and the same object one level further down.
    Builder b;
    // Builds [{...}, [{...}]]. The members land at level 2 (4 spaces) in the first object and at
    // level 3 (6 spaces) in the second.
    b.Array().Object();
    for (size_t i = 0; i < c.keys.size(); ++i) b.Key(c.keys[i]).Num(static_cast<double>(i));
    b.End().Array().Object();
    for (size_t i = 0; i < c.keys.size(); ++i) b.Key(c.keys[i]).Num(static_cast<double>(i));
    b.End().End().End();
    Document doc = b.Done();

    std::string members;
    std::string nested_members;
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Finds the key's document position, which is also its value, so a key written with another
      // member's value fails. The loop has no bound: each wanted key must occur in `keys`, and
      // only once.
      size_t pos = 0;
      while (c.keys[pos] != c.want[i]) ++pos;
      std::string key;
      AppendString(key, c.want[i]);
      std::string sep = i == 0 ? "" : ",";
      members += sep + "\n    " + key + ": " + std::to_string(pos);
      nested_members += sep + "\n      " + key + ": " + std::to_string(pos);
    }
    std::string want =
        "[\n  {" + members + "\n  },\n  [\n    {" + nested_members + "\n    }\n  ]\n]";
    EXPECT_EQ(Indented(doc), want);
  }
}

// Dropping the earlier "a" must also drop its whole object, and the kept "a" has a value of
// another type.
TEST(AppendIndentedTest, RepeatedKeyLastWins) {
  Document doc = Builder()
                     .Object()
                     .Key("b")
                     .Num(1)
                     .Key("a")
                     .Object()
                     .Key("x")
                     .Num(1)
                     .End()
                     .Key("b")
                     .Num(2)
                     .Key("a")
                     .Array()
                     .Num(3)
                     .End()
                     .Key("b")
                     .Num(3)
                     .Key("c")
                     .Num(4)
                     .End()
                     .Done();
  EXPECT_EQ(Indented(doc), "{\n  \"a\": [\n    3\n  ],\n  \"b\": 3,\n  \"c\": 4\n}");
  // Two equal keys side by side are not out of order, yet they must not pass for already sorted,
  // or both would be written.
  Document dup = Builder().Object().Key("a").Num(1).Key("a").Num(2).End().Done();
  EXPECT_EQ(Indented(dup), "{\n  \"a\": 2\n}");
}

// The limit applies to the base depth plus the document's own levels: 9998 + 2 = 10000 is written,
// 9999 + 2 is refused. The bracket in the error is that of the first container too deep, here the
// innermost.
TEST(AppendIndentedTest, DepthLimit) {
  struct Case {
    int levels;
    int base_depth;
    Type innermost;
    const char* error;  // nullptr: written
  } cases[] = {
      {10000, 0, Type::kArray, nullptr},
      {10001, 0, Type::kArray, "invalid character '[' exceeded max depth"},
      {10001, 0, Type::kObject, "invalid character '{' exceeded max depth"},
      {9998, 2, Type::kObject, nullptr},
      {9999, 2, Type::kArray, "invalid character '[' exceeded max depth"},
      {9999, 2, Type::kObject, "invalid character '{' exceeded max depth"},
      {10000, 2, Type::kArray, "invalid character '[' exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.levels << " levels at base depth " << c.base_depth);
    Document doc = Nested(c.levels, c.innermost);
    std::string out = "prefix";
    Result<void> r = AppendIndented(out, doc, c.base_depth);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
      // Depth is checked while measuring, before the output string is touched, so a failure leaves
      // the caller's text as it was.
      EXPECT_EQ(out, "prefix");
    } else {
      ASSERT_TRUE(r) << r.error().text;
      // The innermost container sits on the line with the deepest indent.
      const size_t indent = 2 * static_cast<size_t>(c.base_depth + c.levels - 1);
      // The leading line feed makes the indent exact, not just a minimum. For 9998 levels at base
      // depth 2 it is 2 * 9999 = 19998 spaces.
      std::string innermost_line(1, '\n');
      innermost_line.append(indent, ' ').append(c.innermost == Type::kArray ? "[]" : "{}");
      EXPECT_NE(out.find(innermost_line), std::string::npos);
      // The outermost container is an array in each written case, even when the innermost is an
      // object.
      EXPECT_EQ(out.back(), ']');
    }
  }
}

TEST(AppendIndentedTest, EscapesBeyondTheMeasuredSize) {
  // The writer sizes its output for strings without escapes; these need six times as much.
  Builder b;
  // Measuring gives 3 bytes for the object and 211 per member, 4223 in all, plus 256 of trailing
  // room. The escaped text takes 24222 bytes, so the output has to grow while it is being written.
  b.Object();
  for (int i = 0; i < 20; ++i)
    b.Key(std::string(1, static_cast<char>('a' + i))).Str(std::string(200, '&'));
  b.End();
  std::string out = Indented(b.Done());
  // Per member: comma, line feed, indent, key, ": ", the escaped string; no comma on the first.
  EXPECT_EQ(out.size(), 1 + 20 * (1 + 1 + 2 + 3 + 2 + 2 + 200 * 6) - 1 + 2);
  // Seventeen bytes end just after the second escape's backslash, showing that one complete escape
  // is followed by another.
  EXPECT_EQ(out.substr(0, 17), "{\n  \"a\": \"\\u0026\\");
}

}  // namespace
}  // namespace json
