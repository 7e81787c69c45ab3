/*
 * Supplies the inputs that the JSON reader tests share: fixed tables that pair a text or file name
 * with its expected result, and functions that make nested, randomly damaged or on-disk texts. The
 * tables are function-local statics, built on the first call and handed out by const reference, so
 * callers share one copy and need no particular initialization order. The damaged texts come from
 * a fixed random seed, so a failing run can be repeated. A helper runs a callback on a thread with
 * little stack, where code that recursed once per nesting level would be likely to overflow.
 */
#include "internal/json/reader_inputs_test.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

namespace json::inputs {

using namespace std::string_literals;

const std::vector<SyntaxCase>& SyntaxCases() {
  // Each error follows from where the scanner stops, not from what the text seems to mean. For
  // "01" the number ends after the 0, so the 1 is reported as following a complete top-level
  // value. Texts that contain a NUL need the `s` suffix: "{}\0"s has three bytes, while a plain
  // literal converted to std::string would end before the NUL.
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

// For two levels, '[' gives [[null]] and any other `open` gives {"a":{"a":null}}; zero levels give
// just null. `levels` must not be negative, because the cast to size_t below would turn it into a
// huge count.
std::string Nested(char open, int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open == '[' ? "[" : "{\"a\":";
  s += "null";
  // A level opens with one byte or five but closes with one, so the number of closers equals
  // `levels` for both kinds.
  s.append(static_cast<size_t>(levels), open == '[' ? ']' : '}');
  return s;
}

// The ASSERT macros return from this function only, so when the thread can't be set up `fn` does
// not run and the caller carries on. A caller should therefore check that `fn` left its results.
void RunOnSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The size has to be in the attributes before pthread_create reads them; it can't be changed for
  // a running thread.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // the callback travels through `arg` instead.
  auto start = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, start, &fn), 0);
  // The thread uses `fn` through a pointer into this frame, so the function must not return before
  // the thread ends. The join also makes what the callback wrote visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Three seeds with 3000 rounds each give the 9000 texts. When `check` returns false, the count
// returned includes the text that failed.
size_t ForEachDamagedInput(const std::function<bool(std::string_view text)>& check) {
  // The seeds are valid JSON, so the edits start from texts that reach deep into the grammar. The
  // 1e400 has correct syntax but exceeds the largest double, which brings in value errors as well
  // as syntax errors.
  const std::string seeds[] = {
      R"({"id":"1","cmd":"TEST","config":{"a":[1,2.5e3,-0]},"port":8080,"data":{"k":"v\u00e9"}})",
      R"([{"a":"\ud83d\ude00","b":[true,false,null]},"x\n\\y",-12.5E-3,{}])",
      "{\"s\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\",\"t\":[[[[[]]]]],\"u\":1e400}",
  };
  const char kBytes[] = "{}[]\",:\\u0123456789.eE+-tfnrlsa \t\n\r\x01\x7f\x80\xbf\xc3\xed\xf0\xff";
  // The standard fixes the output sequence of mt19937, and plain remainders are used instead of
  // the library's distributions, whose results may differ between implementations. Adding or
  // reordering a draw changes every text after it.
  std::mt19937 rng(12345);
  size_t runs = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      int edits = 1 + static_cast<int>(rng() % 3);
      // An erase or a cut can empty the text; stopping then avoids a remainder by zero below, so
      // fewer edits may be applied than were drawn.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        // `at` is always the index of an existing byte, so an insertion lands before some byte and
        // never at the very end.
        size_t at = rng() % text.size();
        // The - 1 leaves out the NUL that ends the literal.
        char byte = kBytes[rng() % (sizeof kBytes - 1)];
        switch (rng() % 4) {
          case 0:
            text[at] = byte;
            break;
          case 1:
            text.insert(at, 1, byte);
            break;
          case 2:
            text.erase(at, 1);
            break;
          case 3:
            // Keeps the bytes before `at`; with `at` 0 nothing is left, and the empty text is
            // still checked.
            text.resize(at);
            break;
        }
      }
      // A std::string stores a NUL after its last byte and may have spare capacity, so reading
      // past the end there could go unnoticed. The separate block has neither.
      std::unique_ptr<char[]> copy(new char[text.size()]);
      std::memcpy(copy.get(), text.data(), text.size());
      ++runs;
      // The view points into `copy`, which is freed at the end of the round, so `check` must not
      // keep it.
      if (!check(std::string_view(copy.get(), text.size()))) return runs;
    }
  }
  return runs;
}

// No matching file gives an empty vector, not an error, so a caller that loops over the result
// should also check its size. A missing directory makes the iterator throw.
std::vector<SuiteFile> SuiteFiles(const std::string& prefix) {
  std::vector<SuiteFile> files;
  std::filesystem::path dir =
      std::filesystem::path(WEXO_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";
  for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    if (name.rfind(prefix, 0) != 0) continue;
    // Binary mode keeps the bytes as they are on disk, without newline translation, which matters
    // for files that are deliberately not valid UTF-8.
    std::ifstream in(e.path(), std::ios::binary);
    files.push_back({name, std::string(std::istreambuf_iterator<char>(in), {})});
  }
  // The order of a directory iterator is unspecified; sorting gives the same order on every
  // machine.
  std::sort(files.begin(), files.end(),
            [](const SuiteFile& a, const SuiteFile& b) { return a.name < b.name; });
  return files;
}

// The implementation-defined cases, decided by our rules: a number above the largest double is a
// type error (an underflow is 0), invalid UTF-8 and lone surrogates are accepted as U+FFFD, 500
// levels are within the limit, and UTF-16 text or a byte order mark is a syntax error.
const std::map<std::string, Outcome>& IFileOutcomes() {
  // The keys are exact file names. UTF-16 text is a syntax error because the zero byte in each
  // ASCII character's code unit is neither whitespace nor the start of a value, and the first byte
  // of a UTF-8 byte order mark can't start a value either.
  static const std::map<std::string, Outcome> outcomes = {
      {"i_number_double_huge_neg_exp.json", Outcome::kAccepted},
      {"i_number_huge_exp.json", Outcome::kTypeError},
      {"i_number_neg_int_huge_exp.json", Outcome::kTypeError},
      {"i_number_pos_double_huge_exp.json", Outcome::kTypeError},
      {"i_number_real_neg_overflow.json", Outcome::kTypeError},
      {"i_number_real_pos_overflow.json", Outcome::kTypeError},
      {"i_number_real_underflow.json", Outcome::kAccepted},
      {"i_number_too_big_neg_int.json", Outcome::kAccepted},
      {"i_number_too_big_pos_int.json", Outcome::kAccepted},
      {"i_number_very_big_negative_int.json", Outcome::kAccepted},
      {"i_object_key_lone_2nd_surrogate.json", Outcome::kAccepted},
      {"i_string_1st_surrogate_but_2nd_missing.json", Outcome::kAccepted},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", Outcome::kAccepted},
      {"i_string_UTF-16LE_with_BOM.json", Outcome::kSyntaxError},
      {"i_string_UTF-8_invalid_sequence.json", Outcome::kAccepted},
      {"i_string_UTF8_surrogate_U+D800.json", Outcome::kAccepted},
      {"i_string_incomplete_surrogate_and_escape_valid.json", Outcome::kAccepted},
      {"i_string_incomplete_surrogate_pair.json", Outcome::kAccepted},
      {"i_string_incomplete_surrogates_escape_valid.json", Outcome::kAccepted},
      {"i_string_invalid_lonely_surrogate.json", Outcome::kAccepted},
      {"i_string_invalid_surrogate.json", Outcome::kAccepted},
      {"i_string_invalid_utf-8.json", Outcome::kAccepted},
      {"i_string_inverted_surrogates_U+1D11E.json", Outcome::kAccepted},
      {"i_string_iso_latin_1.json", Outcome::kAccepted},
      {"i_string_lone_second_surrogate.json", Outcome::kAccepted},
      {"i_string_lone_utf8_continuation_byte.json", Outcome::kAccepted},
      {"i_string_not_in_unicode_range.json", Outcome::kAccepted},
      {"i_string_overlong_sequence_2_bytes.json", Outcome::kAccepted},
      {"i_string_overlong_sequence_6_bytes.json", Outcome::kAccepted},
      {"i_string_overlong_sequence_6_bytes_null.json", Outcome::kAccepted},
      {"i_string_truncated-utf-8.json", Outcome::kAccepted},
      {"i_string_utf16BE_no_BOM.json", Outcome::kSyntaxError},
      {"i_string_utf16LE_no_BOM.json", Outcome::kSyntaxError},
      {"i_structure_500_nested_arrays.json", Outcome::kAccepted},
      {"i_structure_UTF-8_BOM_empty_object.json", Outcome::kSyntaxError},
  };
  return outcomes;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// Outcome grows. The empty string after it covers values outside the enum.
const char* NameOf(Outcome o) {
  switch (o) {
    case Outcome::kAccepted:
      return "accepted";
    case Outcome::kTypeError:
      return "type error";
    case Outcome::kSyntaxError:
      return "syntax error";
  }
  return "";
}

}  // namespace json::inputs
