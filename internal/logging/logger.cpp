#include "internal/logging/logger.h"

#include <atomic>
#include <mutex>

#include "internal/base/sys.h"

namespace logging {
namespace {

std::mutex log_mutex;
std::atomic<int> log_fd{2};

void AppendPadded(std::string& out, int value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

}  // namespace

void SetDestination(int fd) { log_fd.store(fd); }

std::string FormatRecord(std::time_t when, std::string_view message) {
  std::tm tm{};
  localtime_r(&when, &tm);
  std::string record;
  record.reserve(20 + message.size() + 1);
  AppendPadded(record, tm.tm_year + 1900, 4);
  record += '/';
  AppendPadded(record, tm.tm_mon + 1, 2);
  record += '/';
  AppendPadded(record, tm.tm_mday, 2);
  record += ' ';
  AppendPadded(record, tm.tm_hour, 2);
  record += ':';
  AppendPadded(record, tm.tm_min, 2);
  record += ':';
  AppendPadded(record, tm.tm_sec, 2);
  record += ' ';
  record += message;
  if (record.back() != '\n') record += '\n';
  return record;
}

void Log(std::string_view message) {
  std::string record = FormatRecord(std::time(nullptr), message);
  std::lock_guard<std::mutex> lock(log_mutex);
  (void)sys::WriteAll(log_fd.load(), record);
}

void LogLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  Log(line);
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
