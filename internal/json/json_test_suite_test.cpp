// The parsing cases of JSONTestSuite (tests/data/JSONTestSuite, with its licence and source).
// Each file is sent as the data of a PING body and, for y_ and n_ files, also parsed on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "internal/json/reader.h"

namespace json {
namespace {

namespace fs = std::filesystem;

struct SuiteFile {
  std::string name;
  std::string bytes;
};

// The files whose names start with `prefix`, sorted by name.
std::vector<SuiteFile> SuiteFiles(const std::string& prefix) {
  std::vector<SuiteFile> files;
  fs::path dir = fs::path(WEXO_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files.push_back({name, std::string(std::istreambuf_iterator<char>(in), {})});
  }
  std::sort(files.begin(), files.end(),
            [](const SuiteFile& a, const SuiteFile& b) { return a.name < b.name; });
  return files;
}

Result<messaging::Message> DecodeAsData(const std::string& bytes) {
  return DecodeMessage(R"({"cmd":"PING","data":)" + bytes + "}");
}

TEST(JsonTestSuiteTest, AcceptsEveryYFile) {
  std::vector<SuiteFile> files = SuiteFiles("y_");
  EXPECT_EQ(files.size(), 95u);
  for (const SuiteFile& f : files) {
    SCOPED_TRACE(f.name);
    Result<messaging::Message> msg = DecodeAsData(f.bytes);
    ASSERT_TRUE(msg) << msg.error().text;
    EXPECT_EQ(msg->Cmd, "PING");
    // The data is the file's value as sent, without the whitespace around it.
    size_t b = f.bytes.find_first_not_of(" \t\r\n");
    size_t e = f.bytes.find_last_not_of(" \t\r\n") + 1;
    std::string value = f.bytes.substr(b, e - b);
    if (value == "null") {
      EXPECT_EQ(msg->Data.index(), 0u);
    } else {
      EXPECT_TRUE(msg->Data == messaging::DataValue(messaging::RawJson{value}));
    }
    Result<Document> doc = Parse(f.bytes);
    EXPECT_TRUE(doc) << doc.error().text;
    EXPECT_TRUE(Validate(f.bytes));
  }
}

TEST(JsonTestSuiteTest, RejectsEveryNFile) {
  std::vector<SuiteFile> files = SuiteFiles("n_");
  EXPECT_EQ(files.size(), 188u);
  for (const SuiteFile& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(DecodeAsData(f.bytes));
    EXPECT_FALSE(Parse(f.bytes));
    EXPECT_FALSE(Validate(f.bytes));
  }
}

enum class Outcome { kAccepted, kTypeError, kSyntaxError };

// The implementation-defined cases, decided by our rules: a number above the largest double is a
// type error (an underflow is 0), invalid UTF-8 and lone surrogates are accepted as U+FFFD, 500
// levels are within the limit, and UTF-16 text or a byte order mark is a syntax error.
const std::map<std::string, Outcome> kIFiles = {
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

template <typename T>
Outcome OutcomeOf(const Result<T>& r, std::string_view type_error_prefix) {
  if (r) return Outcome::kAccepted;
  return r.error().text.rfind(type_error_prefix, 0) == 0 ? Outcome::kTypeError
                                                         : Outcome::kSyntaxError;
}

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

TEST(JsonTestSuiteTest, DecidesIFilesByOurRules) {
  std::vector<SuiteFile> files = SuiteFiles("i_");
  EXPECT_EQ(files.size(), kIFiles.size()) << "a file without an expectation, or one missing";
  for (const SuiteFile& f : files) {
    SCOPED_TRACE(f.name);
    auto want = kIFiles.find(f.name);
    ASSERT_NE(want, kIFiles.end());
    EXPECT_STREQ(NameOf(OutcomeOf(DecodeAsData(f.bytes), "cannot unmarshal ")),
                 NameOf(want->second));
    // Parse applies the same rules; its number error is "number ... out of range of a double".
    EXPECT_STREQ(NameOf(OutcomeOf(Parse(f.bytes), "number ")), NameOf(want->second));
  }
}

}  // namespace
}  // namespace json
