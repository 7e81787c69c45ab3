#include <initializer_list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/no_destructor.h"
#include "internal/platform/child_table.h"
#include "internal/platform/exit_status.h"

namespace platform::win32 {
namespace {

struct Entry {
  std::shared_ptr<ChildHandles> handles;
  bool reaped = false;  // kept only for its group, whose job still holds processes
};

class Table {
 public:
  void Add(ProcessId pid, HANDLE process, HANDLE job) {
    std::lock_guard<std::mutex> lock(mu_);
    // The groups of reaped leaders that have emptied since are dropped here, so that the table
    // does not grow with groups that nobody awaited.
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = Gone(it->second) ? entries_.erase(it) : std::next(it);
    }
    entries_[pid] = Entry{std::make_shared<ChildHandles>(process, job), false};
  }

  ChildRef Find(ProcessId pid, bool reaped_too) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(pid);
    if (it == entries_.end() || (it->second.reaped && !reaped_too)) return nullptr;
    return it->second.handles;
  }

  // Marks the ended child `pid` reaped and reads its exit code; false when it is none or was
  // reaped already.
  bool Take(ProcessId pid, int* status) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(pid);
    if (it == entries_.end() || it->second.reaped) return false;
    DWORD code = 0;
    if (!::GetExitCodeProcess(it->second.handles->process, &code)) code = kKilledExitCode;
    *status = static_cast<int>(code);
    it->second.reaped = true;
    if (Gone(it->second)) entries_.erase(it);
    return true;
  }

  void ForgetIfGone(ProcessId leader) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(leader);
    if (it != entries_.end() && Gone(it->second)) entries_.erase(it);
  }

  // The groups kept now, by their leaders.
  std::vector<std::pair<ProcessId, ChildRef>> Groups() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<ProcessId, ChildRef>> groups;
    for (const auto& [pid, entry] : entries_) {
      if (entry.handles->job != nullptr) groups.emplace_back(pid, entry.handles);
    }
    return groups;
  }

 private:
  static bool Gone(const Entry& e) {
    return e.reaped && (e.handles->job == nullptr || JobIsEmpty(e.handles->job));
  }

  std::mutex mu_;
  std::map<ProcessId, Entry> entries_;
};

Table& Children() {
  // Threads may still reap while the process exits.
  static sys::NoDestructor<Table> table;
  return *table;
}

}  // namespace

ChildHandles::~ChildHandles() {
  if (job != nullptr) ::CloseHandle(job);
  if (process != nullptr) ::CloseHandle(process);
}

void AddChild(ProcessId pid, HANDLE process, HANDLE job) { Children().Add(pid, process, job); }

ChildRef FindChild(ProcessId pid) { return Children().Find(pid, false); }

ChildRef FindGroup(ProcessId leader) {
  ChildRef child = Children().Find(leader, true);
  return child != nullptr && child->job != nullptr ? child : nullptr;
}

ChildState TryReap(ProcessId pid, int* status) {
  const ChildRef child = FindChild(pid);
  if (child == nullptr) return ChildState::kNone;
  if (::WaitForSingleObject(child->process, 0) != WAIT_OBJECT_0) return ChildState::kRunning;
  return Children().Take(pid, status) ? ChildState::kReaped : ChildState::kNone;
}

bool ReapWhenEnded(ProcessId pid, int* status) {
  // The reference keeps the handle open for the wait, also when another thread reaps meanwhile.
  const ChildRef child = FindChild(pid);
  if (child == nullptr) return false;
  ::WaitForSingleObject(child->process, INFINITE);
  return Children().Take(pid, status);
}

bool JobIsEmpty(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr)) {
    return true;
  }
  return info.ActiveProcesses == 0;
}

void ForgetGroupIfGone(ProcessId leader) { Children().ForgetIfGone(leader); }

HANDLE OpenToLookAt(ProcessId pid, DWORD more_access) {
  for (const DWORD access : {PROCESS_QUERY_INFORMATION, PROCESS_QUERY_LIMITED_INFORMATION}) {
    if (HANDLE h = ::OpenProcess(access | more_access, FALSE, static_cast<DWORD>(pid))) return h;
    if (::GetLastError() != ERROR_ACCESS_DENIED) break;
  }
  return nullptr;
}

ProcessId LeaderHolding(HANDLE process) {
  for (const auto& [leader, child] : Children().Groups()) {
    BOOL in = FALSE;
    if (::IsProcessInJob(process, child->job, &in) && in) return leader;
  }
  return 0;
}

}  // namespace platform::win32
