/*
 * Checks Validate and Parse against shared texts: their error messages, the nesting limit, and the
 * node layout of a parsed document. ErrorOf reduces either result to a string, "ok" for success,
 * so the same expectation serves both functions. Nodes lie in one flat vector in document order,
 * and ExpectNode returns the following index, so chained calls walk a whole document. The depth
 * tests are written in terms of kMaxDepth and follow a change to it.
 */
#include "internal/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "internal/json/reader_inputs_test.h"

namespace json {
namespace {

using inputs::Nested;
using inputs::RunOnSmallStack;
using inputs::SyntaxCase;
using inputs::SyntaxCases;

std::string ErrorOf(const Result<void>& r) { return r ? "ok" : r.error().text; }
// Result<void> matches both overloads, and the non-template one above is then preferred; this one
// serves results that carry a value.
template <typename T>
std::string ErrorOf(const Result<T>& r) {
  return r ? "ok" : r.error().text;
}

// Validate and Parse share the syntax and its error texts.
TEST(ReaderSyntaxTest, ErrorTexts) {
  for (const SyntaxCase& c : SyntaxCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(Validate(c.text)), c.error);
    EXPECT_EQ(ErrorOf(Parse(c.text)), c.error);
  }
}

// The first syntax error comes before a value error that precedes it in the text.
TEST(ReaderSyntaxTest, SyntaxErrorBeforeValueError) {
  // The out-of-range 1e400 is met first, yet the later syntax error is reported. The next line has
  // two value errors and no syntax error, and there the first one is reported.
  EXPECT_EQ(ErrorOf(Parse("[1e400, x]")), "invalid character 'x' looking for beginning of value");
  EXPECT_EQ(ErrorOf(Parse("[1e400, 2e400]")), "number 1e400 out of range of a double");
}

TEST(ReaderDepthTest, LimitOnSmallStack) {
  struct Outcome {
    char open;
    int levels;
    std::string validate, parse;
    size_t nodes;
  };
  std::vector<Outcome> outcomes;
  // The thread only records strings and counts; the expectations run after it has ended. Parsing
  // and destroying the document both happen on the small stack, so neither may recurse per level.
  RunOnSmallStack([&outcomes] {
    for (char open : {'[', '{'}) {
      for (int levels : {kMaxDepth, kMaxDepth + 1}) {
        std::string text = Nested(open, levels);
        Result<Document> doc = Parse(text);
        outcomes.push_back(
            {open, levels, ErrorOf(Validate(text)), ErrorOf(doc), doc ? doc->nodes.size() : 0});
      }
    }
  });
  // Two brackets times two depths make four; this also fails when the thread never ran.
  ASSERT_EQ(outcomes.size(), 4u);
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(testing::Message() << o.open << " " << o.levels);
    std::string want = "ok";
    if (o.levels > kMaxDepth) {
      want = o.open == '[' ? "invalid character '[' exceeded max depth"
                           : "invalid character '{' exceeded max depth";
    }
    EXPECT_EQ(o.validate, want);
    EXPECT_EQ(o.parse, want);
    if (o.levels == kMaxDepth) {
      // One container node per level, a key node per object level, and the innermost null.
      size_t per_level = o.open == '[' ? 1 : 2;
      EXPECT_EQ(o.nodes, per_level * kMaxDepth + 1);
    }
  }
}

TEST(ReaderDepthTest, DepthErrorNamesTheBracket) {
  // All kMaxDepth levels are already open. One more bracket is refused as soon as it is read,
  // while a scalar is still allowed, so "1" gets as far as the missing closers.
  std::string text(static_cast<size_t>(kMaxDepth), '[');
  EXPECT_EQ(ErrorOf(Validate(text + "{")), "invalid character '{' exceeded max depth");
  EXPECT_EQ(ErrorOf(Validate(text + "1")), "unexpected end of JSON input");
  // The limit is on open levels, not on how many there are in all.
  std::string open(static_cast<size_t>(kMaxDepth - 1), '[');
  // With one level to spare, each sibling reaches the limit and gives it back on closing, but the
  // inner bracket of [[]] goes one beyond it.
  std::string close(static_cast<size_t>(kMaxDepth - 1), ']');
  EXPECT_EQ(ErrorOf(Validate(open + "[],[],{}" + close)), "ok");
  EXPECT_EQ(ErrorOf(Validate(open + "[],[[]]" + close)),
            "invalid character '[' exceeded max depth");
}

// Checks node `i` and returns the index after it.
size_t ExpectNode(const Document& doc, size_t i, Type type, uint32_t len, size_t next) {
  EXPECT_LT(i, doc.nodes.size());
  // EXPECT_LT does not stop the test, so this return prevents a read past the vector while the
  // chained calls continue.
  if (i >= doc.nodes.size()) return i + 1;
  EXPECT_EQ(doc.nodes[i].type, type) << "node " << i;
  EXPECT_EQ(doc.nodes[i].len, len) << "node " << i;
  // Next gives the index after the whole subtree, unlike the return value here, which steps into a
  // container's first child.
  EXPECT_EQ(doc.Next(i), next) << "node " << i;
  return i + 1;
}

TEST(ParseTest, NodesInDocumentOrder) {
  Result<Document> doc = Parse(R"( {"a": [1, {"b": null}, []], "c": {}, "a": true, "d": "x"} )");
  ASSERT_TRUE(doc) << doc.error().text;
  ASSERT_EQ(doc->nodes.size(), 14u);
  // An object's `len` counts members, so the repeated "a" makes it 4. The array at node 2 holds
  // the number at 3, the object at 4 with its key and null at 5 and 6, and the empty array at 7,
  // so its subtree ends at 8.
  size_t i = ExpectNode(*doc, 0, Type::kObject, 4, 14);
  i = ExpectNode(*doc, i, Type::kString, 1, i + 1);  // "a"
  i = ExpectNode(*doc, i, Type::kArray, 3, 8);
  i = ExpectNode(*doc, i, Type::kNumber, 0, i + 1);
  i = ExpectNode(*doc, i, Type::kObject, 1, 7);
  i = ExpectNode(*doc, i, Type::kString, 1, i + 1);  // "b"
  i = ExpectNode(*doc, i, Type::kNull, 0, i + 1);
  i = ExpectNode(*doc, i, Type::kArray, 0, 8);
  i = ExpectNode(*doc, i, Type::kString, 1, i + 1);  // "c"
  i = ExpectNode(*doc, i, Type::kObject, 0, 10);
  i = ExpectNode(*doc, i, Type::kString, 1, i + 1);  // the second "a" is kept
  i = ExpectNode(*doc, i, Type::kTrue, 0, i + 1);
  i = ExpectNode(*doc, i, Type::kString, 1, i + 1);  // "d"
  ExpectNode(*doc, i, Type::kString, 1, i + 1);
  EXPECT_EQ(doc->nodes[3].number, 1.0);
  std::vector<std::string> strings;
  for (const Node& n : doc->nodes) {
    if (n.type == Type::kString) strings.emplace_back(doc->Str(n));
  }
  EXPECT_EQ(strings, (std::vector<std::string>{"a", "b", "c", "a", "d", "x"}));
}

TEST(ParseTest, TopLevelScalars) {
  struct Case {
    std::string text;
    Type type;
  } cases[] = {{"null", Type::kNull}, {"true", Type::kTrue},    {"false", Type::kFalse},
               {"7", Type::kNumber},  {R"("")", Type::kString}, {"[]", Type::kArray},
               {"{}", Type::kObject}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Document> doc = Parse(c.text);
    ASSERT_TRUE(doc) << doc.error().text;
    // Empty containers belong with the scalars here: they too take a single node, with no separate
    // node for the closing bracket.
    ASSERT_EQ(doc->nodes.size(), 1u);
    ExpectNode(*doc, 0, c.type, 0, 1);
  }
}

}  // namespace
}  // namespace json
