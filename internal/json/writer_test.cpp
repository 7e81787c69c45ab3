#include "internal/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace json {
namespace {

TEST(AppendStringTest, Escapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "socks proxy 1", R"("socks proxy 1")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"html", "a<b&c>d", R"("a\u003cb\u0026c\u003ed")"},
      {"solidus and DEL kept", "a/b\x7f", "\"a/b\x7f\""},
      {"two-byte", "\xc3\xa9", "\"\xc3\xa9\""},
      {"three-byte", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"four-byte", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"neighbour of the separators", "\xe2\x80\xaa", "\"\xe2\x80\xaa\""},
      {"stray continuation",
       "a\x80"
       "b",
       R"("a\ufffdb")"},
      {"overlong two-byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lead byte F5", "\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"cut short at the end", "a\xe2\x80", R"("a\ufffd\ufffd")"},
      {"cut short before ASCII",
       "\xe2\x80"
       "a",
       R"("\ufffd\ufffda")"},
      {"cut short before a lead byte", "\xf0\x9f\xc3\xa9", "\"\\ufffd\\ufffd\xc3\xa9\""},
      {"FF", "\xff", R"("\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "x";
    AppendString(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(AppendStringTest, EveryAsciiByteAtEveryPlace) {
  // Plain text is copied in words, overlapping at the end: each byte must be caught wherever it
  // sits, in strings of every length class.
  auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\b':
        return "\\b";
      case '\f':
        return "\\f";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      case '<':
        return "\\u003c";
      case '>':
        return "\\u003e";
      case '&':
        return "\\u0026";
    }
    if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      return buf;
    }
    return std::string(1, static_cast<char>(c));
  };
  for (size_t len : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 21}) {
    for (size_t pos = 0; pos < len; ++pos) {
      for (int c = 0; c < 0x80; ++c) {
        std::string in(len, 'x');
        in[pos] = static_cast<char>(c);
        std::string out;
        AppendString(out, in);
        std::string want(1, '"');
        want.append(pos, 'x')
            .append(escaped(static_cast<unsigned char>(c)))
            .append(len - 1 - pos, 'x');
        ASSERT_EQ(out, want + '"') << "byte " << c << " at " << pos << " of " << len;
      }
    }
  }
}

TEST(AppendStringTest, LongStringsOfEscapes) {
  // Every byte grows to six: the output outgrows the room made for the plain case many times.
  std::string in(5000, '<');
  in += std::string(3000, '\x80');
  std::string want = "\"";
  for (int i = 0; i < 5000; ++i) want += "\\u003c";
  for (int i = 0; i < 3000; ++i) want += "\\ufffd";
  want += '"';
  std::string out;
  AppendString(out, in);
  EXPECT_EQ(out, want);
}

TEST(AppendStringMinimalTest, EscapesOnlyWhatJsonRequires) {
  for (int c = 0; c < 256; ++c) {
    std::string want;
    switch (c) {
      case '"':
        want = R"(\")";
        break;
      case '\\':
        want = R"(\\)";
        break;
      case '\b':
        want = R"(\b)";
        break;
      case '\f':
        want = R"(\f)";
        break;
      case '\n':
        want = R"(\n)";
        break;
      case '\r':
        want = R"(\r)";
        break;
      case '\t':
        want = R"(\t)";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          want = buf;
        } else {
          want = std::string(1, static_cast<char>(c));  // < > & DEL and bytes from 0x80 as well
        }
    }
    std::string out = "x";
    AppendStringMinimal(out, "a" + std::string(1, static_cast<char>(c)) + "b");
    EXPECT_EQ(out, "x\"a" + want + "b\"") << "byte " << c;
  }
}

TEST(AppendStringMinimalTest, Texts) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"UTF-8 and separators kept", "caf\xc3\xa9 \xe2\x80\xa8", "\"caf\xc3\xa9 \xe2\x80\xa8\""},
      {"escapes at both ends", "\n<a>\"", R"("\n<a>\"")"},
      {"only escapes", std::string(3000, '\x01'),
       [] {
         std::string s = "\"";
         for (int i = 0; i < 3000; ++i) s += "\\u0001";
         return s + "\"";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendStringMinimal(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendNumberTest, ShortestEcmaScriptForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {100, "100"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {-9007199254740994.0, "-9007199254740994"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e20, "100000000000000000000"},
      {1.5e20, "150000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e21, "1.2345e+21"},
      {1e300, "1e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.23e-18, "1.23e-18"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out = "x";
    AppendNumber(out, c.in);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

TEST(AppendCompactTest, RemovesWhitespaceAndEscapesHtml) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"object", R"({"a": 1})", R"({"a":1})"},
      {"every kind of whitespace", " \t\r\n[ 1 ,\n\t2 , {} ,[ ] ,\"x\" ] \n", R"([1,2,{},[],"x"])"},
      {"whitespace inside strings kept", R"({"a b": " c "})", R"({"a b":" c "})"},
      {"html", R"(["<", ">", "&"])", R"(["\u003c","\u003e","\u0026"])"},
      {"separators", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"other E2 sequences kept", "\"\xe2\x82\xac\"", "\"\xe2\x82\xac\""},
      {"escapes kept as sent", R"(["\u003c", "\/", "\"<", "\\", "\\<"])",
       R"(["\u003c","\/","\"\u003c","\\","\\\u003c"])"},
      {"invalid UTF-8 kept", "\"\xff\x80\"", "\"\xff\x80\""},
      {"scalars", " null ", "null"},
      {"number", "-1.5e+10", "-1.5e+10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "x";
    Result<void> r = AppendCompact(out, c.in);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(AppendCompactTest, RejectsAnythingButOneValue) {
  for (const char* in : {"", " ", "{", R"({"a":1)", "1 2", "[1,]", "nul", "{} x"}) {
    SCOPED_TRACE(in);
    std::string out = "x";
    Result<void> r = AppendCompact(out, in);
    EXPECT_FALSE(r);
    EXPECT_EQ(out, "x");
  }
}

}  // namespace
}  // namespace json
