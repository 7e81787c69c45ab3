// Damaged inputs: the three entry points agree on the syntax, and every parsed document holds
// together. Run under the sanitizers, this also shows that no input reads or writes out of bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/json/reader.h"
#include "internal/json/string_scan.h"

namespace json {
namespace {

bool ValidUtf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int n = internal::ValidSequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Checks the subtree at `i`: counts, the ends of subtrees, and the strings. Returns its end.
size_t CheckSubtree(const Document& doc, size_t i) {
  const Node& n = doc.nodes[i];
  if (n.type == Type::kString) {
    EXPECT_LE(n.pos + n.len, doc.strings.size());
    EXPECT_TRUE(ValidUtf8(doc.Str(n)));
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

// Runs the three entry points on `text`, held in a heap block of exactly its size.
void CheckAgreement(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size()]);
  std::memcpy(copy.get(), text.data(), text.size());
  std::string_view view(copy.get(), text.size());
  Result<void> valid = Validate(view);
  Result<Document> doc = Parse(view);
  Result<messaging::Message> msg = DecodeMessage(view);
  if (!valid) {
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text, valid.error().text);
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().text, valid.error().text);
    return;
  }
  if (!doc) {
    EXPECT_EQ(doc.error().text.rfind("number ", 0), 0u) << doc.error().text;
  } else {
    ASSERT_FALSE(doc->nodes.empty());
    EXPECT_EQ(CheckSubtree(*doc, 0), doc->nodes.size());
  }
  if (!msg) {
    EXPECT_EQ(msg.error().text.rfind("cannot unmarshal ", 0), 0u) << msg.error().text;
  }
}

TEST(ReaderMutationTest, DamagedInputsAgree) {
  const std::string seeds[] = {
      R"({"id":"1","cmd":"TEST","config":{"a":[1,2.5e3,-0]},"port":8080,"data":{"k":"v\u00e9"}})",
      R"([{"a":"\ud83d\ude00","b":[true,false,null]},"x\n\\y",-12.5E-3,{}])",
      "{\"s\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\",\"t\":[[[[[]]]]],\"u\":1e400}",
  };
  const char kBytes[] = "{}[]\",:\\u0123456789.eE+-tfnrlsa \t\n\r\x01\x7f\x80\xbf\xc3\xed\xf0\xff";
  std::mt19937 rng(12345);
  size_t runs = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        size_t at = rng() % text.size();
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
            text.resize(at);
            break;
        }
      }
      SCOPED_TRACE(text);
      CheckAgreement(text);
      ++runs;
      if (HasFailure()) return;
    }
  }
  EXPECT_EQ(runs, 9000u);
}

}  // namespace
}  // namespace json
