// DecodeMessage against the JSON reader it is built on: the same syntax, error texts and depth
// limit, on the reader's own cases, damaged texts and the JSONTestSuite files (sent as the data of
// a PING body).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/json/document.h"
#include "internal/json/reader.h"
#include "internal/json/reader_inputs_test.h"
#include "internal/messaging/record.h"

namespace messaging {
namespace {

namespace inputs = json::inputs;

std::string ErrorOf(const Result<Message>& r) { return r ? "ok" : r.error().text; }

TEST(RecordSyntaxTest, ErrorTextsAreTheReaders) {
  for (const inputs::SyntaxCase& c : inputs::SyntaxCases()) {
    if (c.error == "ok") continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(DecodeMessage(c.text)), c.error);
  }
}

TEST(RecordDepthTest, LimitOnSmallStack) {
  struct Outcome {
    char open;
    int levels;
    std::string decode;
  };
  std::vector<Outcome> outcomes;
  inputs::RunOnSmallStack([&outcomes] {
    for (char open : {'[', '{'}) {
      for (int levels : {json::kMaxDepth, json::kMaxDepth + 1}) {
        // The body's own object is one level, so the data holds one less.
        std::string body = R"({"data":)" + inputs::Nested(open, levels - 1) + "}";
        outcomes.push_back({open, levels, ErrorOf(DecodeMessage(body))});
      }
    }
  });
  ASSERT_EQ(outcomes.size(), 4u);
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(testing::Message() << o.open << " " << o.levels);
    std::string want = "ok";
    if (o.levels > json::kMaxDepth) {
      want = o.open == '[' ? "invalid character '[' exceeded max depth"
                           : "invalid character '{' exceeded max depth";
    }
    EXPECT_EQ(o.decode, want);
  }
}

// A text the reader refuses fails with the reader's error; any other failure is a type error.
// Run under the sanitizers, this also shows that no input reads or writes out of bounds.
TEST(RecordMutationTest, DamagedInputsAgreeWithTheReader) {
  size_t runs = inputs::ForEachDamagedInput([](std::string_view text) {
    SCOPED_TRACE(text);
    Result<void> valid = json::Validate(text);
    Result<Message> msg = DecodeMessage(text);
    if (!valid) {
      EXPECT_FALSE(msg);
      if (!msg) {
        EXPECT_EQ(msg.error().text, valid.error().text);
      }
    } else if (!msg) {
      EXPECT_EQ(msg.error().text.rfind("cannot unmarshal ", 0), 0u) << msg.error().text;
    }
    return !::testing::Test::HasFailure();
  });
  EXPECT_EQ(runs, 9000u);
}

Result<Message> DecodeAsData(const std::string& bytes) {
  return DecodeMessage(R"({"cmd":"PING","data":)" + bytes + "}");
}

TEST(RecordJsonTestSuiteTest, AcceptsEveryYFile) {
  std::vector<inputs::SuiteFile> files = inputs::SuiteFiles("y_");
  EXPECT_EQ(files.size(), 95u);
  for (const inputs::SuiteFile& f : files) {
    SCOPED_TRACE(f.name);
    Result<Message> msg = DecodeAsData(f.bytes);
    ASSERT_TRUE(msg) << msg.error().text;
    EXPECT_EQ(msg->Cmd, "PING");
    // The data is the file's value as sent, without the whitespace around it.
    size_t b = f.bytes.find_first_not_of(" \t\r\n");
    size_t e = f.bytes.find_last_not_of(" \t\r\n") + 1;
    std::string value = f.bytes.substr(b, e - b);
    if (value == "null") {
      EXPECT_EQ(msg->Data.index(), 0u);
    } else {
      EXPECT_TRUE(msg->Data == DataValue(RawJson{value}));
    }
  }
}

TEST(RecordJsonTestSuiteTest, RejectsEveryNFile) {
  std::vector<inputs::SuiteFile> files = inputs::SuiteFiles("n_");
  EXPECT_EQ(files.size(), 188u);
  for (const inputs::SuiteFile& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(DecodeAsData(f.bytes));
  }
}

TEST(RecordJsonTestSuiteTest, DecidesIFilesByOurRules) {
  std::vector<inputs::SuiteFile> files = inputs::SuiteFiles("i_");
  const auto& outcomes = inputs::IFileOutcomes();
  EXPECT_EQ(files.size(), outcomes.size()) << "a file without an expectation, or one missing";
  for (const inputs::SuiteFile& f : files) {
    SCOPED_TRACE(f.name);
    auto want = outcomes.find(f.name);
    ASSERT_NE(want, outcomes.end());
    EXPECT_STREQ(inputs::NameOf(inputs::OutcomeOf(DecodeAsData(f.bytes), "cannot unmarshal ")),
                 inputs::NameOf(want->second));
  }
}

}  // namespace
}  // namespace messaging
