#include "internal/platform/system.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "tests/toolkit/env.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

namespace platform {
namespace {

std::filesystem::path FromUtf8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

TEST(SystemTest, TheExecutableIsFoundInItsFolder) {
  const std::string path = ExecutablePath();
  const std::string dir = ExecutableDir();
  ASSERT_FALSE(path.empty());
  ASSERT_FALSE(dir.empty());
  const std::string name = FromUtf8(path).filename().string();
#if defined(_WIN32)
  EXPECT_EQ(name, "unit_tests.exe");
#else
  EXPECT_EQ(name, "unit_tests");
#endif
  EXPECT_TRUE(FromUtf8(dir).is_absolute()) << dir;
  EXPECT_TRUE(std::filesystem::exists(FromUtf8(dir) / name)) << dir;
}

// The CPUs this process may run on, not the machine's: narrowed to one, it counts one.
TEST(SystemTest, CountsTheCpusOfTheProcesssAffinity) {
  EXPECT_GE(CpuCount(), 1);
#if defined(_WIN32)
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system));
  const DWORD_PTR lowest = process & (~process + 1);
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), lowest));
  EXPECT_EQ(CpuCount(), 1);
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), process));
#elif defined(__linux__)
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  int first = 0;
  while (!CPU_ISSET(first, &own)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(CpuCount(), 1);
  ASSERT_EQ(::sched_setaffinity(0, sizeof own, &own), 0);
#endif
}

// The broken-down local time is the one that mktime turns back into the same instant.
TEST(SystemTest, LocalTimeIsMktimesInverse) {
  for (std::time_t when : {std::time_t{0} + 86400, std::time_t{1700000000}, std::time(nullptr)}) {
    std::tm tm = LocalTime(when);
    EXPECT_EQ(std::mktime(&tm), when);
  }
}

TEST(SystemTest, EnvironmentTellsUnsetFromEmpty) {
  constexpr const char* kName = "WEXO_SYSTEM_TEST_VARIABLE";
  {
    toolkit::ScopedEnv unset(kName, nullptr);
    EXPECT_EQ(Environment(kName), std::nullopt);
  }
  {
    toolkit::ScopedEnv set(kName, "a value=with an equals sign");
    EXPECT_EQ(Environment(kName), "a value=with an equals sign");
  }
  {
    toolkit::ScopedEnv empty(kName, "");
    EXPECT_EQ(Environment(kName), "");
  }
}

}  // namespace
}  // namespace platform
