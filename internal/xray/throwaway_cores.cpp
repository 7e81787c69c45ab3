#include "internal/xray/throwaway_cores.h"

#include <utility>

#include "internal/base/no_destructor.h"
#include "internal/platform/sys.h"
#include "internal/xray/core_end.h"
#include "internal/xray/core_process.h"

namespace xray {

bool TestCoreRegistry::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  ++busy_;
  return true;
}

void TestCoreRegistry::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--busy_ == 0) idle_.notify_all();
}

void TestCoreRegistry::Add(platform::ProcessId pid, const std::string& config_path) {
  std::lock_guard<std::mutex> lock(mu_);
  cores_.emplace(pid, config_path);
}

bool TestCoreRegistry::TakeToEnd(platform::ProcessId pid) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cores_.erase(pid) == 0) return false;
  ++busy_;
  return true;
}

std::optional<Error> TestCoreRegistry::TakeIfExited(platform::ProcessId pid, bool* taken) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = cores_.find(pid);
  if (it == cores_.end()) return Error{"host is exiting"};
  std::optional<Error> end = ReapIfExited(pid);
  if (end) {
    EndCoreProcess(pid, CoreKind::kTest, it->second, true);
    cores_.erase(it);
    if (taken != nullptr) *taken = true;
  }
  return end;
}

std::map<platform::ProcessId, std::string> TestCoreRegistry::CloseAndTakeAll() {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  idle_.wait(lock, [this] { return busy_ == 0; });
  return std::exchange(cores_, {});
}

TestCoreRegistry& TestCores() {
  static sys::NoDestructor<TestCoreRegistry> registry;  // test workers may outlive main
  return *registry;
}

void TestCoreRegistry::EndAll() {
  const std::map<platform::ProcessId, std::string> cores = CloseAndTakeAll();
  for (const auto& [pid, path] : cores) KillGroup(pid);
  for (const auto& [pid, path] : cores) EndCoreProcess(pid, CoreKind::kTest, path, false);
}

}  // namespace xray
