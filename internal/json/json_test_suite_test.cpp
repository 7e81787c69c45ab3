// The parsing cases of JSONTestSuite (tests/data/JSONTestSuite, with its licence and source), each
// file read on its own by Validate and Parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/json/reader.h"
#include "internal/json/reader_inputs_test.h"

namespace json {
namespace {

using inputs::NameOf;
using inputs::OutcomeOf;
using inputs::SuiteFile;
using inputs::SuiteFiles;

TEST(JsonTestSuiteTest, AcceptsEveryYFile) {
  std::vector<SuiteFile> files = SuiteFiles("y_");
  EXPECT_EQ(files.size(), 95u);
  for (const SuiteFile& f : files) {
    SCOPED_TRACE(f.name);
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
    EXPECT_FALSE(Parse(f.bytes));
    EXPECT_FALSE(Validate(f.bytes));
  }
}

TEST(JsonTestSuiteTest, DecidesIFilesByOurRules) {
  std::vector<SuiteFile> files = SuiteFiles("i_");
  const auto& outcomes = inputs::IFileOutcomes();
  EXPECT_EQ(files.size(), outcomes.size()) << "a file without an expectation, or one missing";
  for (const SuiteFile& f : files) {
    SCOPED_TRACE(f.name);
    auto want = outcomes.find(f.name);
    ASSERT_NE(want, outcomes.end());
    // A number above the largest double is "number ... out of range of a double".
    EXPECT_STREQ(NameOf(OutcomeOf(Parse(f.bytes), "number ")), NameOf(want->second));
  }
}

}  // namespace
}  // namespace json
