#include <vector>

#include "internal/platform/registry.h"
#include "internal/platform/win32.h"

namespace platform {

namespace {

// An open key, closed when it goes.
class OpenKey {
 public:
  OpenKey() = default;
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ~OpenKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  // Opens HKCU\<key> with `access`; the system's error, ERROR_SUCCESS when it is open.
  LSTATUS Open(const std::string& key, REGSAM access) {
    return ::RegOpenKeyExW(HKEY_CURRENT_USER, win32::Wide(key).c_str(), 0, access, &key_);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The counts of the keys and of the values in an open key.
LSTATUS CountEntries(HKEY key, DWORD* subkeys, DWORD* values) {
  return ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, subkeys, nullptr, nullptr, values,
                            nullptr, nullptr, nullptr, nullptr);
}

// The wide string in `data` up to its first null, if any: the registry keeps whatever bytes a
// writer gave, terminated or not.
std::wstring Terminated(const std::vector<wchar_t>& data) {
  std::wstring text(data.begin(), data.end());
  text.resize(std::wcslen(text.c_str()));
  return text;
}

Result<std::string> Expanded(const std::wstring& text, const std::string& name) {
  std::vector<wchar_t> out(text.size() + 1);
  for (;;) {
    const DWORD n =
        ::ExpandEnvironmentStringsW(text.c_str(), out.data(), static_cast<DWORD>(out.size()));
    if (n == 0) return win32::Win32Error("read registry key", name, ::GetLastError());
    if (n <= out.size()) return win32::Narrow(out.data());
    out.resize(n);
  }
}

}  // namespace

Result<void> SetUserKeyDefault(const std::string& key, const std::string& value) {
  const std::wstring data = win32::Wide(value);
  const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  const LSTATUS err = ::RegSetKeyValueW(HKEY_CURRENT_USER, win32::Wide(key).c_str(), nullptr,
                                        REG_SZ, data.c_str(), bytes);
  if (err != ERROR_SUCCESS) {
    return win32::Win32Error("set registry key", UserKeyName(key), static_cast<DWORD>(err));
  }
  return {};
}

Result<std::optional<std::string>> ReadUserKeyDefault(const std::string& key) {
  const std::string name = UserKeyName(key);
  OpenKey open;
  LSTATUS err = open.Open(key, KEY_QUERY_VALUE);
  if (err == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
  if (err != ERROR_SUCCESS) {
    return win32::Win32Error("read registry key", name, static_cast<DWORD>(err));
  }
  std::vector<wchar_t> data(MAX_PATH);
  DWORD type = 0;
  for (;;) {
    DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    err = ::RegQueryValueExW(open.get(), nullptr, nullptr, &type,
                             reinterpret_cast<BYTE*>(data.data()), &bytes);
    if (err == ERROR_MORE_DATA) {
      data.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (err == ERROR_FILE_NOT_FOUND)
      return Error{"read registry key " + name + ": it has no default value"};
    if (err != ERROR_SUCCESS) {
      return win32::Win32Error("read registry key", name, static_cast<DWORD>(err));
    }
    data.resize(bytes / sizeof(wchar_t));
    break;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    return Error{"read registry key " + name + ": its default value is not a string"};
  }
  const std::wstring text = Terminated(data);
  if (type == REG_SZ) return std::optional<std::string>(win32::Narrow(text));
  Result<std::string> expanded = Expanded(text, name);
  if (!expanded) return expanded.error();
  return std::optional<std::string>(std::move(*expanded));
}

Result<void> DeleteUserKey(const std::string& key) {
  const std::string name = UserKeyName(key);
  DWORD subkeys = 0, values = 0;
  {
    OpenKey open;
    LSTATUS err = open.Open(key, KEY_READ);
    if (err == ERROR_FILE_NOT_FOUND) return {};
    if (err == ERROR_SUCCESS) err = CountEntries(open.get(), &subkeys, &values);
    if (err != ERROR_SUCCESS) {
      return win32::Win32Error("delete registry key", name, static_cast<DWORD>(err));
    }
  }
  if (subkeys > 0) return Error{"delete registry key " + name + ": it has keys below it"};
  const LSTATUS err = ::RegDeleteKeyW(HKEY_CURRENT_USER, win32::Wide(key).c_str());
  if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) {
    return win32::Win32Error("delete registry key", name, static_cast<DWORD>(err));
  }
  return {};
}

bool DeleteUserKeyIfEmpty(const std::string& key) {
  DWORD subkeys = 0, values = 0;
  {
    OpenKey open;
    if (open.Open(key, KEY_READ) != ERROR_SUCCESS ||
        CountEntries(open.get(), &subkeys, &values) != ERROR_SUCCESS) {
      return false;
    }
  }
  // RegDeleteKeyW refuses a key that got a key below it since the count.
  return subkeys == 0 && values == 0 &&
         ::RegDeleteKeyW(HKEY_CURRENT_USER, win32::Wide(key).c_str()) == ERROR_SUCCESS;
}

}  // namespace platform
