#include "internal/register/files.h"

#include "internal/platform/file_system.h"
#include "internal/platform/file_write.h"

namespace registration {

namespace {

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The installer's files are synced: a crash must not leave a registration naming an empty file.
platform::ReplaceOptions Synced(platform::FileMode mode) {
  platform::ReplaceOptions options;
  options.mode = mode;
  options.sync = true;
  return options;
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             platform::FileMode mode) {
  return platform::WriteFileAtomically(path, data, Synced(mode));
}

Result<void> CopyFileAtomic(const std::string& from, const std::string& to,
                            platform::FileMode mode) {
  return platform::ReplaceFile(
      to, [&](const platform::Emit& emit) { return platform::ReadInParts(from, emit); },
      Synced(mode));
}

Result<void> SymlinkAtomic(const std::string& target, const std::string& link) {
  return platform::ReplaceWithSymlink(target, link);
}

bool Exists(const std::string& path) { return platform::PathExists(path); }

bool IsExecutableFile(const std::string& path) { return platform::IsExecutableFile(path); }

bool Quarantined(const std::string& path) { return platform::IsQuarantined(path); }

Result<std::vector<std::string>> LastLines(const std::string& path, size_t count) {
  // No more than the tail, also of a file that a host goes on appending to.
  Result<std::string> tail = platform::ReadTail(path, size_t{64} * 1024);
  if (!tail) return tail.error();
  std::string& text = *tail;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines;
  size_t end = text.size();
  while (lines.size() < count && end > 0) {
    size_t nl = text.rfind('\n', end - 1);
    size_t start = nl == std::string::npos ? 0 : nl + 1;
    lines.insert(lines.begin(), text.substr(start, end - start));
    if (nl == std::string::npos) break;
    end = nl;
  }
  return lines;
}

std::vector<std::string> RemoveEmptyDirs(const std::string& dir, const std::string& stop) {
  std::vector<std::string> removed;
  std::string prefix = stop == "/" ? stop : stop + "/";
  for (std::string d = dir; d != stop && d.starts_with(prefix); d = Parent(d)) {
    if (!platform::RemoveEmptyDir(d)) break;
    removed.push_back(d);
  }
  return removed;
}

}  // namespace registration
