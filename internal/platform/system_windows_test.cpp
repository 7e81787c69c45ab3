// The Windows side of the system facts: UTF-16 turned into UTF-8, paths as Windows writes them.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "internal/platform/system.h"

namespace platform {
namespace {

TEST(SystemWindowsTest, EnvironmentComesAsUtf8) {
  constexpr const wchar_t* kName = L"WEXO_SYSTEM_TEST_WIDE";
  const std::wstring long_value(5000, L'y');
  struct Case {
    const char* name;
    const wchar_t* value;  // nullptr: unset
    std::optional<std::string> want;
  } cases[] = {
      {"beyond the code page", L"caf\u00e9 \u65e5\u672c \U0001F600",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"longer than a first guess", long_value.c_str(), std::string(5000, 'y')},
      {"set to nothing", L"", ""},
      {"unset", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(::SetEnvironmentVariableW(kName, c.value) || c.value == nullptr);
    EXPECT_EQ(Environment("WEXO_SYSTEM_TEST_WIDE"), c.want);
  }
  ::SetEnvironmentVariableW(kName, nullptr);
}

TEST(SystemWindowsTest, TheExecutablesFolderIsADrivePath) {
  const std::string dir = ExecutableDir();
  ASSERT_GE(dir.size(), 3u) << dir;
  EXPECT_EQ(dir.substr(1, 2), ":\\") << dir << ": no \\\\?\\ before it, a drive letter first";
  EXPECT_NE(dir.back(), '\\') << dir;
}

// Windows keeps no limit of open files to raise: the callers get their cap, within the handle
// table's size.
TEST(SystemWindowsTest, TheDescriptorLimitIsTheCallersCap) {
  EXPECT_EQ(RaiseDescriptorLimit(4096, 32), 4096u);
  EXPECT_EQ(RaiseDescriptorLimit(UINT64_MAX, 32), SystemDescriptorCeiling());
}

}  // namespace
}  // namespace platform
