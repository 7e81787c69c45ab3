#include "internal/logging/logger.h"

#include <atomic>
#include <mutex>

#include "internal/platform/sys.h"
#include "internal/platform/system.h"

namespace logging {
namespace {

std::mutex log_mutex;
std::atomic<platform::Handle> log_fd{platform::kStandardError};

void AppendPadded(std::string& out, int value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

std::string FormatTimestamp(std::time_t when) {
  const std::tm tm = platform::LocalTime(when);
  std::string ts;
  ts.reserve(20);
  AppendPadded(ts, tm.tm_year + 1900, 4);
  ts += '/';
  AppendPadded(ts, tm.tm_mon + 1, 2);
  ts += '/';
  AppendPadded(ts, tm.tm_mday, 2);
  ts += ' ';
  AppendPadded(ts, tm.tm_hour, 2);
  ts += ':';
  AppendPadded(ts, tm.tm_min, 2);
  ts += ':';
  AppendPadded(ts, tm.tm_sec, 2);
  ts += ' ';
  return ts;
}

std::string BuildRecord(std::string_view timestamp, std::string_view message) {
  std::string record;
  record.reserve(timestamp.size() + message.size() + 1);
  record += timestamp;
  record += message;
  if (record.back() != '\n') record += '\n';
  return record;
}

}  // namespace

void SetDestination(platform::Handle fd) { log_fd.store(fd); }

std::string FormatRecord(std::time_t when, std::string_view message) {
  return BuildRecord(FormatTimestamp(when), message);
}

void Log(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::lock_guard<std::mutex> lock(log_mutex);
  // Records come in bursts within one second: the timestamp is worked out once per second.
  static std::time_t last = -1;
  static std::string timestamp;
  if (now != last) {
    timestamp = FormatTimestamp(now);
    last = now;
  }
  (void)platform::WriteAll(log_fd.load(), BuildRecord(timestamp, message));
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace logging
