// The current user's registry keys under wine's registry, which every test of the prefix shares:
// each test works below a key of its own (Software\WexoTests\registry-<pid>-<n>) and removes it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "internal/platform/registry.h"

namespace platform {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    static int n = 0;
    base_ = "Software\\WexoTests\\registry-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(++n);
  }
  ~RegistryTest() override {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, Wide(base_).c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, Wide(base_).c_str());
    DeleteUserKeyIfEmpty("Software\\WexoTests");
  }

  static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

  // Sets a value of `key` by the system's own call: `name` ("" for the default), its type and
  // its bytes.
  static void SetRaw(const std::string& key, const wchar_t* name, DWORD type, const void* data,
                     DWORD bytes) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, Wide(key).c_str(), name, type, data, bytes),
              ERROR_SUCCESS);
  }

  static bool KeyExists(const std::string& key) {
    HKEY h = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, Wide(key).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
      return false;
    }
    ::RegCloseKey(h);
    return true;
  }

  std::string base_;
};

// What a browser reads back is what was set, in UTF-8 both ways, a later set replacing it; a
// missing key is no error.
TEST_F(RegistryTest, SetsAndReadsTheDefaultValue) {
  const std::string key = base_ + "\\Vendor\\NativeMessagingHosts\\com.wexo.host";
  Result<std::optional<std::string>> missing = ReadUserKeyDefault(key);
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_FALSE(missing->has_value());

  for (const std::string& value :
       {std::string("C:\\Users\\me\\AppData\\Local\\Wexo\\manifests\\com.wexo.host.json"),
        std::string("C:\\Users\\Zo\xc3\xab\\\xe6\x96\x87\xe5\xad\x97 \xf0\x9f\x98\x80.json"),
        std::string()}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(SetUserKeyDefault(key, value));
    Result<std::optional<std::string>> read = ReadUserKeyDefault(key);
    ASSERT_TRUE(read) << read.error().text;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, value);
  }
}

// The values a browser would not take for a path are errors that name the key; an expandable
// string comes expanded, as browsers read it.
TEST_F(RegistryTest, ReadsOnlyAStringDefaultValue) {
  const std::string key = base_ + "\\k";
  const std::string name = "read registry key HKCU\\" + key + ": ";

  SetRaw(key, L"other", REG_SZ, L"x", 2 * sizeof(wchar_t));
  Result<std::optional<std::string>> r = ReadUserKeyDefault(key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, name + "it has no default value");

  const DWORD number = 7;
  SetRaw(key, nullptr, REG_DWORD, &number, sizeof number);
  r = ReadUserKeyDefault(key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, name + "its default value is not a string");

  ASSERT_TRUE(::SetEnvironmentVariableW(L"WEXO_REGISTRY_TEST", L"C:\\x y"));
  const wchar_t expand[] = L"%WEXO_REGISTRY_TEST%\\m.json";
  SetRaw(key, nullptr, REG_EXPAND_SZ, expand, sizeof expand);
  r = ReadUserKeyDefault(key);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->value_or("(none)"), "C:\\x y\\m.json");

  // Stored without its terminating null, as some writers leave it.
  SetRaw(key, nullptr, REG_SZ, L"C:\\m.json", 9 * sizeof(wchar_t));
  r = ReadUserKeyDefault(key);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->value_or("(none)"), "C:\\m.json");
}

// A key goes with its values, never with keys below it; a missing one is already gone. Only an
// empty key is taken by DeleteUserKeyIfEmpty.
TEST_F(RegistryTest, DeletesKeysButNotTheKeysBelowThem) {
  const std::string parent = base_ + "\\NativeMessagingHosts";
  const std::string key = parent + "\\com.wexo.host";
  ASSERT_TRUE(SetUserKeyDefault(key, "C:\\m.json"));
  SetRaw(key, L"extra", REG_SZ, L"x", 2 * sizeof(wchar_t));

  Result<void> refused = DeleteUserKey(parent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "delete registry key HKCU\\" + parent + ": it has keys below it");
  EXPECT_FALSE(DeleteUserKeyIfEmpty(parent));
  EXPECT_FALSE(DeleteUserKeyIfEmpty(key));  // it holds values
  EXPECT_TRUE(KeyExists(key));

  ASSERT_TRUE(DeleteUserKey(key));
  EXPECT_FALSE(KeyExists(key));
  EXPECT_TRUE(DeleteUserKey(key));  // gone already

  SetRaw(parent, L"v", REG_SZ, L"x", 2 * sizeof(wchar_t));
  EXPECT_FALSE(DeleteUserKeyIfEmpty(parent));
  ASSERT_EQ(::RegDeleteKeyValueW(HKEY_CURRENT_USER, Wide(parent).c_str(), L"v"), ERROR_SUCCESS);
  EXPECT_TRUE(DeleteUserKeyIfEmpty(parent));
  EXPECT_FALSE(KeyExists(parent));
  EXPECT_FALSE(DeleteUserKeyIfEmpty(parent));  // nothing left to remove
}

}  // namespace
}  // namespace platform
