#include "internal/logging/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace logging {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(LoggerTest, RecordFormat) {
  std::tm when{};
  when.tm_year = 2025 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 15;
  when.tm_hour = 7;
  when.tm_min = 5;
  when.tm_sec = 9;
  const std::time_t t = timegm(&when);
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  } cases[] = {
      {"line feed added", "Install Dir Resolved: /x",
       "2025/12/15 07:05:09 Install Dir Resolved: /x\n"},
      {"no second line feed", "RX: PING (ID: 1)\n", "2025/12/15 07:05:09 RX: PING (ID: 1)\n"},
      {"banner keeps its line feeds", "\n\n=== HOST STARTED ([a]) ===\n",
       "2025/12/15 07:05:09 \n\n=== HOST STARTED ([a]) ===\n"},
      {"inner line feeds as they are", "RX: a\nb (ID: )\n",
       "2025/12/15 07:05:09 RX: a\nb (ID: )\n"},
      {"empty message", "", "2025/12/15 07:05:09 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRecord(t, c.message), c.want);
  }
}

TEST_F(LoggerTest, ZeroPaddedFields) {
  std::tm tm{};
  tm.tm_year = 2001 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  EXPECT_EQ(FormatRecord(timegm(&tm), "x"), "2001/01/02 03:04:05 x\n");
}

TEST_F(LoggerTest, ListFormat) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"/bin/wexo-host"}), "[/bin/wexo-host]");
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

}  // namespace
}  // namespace logging
