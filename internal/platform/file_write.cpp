// The parts of file_write.h that every system shares; the opening, creating and renaming are the
// system's own (file_write_posix.cpp, file_write_windows.cpp).
#include "internal/platform/file_write.h"

#include <cerrno>

#include "internal/platform/sys.h"

namespace platform {
namespace {

const char kTooLarge = 0;  // ReadUpTo's error for a file above its limit, known by this address

}  // namespace

Result<std::string> ReadUpTo(Handle file, const std::string& path, size_t limit) {
  std::string data;
  char buf[4096];
  for (;;) {
    const ByteCount n = ReadRetry(file, buf, sizeof buf);
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > limit) {
      return Error{"read " + path + ": larger than " + std::to_string(limit) + " bytes",
                   &kTooLarge};
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<void> EmitAll(Handle file, const std::string& path, const Emit& emit) {
  char buf[65536];
  for (;;) {
    const ByteCount n = ReadRetry(file, buf, sizeof buf);
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) return {};
    if (Result<void> r = emit(std::string_view(buf, static_cast<size_t>(n))); !r) return r;
  }
}

bool IsTooLarge(const Error& error) { return error.sentinel == &kTooLarge; }

Result<std::string> ReadOwnFile(const std::string& path, size_t limit) {
  Result<Fd> fd = OpenForReading(path);
  if (!fd) return fd.error();
  return ReadUpTo(fd->get(), path, limit);
}

Result<void> WriteFileAtomically(const std::string& path, std::string_view data,
                                 const ReplaceOptions& options) {
  return ReplaceFile(
      path, [data](const Emit& emit) { return emit(data); }, options);
}

Result<void> WriteFileAtomically(const std::string& path, std::string_view data, FileMode mode) {
  ReplaceOptions options;
  options.mode = mode;
  return WriteFileAtomically(path, data, options);
}

Result<bool> CreateNewFile(const std::string& path, std::string_view data, FileMode mode) {
  return CreateNewFile(
      path, [data](const Emit& emit) { return emit(data); }, mode);
}

}  // namespace platform
