/*
 * Number literals go through the whole reader, so these cases cover the conversion as well as how
 * its failure surfaces as a parse error. Doubles are read back from the root node, while the int64
 * conversion is called directly. The tables concentrate on the edges: rounding, underflow to a
 * signed zero, overflow and the int64 bounds.
 */
#include "internal/json/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/json/reader.h"

namespace json {
namespace {

// Integers of up to 15 digits are accumulated directly; 9007199254740993 has 16 and takes the
// general path. For 1 with 400 zeros and e-800, 401 integer digits minus 800 is negative, so the
// result is an underflow to 0, not an error.
TEST(NumberParseTest, NearestDouble) {
  struct Case {
    std::string text;
    double want;
  } cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"7", 7.0},
      {"-12.5e-1", -1.25},
      {"1E2", 100.0},
      {"1e+2", 100.0},
      {"0.1", 0.1},
      {"123456789012345", 123456789012345.0},
      {"-999999999999999", -999999999999999.0},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1 rounds to even
      {"18446744073709551616", 18446744073709551616.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"-1.7976931348623157e308", -std::numeric_limits<double>::max()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"2.5e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2e-324", 0.0},
      {"123e-10000000", 0.0},
      {"0.0000000001e-400", 0.0},
      {"1" + std::string(400, '0') + "e-800", 0.0},  // many digits, still below the smallest
      {"1" + std::string(400, '0') + "e-400", 1.0},
      {"0e999999", 0.0},
      {"-0.0e-999999", -0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Document> doc = Parse(c.text);
    ASSERT_TRUE(doc) << doc.error().text;
    ASSERT_EQ(doc->nodes[0].type, Type::kNumber);
    double got = doc->nodes[0].number;
    EXPECT_EQ(got, c.want);
    // 0.0 and -0.0 compare equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want));
  }
}

TEST(NumberParseTest, AboveLargestDouble) {
  const std::string cases[] = {
      "1e400",
      "-1e400",
      "2e308",
      "1.7976931348623159e308",
      "0.1e310",
      "1" + std::string(309, '0'),
      "-0.4e0066999999999999999999999999999",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    // Inside an array the literal neither starts nor ends the text, so the error must quote
    // exactly its own bytes.
    Result<Document> doc = Parse("[0, " + c + "]");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text,
              "number " + NumberText(c.data(), c.data() + c.size()) + " out of range of a double");
  }
}

TEST(NumberParseTest, LongLiteralIsCutInTheError) {
  std::string big = "1" + std::string(500, '0');
  Result<Document> doc = Parse(big);
  ASSERT_FALSE(doc);
  // The cut keeps 64 bytes: the 1 and 63 of its 500 zeros.
  EXPECT_EQ(doc.error().text, "number 1" + std::string(63, '0') + "... out of range of a double");
}

TEST(NumberParseTest, ToInt64) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"8080", true, 8080},
      {"-5", true, -5},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"100000000000000000000000", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t got = 0;
    EXPECT_EQ(ToInt64(c.text.data(), c.text.data() + c.text.size(), &got), c.ok);
    // Rows that fail expect 0, the initial value, so this also checks that a failed conversion
    // leaves the output alone.
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace json
