// Damaged inputs: Validate and Parse agree on the syntax, and every parsed document holds
// together. Run under the sanitizers, this also shows that no input reads or writes out of bounds.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/json/reader.h"
#include "internal/json/reader_inputs_test.h"
#include "internal/json/utf8.h"

namespace json {
namespace {

// Checks the subtree at `i`: counts, the ends of subtrees, and the strings. Returns its end.
size_t CheckSubtree(const Document& doc, size_t i) {
  const Node& n = doc.nodes[i];
  if (n.type == Type::kString) {
    EXPECT_LE(n.pos + n.len, doc.strings.size());
    EXPECT_TRUE(IsValidUtf8(doc.Str(n)));
  }
  if (n.type != Type::kArray && n.type != Type::kObject) return i + 1;
  EXPECT_LE(n.pos, doc.nodes.size());
  uint32_t count = 0;
  size_t j = i + 1;
  while (j < n.pos) {
    if (n.type == Type::kObject) {
      EXPECT_EQ(doc.nodes[j].type, Type::kString) << "key at " << j;
      CheckSubtree(doc, j);
      ++j;
    }
    j = CheckSubtree(doc, j);
    ++count;
  }
  EXPECT_EQ(j, n.pos) << "subtree of node " << i;
  EXPECT_EQ(count, n.len) << "count of node " << i;
  return n.pos;
}

// Runs Validate and Parse on `text`.
void CheckAgreement(std::string_view text) {
  Result<void> valid = Validate(text);
  Result<Document> doc = Parse(text);
  if (!valid) {
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text, valid.error().text);
    return;
  }
  if (!doc) {
    EXPECT_EQ(doc.error().text.rfind("number ", 0), 0u) << doc.error().text;
  } else {
    ASSERT_FALSE(doc->nodes.empty());
    EXPECT_EQ(CheckSubtree(*doc, 0), doc->nodes.size());
  }
}

TEST(ReaderMutationTest, DamagedInputsAgree) {
  size_t runs = inputs::ForEachDamagedInput([](std::string_view text) {
    SCOPED_TRACE(text);
    CheckAgreement(text);
    return !::testing::Test::HasFailure();
  });
  EXPECT_EQ(runs, 9000u);
}

}  // namespace
}  // namespace json
