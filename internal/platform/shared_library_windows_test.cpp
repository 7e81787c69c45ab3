// Libraries loaded at run time on Windows: where a bare name is looked for, the loader's texts.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "internal/platform/shared_library.h"

namespace platform {
namespace {

TEST(SharedLibraryWindowsTest, FindsASystemLibraryByNameAndByPath) {
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::string path;
  for (UINT i = 0; i < n; ++i) path += static_cast<char>(system[i]);  // ASCII: C:\windows\system32
  for (const std::string& name : {std::string("kernel32.dll"), path + "\\kernel32.dll"}) {
    SCOPED_TRACE(name);
    Result<LibraryHandle> library = OpenLibrary(name);
    ASSERT_TRUE(library) << library.error().text;
    EXPECT_NE(FindSymbol(*library, "GetTickCount"), nullptr);
    EXPECT_EQ(FindSymbol(*library, "NoSuchEntryPoint"), nullptr);
    const std::string why = LibraryError();
    EXPECT_EQ(why.rfind("NoSuchEntryPoint: ", 0), 0u) << why;
    EXPECT_EQ(LibraryError(), "unknown error") << "read once, then gone";
    CloseLibrary(*library);
  }
}

TEST(SharedLibraryWindowsTest, AMissingLibraryIsNamedInTheError) {
  Result<LibraryHandle> library = OpenLibrary("wexo-no-such-library.dll");
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().text.rfind("wexo-no-such-library.dll: ", 0), 0u)
      << library.error().text;
  EXPECT_GT(library.error().text.size(), std::string("wexo-no-such-library.dll: ").size());
}

// A bare name is never looked for in the current folder, where anyone may have left a file of
// that name. The file there is no library at all: found, it would fail as a bad image instead.
TEST(SharedLibraryWindowsTest, ABareNameIsNotLookedForInTheCurrentFolder) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring dir =
      std::wstring(temp) + L"wexo-library-test-" + std::to_wstring(::GetCurrentProcessId());
  ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
  const std::wstring file = dir + L"\\wexo-planted.dll";
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ::WriteFile(h, "not a library", 13, &written, nullptr);
  ::CloseHandle(h);
  wchar_t old[MAX_PATH];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, old), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.c_str()));
  Result<LibraryHandle> bare = OpenLibrary("wexo-planted.dll");
  Result<LibraryHandle> relative = OpenLibrary(".\\wexo-planted.dll");
  ::SetCurrentDirectoryW(old);
  ::DeleteFileW(file.c_str());
  ::RemoveDirectoryW(dir.c_str());
  ASSERT_FALSE(bare);
  ASSERT_FALSE(relative) << "not a library, by its path either";
  const std::string bare_why = bare.error().text.substr(bare.error().text.find(": "));
  const std::string found_why = relative.error().text.substr(relative.error().text.find(": "));
  EXPECT_NE(bare_why, found_why) << "the bare name found the planted file";
}

}  // namespace
}  // namespace platform
