#include <algorithm>
#include <bit>
#include <thread>

#include "internal/platform/system.h"
#include "internal/platform/win32.h"

namespace platform {
namespace {

// A path as GetFinalPathNameByHandleW gives it, without the "\\?\" that it puts before a drive
// letter ("\\?\C:\x") or a share ("\\?\UNC\server\share").
std::wstring WithoutLongPrefix(std::wstring path) {
  constexpr std::wstring_view kLong = L"\\\\?\\";
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  if (path.starts_with(kUnc)) return L"\\\\" + path.substr(kUnc.size());
  if (path.starts_with(kLong)) return path.substr(kLong.size());
  return path;
}

// `path` with every link and junction on the way resolved; `path` itself when that fails.
std::wstring FinalPath(const std::wstring& path) {
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      out = path;
      break;
    }
    if (n < out.size()) {
      out.resize(n);
      out = WithoutLongPrefix(std::move(out));
      break;
    }
    out.resize(n);  // n counts the final null here
  }
  ::CloseHandle(h);
  return out;
}

std::wstring ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A path that did not fit comes back cut, with the buffer's size as its length.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return {};  // the longest path Windows keeps
    path.resize(path.size() * 2);
  }
}

}  // namespace

// The process's affinity within its processor group; a process that spans several groups (more
// than 64 CPUs, Windows 11) reports its first group's share, which is more than the limits use.
int CpuCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return std::max(std::popcount(static_cast<uint64_t>(process)), 1);
  }
  return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

// Windows keeps no count of open files that a process could raise: handles and sockets are
// bounded only by the per-process handle table (2^24 entries). The limit in effect is therefore
// what the callers would get from a raise that succeeded: `cap`.
uint64_t RaiseDescriptorLimit(uint64_t cap, uint64_t /*fallback*/) {
  return std::min(cap, SystemDescriptorCeiling());
}

std::tm LocalTime(std::time_t when) {
  std::tm tm{};
  ::localtime_s(&tm, &when);
  return tm;
}

std::string ExecutableDir() {
  const std::wstring raw = ModulePath();
  if (raw.empty()) return "";
  const std::wstring self = FinalPath(raw);
  const size_t slash = self.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return "";
  // A file at the root of a drive: its folder is the root itself, "C:\".
  const size_t end = slash > 0 && self[slash - 1] == L':' ? slash + 1 : slash;
  return win32::Narrow(std::wstring_view(self).substr(0, end));
}

uint64_t SystemDescriptorCeiling() { return uint64_t{1} << 24; }

std::string ExecutablePath() { return win32::Narrow(ModulePath()); }

std::optional<std::string> Environment(const char* name) {
  const std::wstring wide_name = win32::Wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    // A variable set to "" gives 0 as an unset one does; only the error tells them apart.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small a buffer: n is the size it needs, the final null included.
    if (n < value.size()) {
      value.resize(n);
      return win32::Narrow(value);
    }
    value.resize(n);
  }
}

}  // namespace platform
