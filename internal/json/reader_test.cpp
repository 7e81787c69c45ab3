#include "internal/json/reader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace json {
namespace {

using namespace std::string_literals;

std::string ErrorOf(const Result<void>& r) { return r ? "ok" : r.error().text; }
template <typename T>
std::string ErrorOf(const Result<T>& r) {
  return r ? "ok" : r.error().text;
}

struct SyntaxCase {
  std::string name;
  std::string text;
  std::string error;  // "ok" when accepted
};

const std::vector<SyntaxCase>& SyntaxCases() {
  static const std::vector<SyntaxCase> cases = {
      {"empty", "", "unexpected end of JSON input"},
      {"only whitespace", " \t\r\n", "unexpected end of JSON input"},
      {"open array", "[", "unexpected end of JSON input"},
      {"after comma", "[1,", "unexpected end of JSON input"},
      {"after key", R"({"a")", "unexpected end of JSON input"},
      {"after colon", R"({"a":)", "unexpected end of JSON input"},
      {"open string", R"("abc)", "unexpected end of JSON input"},
      {"cut literal", "tru", "unexpected end of JSON input"},
      {"cut minus", "-", "unexpected end of JSON input"},
      {"cut fraction", "1.", "unexpected end of JSON input"},
      {"cut exponent", "1e+", "unexpected end of JSON input"},
      {"cut escape", R"("\)", "unexpected end of JSON input"},
      {"cut hex escape", R"("\u12)", "unexpected end of JSON input"},
      {"letter", "x", "invalid character 'x' looking for beginning of value"},
      {"close bracket", "]", "invalid character ']' looking for beginning of value"},
      {"trailing comma in array", "[1,]", "invalid character ']' looking for beginning of value"},
      {"plus sign", "+1", "invalid character '+' looking for beginning of value"},
      {"leading point", ".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "NaN", "invalid character 'N' looking for beginning of value"},
      {"single quotes", "'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"backslash", "\\", R"(invalid character '\\' looking for beginning of value)"},
      {"form feed is no space", "\f1", R"(invalid character '\f' looking for beginning of value)"},
      {"UTF-8 BOM", "\xEF\xBB\xBF{}", R"(invalid character '\xef' looking for beginning of value)"},
      {"raw non-ASCII", "[\xC3\xA9]", R"(invalid character '\xc3' looking for beginning of value)"},
      {"two values", "1 2", "invalid character '2' after top-level value"},
      {"trailing garbage", "{} x", "invalid character 'x' after top-level value"},
      {"trailing NUL", "{}\0"s, R"(invalid character '\x00' after top-level value)"},
      {"trailing BOM", "{}\xEF\xBB\xBF", R"(invalid character '\xef' after top-level value)"},
      {"vertical tab after", "1\v", R"(invalid character '\v' after top-level value)"},
      {"leading zero", "01", "invalid character '1' after top-level value"},
      {"hex", "0x10", "invalid character 'x' after top-level value"},
      {"no colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"no comma in object", R"({"a":1 "b":2})",
       R"(invalid character '"' after object key:value pair)"},
      {"no comma in array", "[1 2]", "invalid character '2' after array element"},
      {"DEL in array", "[1\x7f]", R"(invalid character '\x7f' after array element)"},
      {"number key", "{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"trailing comma in object", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"raw newline", "\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"raw tab", "\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {"raw 0x01", "\"\x01\"", R"(invalid character '\x01' in string literal)"},
      {"raw NUL", "\"\0\""s, R"(invalid character '\x00' in string literal)"},
      {"unknown escape", R"("\x")", "invalid character 'x' in string escape code"},
      {"escaped single quote", R"("\'")", R"(invalid character '\'' in string escape code)"},
      {"bad hex", R"("\u12G4")", R"(invalid character 'G' in \u hexadecimal character escape)"},
      {"bad hex in pair", R"("\uD800\u12G4")",
       R"(invalid character 'G' in \u hexadecimal character escape)"},
      {"literal true", "tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"literal true case", "trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"literal false", "falze", "invalid character 'z' in literal false (expecting 's')"},
      {"literal null", "nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"minus letter", "-a", "invalid character 'a' in numeric literal"},
      {"point letter", "1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"exponent letter", "1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"exponent quote", "1E\"", R"(invalid character '"' in exponent of numeric literal)"},
      {"literal then letters", "truex", "invalid character 'x' after top-level value"},
      {"whitespace around", " \t\r\n{} \t\r\n", "ok"},
      {"spaces inside", R"({ "a" : [ 1 , 2 ] , "b" : { } })", "ok"},
      {"number then newline", "-0.5e+3\n", "ok"},
      {"string at the end", R"("a\"\\\/\b\f\n\r\t\u00e9")", "ok"},
      {"raw bytes above 0x7f", "\"\xFF\xC3\"", "ok"},
  };
  return cases;
}

// Validate, Parse and DecodeMessage share the syntax and its error texts.
TEST(ReaderSyntaxTest, ErrorTexts) {
  for (const SyntaxCase& c : SyntaxCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(Validate(c.text)), c.error);
    EXPECT_EQ(ErrorOf(Parse(c.text)), c.error);
    if (c.error != "ok") {
      EXPECT_EQ(ErrorOf(DecodeMessage(c.text)), c.error);
    }
  }
}

// The first syntax error comes before a value error that precedes it in the text.
TEST(ReaderSyntaxTest, SyntaxErrorBeforeValueError) {
  EXPECT_EQ(ErrorOf(Parse("[1e400, x]")), "invalid character 'x' looking for beginning of value");
  EXPECT_EQ(ErrorOf(Parse("[1e400, 2e400]")), "number 1e400 out of range of a double");
}

std::string Nested(char open, int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open == '[' ? "[" : "{\"a\":";
  s += "null";
  s.append(static_cast<size_t>(levels), open == '[' ? ']' : '}');
  return s;
}

// Runs `fn` on a thread with a 512 KiB stack.
void RunOnSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  auto start = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, start, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ReaderDepthTest, LimitOnSmallStack) {
  struct Outcome {
    char open;
    int levels;
    std::string validate, parse, decode;
    size_t nodes;
  };
  std::vector<Outcome> outcomes;
  RunOnSmallStack([&outcomes] {
    for (char open : {'[', '{'}) {
      for (int levels : {kMaxDepth, kMaxDepth + 1}) {
        std::string text = Nested(open, levels);
        // The body's own object is one level, so the data holds one less.
        std::string body = R"({"data":)" + Nested(open, levels - 1) + "}";
        Result<Document> doc = Parse(text);
        outcomes.push_back({open, levels, ErrorOf(Validate(text)), ErrorOf(doc),
                            ErrorOf(DecodeMessage(body)), doc ? doc->nodes.size() : 0});
      }
    }
  });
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
    EXPECT_EQ(o.decode, want);
    if (o.levels == kMaxDepth) {
      // One container node per level, a key node per object level, and the innermost null.
      size_t per_level = o.open == '[' ? 1 : 2;
      EXPECT_EQ(o.nodes, per_level * kMaxDepth + 1);
    }
  }
}

TEST(ReaderDepthTest, DepthErrorNamesTheBracket) {
  std::string text(static_cast<size_t>(kMaxDepth), '[');
  EXPECT_EQ(ErrorOf(Validate(text + "{")), "invalid character '{' exceeded max depth");
  EXPECT_EQ(ErrorOf(Validate(text + "1")), "unexpected end of JSON input");
  // The limit is on open levels, not on how many there are in all.
  std::string open(static_cast<size_t>(kMaxDepth - 1), '[');
  std::string close(static_cast<size_t>(kMaxDepth - 1), ']');
  EXPECT_EQ(ErrorOf(Validate(open + "[],[],{}" + close)), "ok");
  EXPECT_EQ(ErrorOf(Validate(open + "[],[[]]" + close)),
            "invalid character '[' exceeded max depth");
}

// Checks node `i` and returns the index after it.
size_t ExpectNode(const Document& doc, size_t i, Type type, uint32_t len, size_t next) {
  EXPECT_LT(i, doc.nodes.size());
  if (i >= doc.nodes.size()) return i + 1;
  EXPECT_EQ(doc.nodes[i].type, type) << "node " << i;
  EXPECT_EQ(doc.nodes[i].len, len) << "node " << i;
  EXPECT_EQ(doc.Next(i), next) << "node " << i;
  return i + 1;
}

TEST(ParseTest, NodesInDocumentOrder) {
  Result<Document> doc = Parse(R"( {"a": [1, {"b": null}, []], "c": {}, "a": true, "d": "x"} )");
  ASSERT_TRUE(doc) << doc.error().text;
  ASSERT_EQ(doc->nodes.size(), 14u);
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
    ASSERT_EQ(doc->nodes.size(), 1u);
    ExpectNode(*doc, 0, c.type, 0, 1);
  }
}

}  // namespace
}  // namespace json
