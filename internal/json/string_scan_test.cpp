/*
 * Drives the string decoder in two ways: through Parse, with the same literal as a value and as an
 * object key, and by calling the three scan functions on pointer ranges. The direct calls also
 * check the status and the exact position where a scan stops. Tables pin down the decoded text,
 * while loops move a special byte or the cut point along the string, so that both the eight-byte
 * steps and the leftover bytes are reached.
 */
#include "internal/json/string_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "internal/json/reader.h"

namespace json {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// The decoded text of the JSON string `literal` (without its quotes) as a value and as a key.
std::string Decoded(const std::string& literal) {
  Result<Document> value = Parse("\"" + literal + "\"");
  // A failed parse comes back as text, so the comparison in Table fails with the reason shown.
  if (!value) return "error: " + value.error().text;
  Result<Document> key = Parse("{\"" + literal + "\":0}");
  if (!key) return "error: " + key.error().text;
  // The lone string is node 0 of its document; in the object the key is read from node 1.
  std::string v(value->Str(value->nodes[0]));
  std::string k(key->Str(key->nodes[1]));
  // One returned string stands for both parses, so a difference between them has to show here.
  if (v != k) return "value and key differ: " + v + " / " + k;
  return v;
}

TEST(StringDecodeTest, Table) {
  struct Case {
    std::string name, literal, want;
  } cases[] = {
      {"plain", "abc", "abc"},
      {"empty", "", ""},
      {"short escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {"u escapes", R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
      {"u escape of NUL", R"(a\u0000b)", std::string("a\0b", 3)},
      {"surrogate pair", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {"surrogate pair lower case", R"(\ud834\udd1e)", "\xF0\x9D\x84\x9E"},
      {"lone high surrogate", R"(\uD800)", kFFFD},
      {"lone high surrogate then text", R"(\ud800abc)", kFFFD + "abc"},
      {"lone low surrogate", R"(\uDFAA)", kFFFD},
      {"two high surrogates", R"(\uD800\uD800\n)", kFFFD + kFFFD + "\n"},
      {"inverted pair", R"(\uDd1e\uD834)", kFFFD + kFFFD},
      {"high surrogate then other escape", R"(\uD888\u1234)", kFFFD + "\xE1\x88\xB4"},
      {"low then pair", R"(\uDC00\uD800\uDC00)", kFFFD + "\xF0\x90\x80\x80"},
      {"valid UTF-8 kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"edges kept", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBD",
       "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBD"},
      {"byte 0xff", "\xFF", kFFFD},
      {"latin-1", "caf\xE9!", "caf" + kFFFD + "!"},
      {"stray continuation",
       "a\x80"
       "b",
       "a" + kFFFD + "b"},
      {"overlong 2 bytes", "\xC0\xAF", kFFFD + kFFFD},
      {"overlong 3 bytes", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
      {"overlong 4 bytes", "\xF0\x8F\xBF\xBF", kFFFD + kFFFD + kFFFD + kFFFD},
      {"surrogate code point", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"4 bytes cut after 3", "\xF0\x9F\x98", kFFFD + kFFFD + kFFFD},
      {"4 bytes cut after 3 then text", "\xF0\x9F\x98x", kFFFD + kFFFD + kFFFD + "x"},
      {"2 bytes cut", "\xC3", kFFFD},
      {"3 bytes with a bad third", "\xE0\xA0x", kFFFD + kFFFD + "x"},
      {"5 and 6 byte forms", "\xF8\x88\x80\x80\x80\xFC\x83",
       kFFFD + kFFFD + kFFFD + kFFFD + kFFFD + kFFFD + kFFFD},
      {"mixed", "\xE6\x97\xA5\xD1\x88\xFA", "\xE6\x97\xA5\xD1\x88" + kFFFD},
      {"escape after invalid", "\xFF\\n", kFFFD + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decoded(c.literal), c.want);
  }
}

// Exact decoding keeps every byte as written and refuses what U+FFFD would stand in for.
TEST(StringDecodeTest, ExactTable) {
  struct Case {
    std::string name, literal;
    std::string want;  // "lone surrogate at N": kLoneSurrogate at byte N
  } cases[] = {
      {"escapes", R"(a\"\\\/\b\f\n\r\t\u0041\u00e9)", "a\"\\/\b\f\n\r\tA\xC3\xA9"},
      {"surrogate pair", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {"valid UTF-8 kept", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"invalid UTF-8 kept", "caf\xE9 \xFF\xC0\xAF\xED\xA0\x80!",
       "caf\xE9 \xFF\xC0\xAF\xED\xA0\x80!"},
      {"invalid UTF-8 in a long run", std::string(20, 'a') + "\xFF" + std::string(20, 'b'),
       std::string(20, 'a') + "\xFF" + std::string(20, 'b')},
      {"lone high surrogate", R"(ab\uD800)", "lone surrogate at 2"},
      {"lone high surrogate then text", R"(\ud800abc)", "lone surrogate at 0"},
      {"lone low surrogate", R"(x\uDFAA)", "lone surrogate at 1"},
      {"high surrogate then other escape", R"(\uD888\u1234)", "lone surrogate at 0"},
      {"inverted pair", R"(\uDd1e\uD834)", "lone surrogate at 0"},
      {"pair then lone low", R"(\uD800\uDC00\uDC00)", "lone surrogate at 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A scan starts just after the opening quote, so only the closing one is added.
    std::string text = c.literal + "\"";
    // Text already in `out` must survive, since decoding appends to it.
    std::string out = "x";
    internal::StringScan s =
        internal::DecodeStringExact(text.data(), text.data() + text.size(), out);
    // A row that expects text fails here if a lone surrogate is reported. In the last row the
    // position is 12, past the two six-byte escapes of the pair.
    if (s.status == internal::StringStatus::kLoneSurrogate) {
      EXPECT_EQ("lone surrogate at " + std::to_string(s.at - text.data()), c.want);
    } else {
      EXPECT_EQ(s.status, internal::StringStatus::kOk);
      EXPECT_EQ(s.at, text.data() + text.size());
      EXPECT_EQ(out, "x" + c.want);
    }
  }
}

// The scan looks at eight bytes at a time: put the byte that needs attention at every offset of
// a word, with plain bytes before and after, in both the checking and the decoding scan.
TEST(StringDecodeTest, SpecialByteAtEveryOffset) {
  struct Special {
    std::string name, raw, decoded, exact;  // decoded empty: a syntax error at the byte
  } specials[] = {
      {"quote", "\"", "", ""},  // ends the string early: a different decode, checked below
      {"escape", "\\t", "\t", "\t"},
      {"control", "\x1F", "", ""},
      {"valid UTF-8", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"invalid UTF-8", "\xFF", kFFFD, "\xFF"},
      {"cut UTF-8", "\xE2\x82", kFFFD + kFFFD, "\xE2\x82"},
  };
  for (const Special& s : specials) {
    // Offsets count from the start of the string, where the first word is loaded: 0 to 19 cover
    // each place in the first two words and the first four of the third.
    for (size_t before = 0; before < 20; ++before) {
      SCOPED_TRACE(s.name + " after " + std::to_string(before));
      std::string head(before, 'a');
      std::string tail = "bcdefghijklmnopqrst";
      std::string text = head + s.raw + tail + "\"";
      const char* end = text.data() + text.size();
      std::string out, exact_out;
      internal::StringScan checked = internal::ScanString(text.data(), end);
      internal::StringScan decoded = internal::DecodeString(text.data(), end, out);
      internal::StringScan exact = internal::DecodeStringExact(text.data(), end, exact_out);
      EXPECT_EQ(exact.status, decoded.status);
      EXPECT_EQ(exact.at, decoded.at);
      // Tested before the empty `decoded`, which the quote row has as well. The scan stops one
      // past this quote and leaves the tail unread.
      if (s.name == "quote") {
        EXPECT_EQ(checked.status, internal::StringStatus::kOk);
        EXPECT_EQ(checked.at, text.data() + before + 1);
        EXPECT_EQ(decoded.at, checked.at);
        EXPECT_EQ(out, head);
      } else if (s.decoded.empty()) {
        EXPECT_EQ(checked.status, internal::StringStatus::kControl);
        EXPECT_EQ(checked.at, text.data() + before);
        EXPECT_EQ(decoded.status, internal::StringStatus::kControl);
        EXPECT_EQ(decoded.at, text.data() + before);
      } else {
        EXPECT_EQ(checked.status, internal::StringStatus::kOk);
        EXPECT_EQ(checked.at, end);
        EXPECT_EQ(decoded.status, internal::StringStatus::kOk);
        EXPECT_EQ(decoded.at, end);
        EXPECT_EQ(out, head + s.decoded + tail);
        EXPECT_EQ(exact_out, head + s.exact + tail);
      }
    }
  }
}

// A string cut anywhere ends the input; the scans read nothing past the end (each cut copy sits
// in a heap block of its own size, where the address sanitizer sees a read past it).
TEST(StringDecodeTest, CutAnywhere) {
  // The cuts fall among the 16 plain letters, inside the escape (17 to 21), inside the four-byte
  // sequence (23 to 25) and just before the closing quote (26). The full length is left out, since
  // with its quote the string would scan as kOk.
  std::string text = "abcdefghijklmnop\\u00e9\xF0\x9F\x98\x80\"";
  for (size_t len = 0; len < text.size(); ++len) {
    SCOPED_TRACE(len);
    std::unique_ptr<char[]> cut(new char[len]);
    std::memcpy(cut.get(), text.data(), len);
    const char* end = cut.get() + len;
    // Only the status is compared, so both decoders can append to the same string.
    std::string out;
    EXPECT_EQ(internal::ScanString(cut.get(), end).status, internal::StringStatus::kEnd);
    EXPECT_EQ(internal::DecodeString(cut.get(), end, out).status, internal::StringStatus::kEnd);
    EXPECT_EQ(internal::DecodeStringExact(cut.get(), end, out).status,
              internal::StringStatus::kEnd);
  }
}

}  // namespace
}  // namespace json
