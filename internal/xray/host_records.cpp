#include "internal/xray/host_records.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "internal/config/paths.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/file_system.h"
#include "internal/platform/file_write.h"
#include "internal/platform/host_process.h"
#include "internal/platform/identity.h"
#include "internal/platform/make_dirs.h"
#include "internal/platform/sys.h"
#include "internal/xray/core_process.h"

namespace xray {
namespace {

constexpr char kLockSuffix[] = ".lock";
constexpr char kTakingLockSuffix[] = ".locking";  // a lock file not yet locked and in place
constexpr char kCorePrefix[] = ".core-";
constexpr char kPartSuffix[] = ".part";  // a record being written
constexpr size_t kMaxRecord = size_t{64} * 1024;

// A name for this host that no other host, now or later, has: its pid and the time it began.
std::string NewHostName() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(platform::OwnProcessId()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Writes `text` as the file `path` through a new file beside it, renamed over it, so that a
// reader finds the whole record or none. Never follows a symbolic link. False on any failure.
bool WriteWhole(const std::string& path, std::string_view text) {
  platform::ReplaceOptions options;
  options.temp_path = path + kPartSuffix;
  return static_cast<bool>(platform::WriteFileAtomically(path, text, options));
}

// The text of the record at `path`; nullopt for a file to leave alone: one that is gone, a link,
// not a regular file, another user's, or one that cannot be read now. A file longer than any
// record holds no record: an empty text.
std::optional<std::string> ReadOwnRecord(const std::string& path) {
  Result<std::string> text = platform::ReadOwnFile(path, kMaxRecord);
  if (text) return std::move(*text);
  if (platform::IsTooLarge(text.error())) return std::string();
  return std::nullopt;
}

// One core of a host as its record has it.
struct CoreRecord {
  CoreKind kind = CoreKind::kTest;
  uint64_t start_time = 0;
  platform::ProcessId pid = 0;
  std::vector<std::string> argv;
};

// The text of a record: its kind and the core's start time on a line each, then the arguments,
// each ended by a NUL (paths may hold line feeds).
std::string FormatRecord(CoreKind kind, uint64_t start_time, const std::vector<std::string>& argv) {
  std::string text = kind == CoreKind::kLongLived ? "long-lived\n" : "test\n";
  text += std::to_string(start_time) + "\n";
  for (const std::string& arg : argv) text += arg + '\0';
  return text;
}

std::optional<CoreRecord> ParseRecord(const std::string& text, platform::ProcessId pid) {
  // Never 0 or 1: a signal to the group -0 or -1 would reach this host's group or every process.
  if (pid <= 1) return std::nullopt;
  CoreRecord rec;
  rec.pid = pid;
  const size_t kind_end = text.find('\n');
  if (kind_end == std::string::npos) return std::nullopt;
  const std::string_view kind(text.data(), kind_end);
  if (kind != "long-lived" && kind != "test") return std::nullopt;
  rec.kind = kind == "test" ? CoreKind::kTest : CoreKind::kLongLived;
  const size_t start_end = text.find('\n', kind_end + 1);
  if (start_end == std::string::npos || start_end == kind_end + 1) return std::nullopt;
  const std::string start = text.substr(kind_end + 1, start_end - kind_end - 1);
  if (start.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  rec.start_time = std::stoull(start);
  for (size_t at = start_end + 1; at < text.size();) {
    const size_t end = text.find('\0', at);
    if (end == std::string::npos) return std::nullopt;
    rec.argv.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // A core's command line: the executable, "-c" and its configuration.
  if (rec.argv.size() != 3 || rec.argv[1] != "-c") return std::nullopt;
  return rec;
}

// Whether the process `rec.pid` is the recorded core and still runs.
bool StillRuns(const CoreRecord& rec) {
  Result<platform::ProcessIdentity> now = platform::IdentityOf(rec.pid);
  return now && now->start_time == rec.start_time && platform::StartedWith(*now, rec.argv) &&
         now->group == rec.pid;
}

// Whether `rec` is the command line of a core as the manager starts one for this install: the
// core at `core`, then "-c" and a configuration of the record's kind directly in `config_dir`,
// spelled as the manager spells it (so never through "..", another folder or another name).
// Only such a record may have its process ended and its configuration removed.
bool NamesOwnCore(const CoreRecord& rec, const std::string& core, const std::string& config_dir) {
  if (rec.argv[0] != core) return false;
  const std::string& config = rec.argv[2];
  const std::string name = config.substr(config.find_last_of('/') + 1);
  if (config != config::JoinPath({config_dir, name})) return false;
  return rec.kind == CoreKind::kLongLived ? config::IsRunConfigName(name)
                                          : config::IsTestConfigName(name);
}

// The lock of host `host` in `dir`, held now by this process, if that host has ended: invalid
// when it has no lock file (it never took its lock, or removed the file at its exit). nullopt
// while the host runs or takes its lock, and when its lock file cannot be looked at (a link,
// another user's file, too many open files): a host is taken for ended only on evidence.
std::optional<platform::Fd> LockOfEndedHost(const std::string& dir, const std::string& host) {
  const std::string stem = dir + "/" + host;
  for (const char* suffix : {kLockSuffix, kTakingLockSuffix}) {
    const std::string path = stem + suffix;
    if (platform::PathMissing(path)) continue;
    // Gone since the look: taken for running, the safe side.
    Result<platform::Fd> fd = platform::OpenForReading(path);
    if (!fd || !platform::TryLock(*fd)) return std::nullopt;
    if (suffix == kLockSuffix) return std::move(*fd);
  }
  return platform::Fd();
}

// The names in `dir` grouped by the host they belong to (the part before the first '.').
std::map<std::string, std::vector<std::string>> NamesByHost(const std::string& dir) {
  std::map<std::string, std::vector<std::string>> hosts;
  for (const std::string& name : platform::ListDir(dir)) {
    const size_t dot = name.find('.');
    if (dot == 0 || dot == std::string::npos) continue;
    hosts[name.substr(0, dot)].push_back(name);
  }
  return hosts;
}

}  // namespace

HostRecords::HostRecords(std::string_view installDir)
    : dir_(config::GetHostsDir(installDir)),
      core_(config::GetCoreFile(installDir)),
      config_dir_(config::GetConfigDir(installDir)),
      host_(NewHostName()) {}

bool HostRecords::TakeLock() {
  if (lock_.valid()) return true;
  if (!platform::MakeDirs(dir_)) return false;
  // The lock is taken under a name that no other host reads as a lock file, then renamed into
  // place: another host never finds this host's lock file unlocked. One that gets the file first
  // (and finds it unlocked, so removes it) makes this round fail; the next one starts anew.
  const std::string taking = dir_ + "/" + host_ + kTakingLockSuffix;
  for (int round = 0; round < 3; ++round) {
    platform::Fd fd = platform::CreateLockFile(taking);
    if (!fd.valid()) return false;
    if (platform::TryLock(fd) && platform::RenamePath(taking, dir_ + "/" + host_ + kLockSuffix)) {
      lock_ = std::move(fd);
      return true;
    }
    (void)platform::RemoveFile(taking);
  }
  return false;
}

void HostRecords::Record(platform::ProcessId pid, CoreKind kind,
                         const std::vector<std::string>& argv) {
  Result<platform::ProcessIdentity> id = platform::IdentityOf(pid);
  if (!id) return;  // it has ended already
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!TakeLock()) return;
  }
  (void)WriteWhole(dir_ + "/" + host_ + kCorePrefix + std::to_string(pid),
                   FormatRecord(kind, id->start_time, argv));
}

void HostRecords::Forget(platform::ProcessId pid) {
  (void)platform::RemoveFile(dir_ + "/" + host_ + kCorePrefix + std::to_string(pid));
}

void HostRecords::EndCoresOfEndedHosts(bool long_lived_too) {
  for (const auto& [host, names] : NamesByHost(dir_)) {
    if (host == host_) continue;
    std::optional<platform::Fd> lock = LockOfEndedHost(dir_, host);
    if (!lock) continue;
    for (const std::string& name : names) {
      const std::string path = dir_ + "/" + name;
      const std::string core_prefix = host + kCorePrefix;
      if (EndsWith(name, kPartSuffix)) {
        (void)platform::RemoveFile(path);
        continue;
      }
      if (name.rfind(core_prefix, 0) != 0) continue;
      const std::string number = name.substr(core_prefix.size());
      if (number.empty() || number.size() > 9 ||
          number.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const std::optional<std::string> text = ReadOwnRecord(path);
      if (!text) continue;
      const std::optional<CoreRecord> rec =
          ParseRecord(*text, static_cast<platform::ProcessId>(std::stol(number)));
      if (!rec || !NamesOwnCore(*rec, core_, config_dir_)) {
        (void)platform::RemoveFile(path);
        continue;
      }
      const bool runs = StillRuns(*rec);
      // The long-lived core may still carry the browser's traffic: it is left for a START or STOP.
      if (runs && rec->kind == CoreKind::kLongLived && !long_lived_too) continue;
      if (runs) KillGroup(rec->pid);
      if (rec->kind == CoreKind::kTest) (void)platform::RemoveFile(rec->argv[2]);
      (void)platform::RemoveFile(path);
    }
    // Removed while held, so no one takes the ended host for a running one meanwhile.
    if (lock->valid()) (void)platform::RemoveFile(dir_ + "/" + host + kLockSuffix);
    (void)platform::RemoveFile(dir_ + "/" + host + kTakingLockSuffix);
  }
}

void HostRecords::RemoveLockFile() {
  std::lock_guard<std::mutex> lock(mu_);
  if (lock_.valid()) (void)platform::RemoveFile(dir_ + "/" + host_ + kLockSuffix);
}

namespace {

// The host's records; null until UseHostRecords. Never destroyed: test workers may still run
// while the host exits.
std::atomic<HostRecords*> host_records{nullptr};

}  // namespace

void UseHostRecords(std::string_view installDir) {
  auto* records = new HostRecords(installDir);
  records->EndCoresOfEndedHosts(false);
  host_records.store(records);
}

void RecordCore(platform::ProcessId pid, CoreKind kind, const std::vector<std::string>& argv) {
  if (HostRecords* records = host_records.load()) records->Record(pid, kind, argv);
}

void ForgetCore(platform::ProcessId pid) {
  if (HostRecords* records = host_records.load()) records->Forget(pid);
}

void EndCoresOfEndedHosts() {
  if (HostRecords* records = host_records.load()) records->EndCoresOfEndedHosts(true);
}

void RemoveHostLockFile() {
  if (HostRecords* records = host_records.load()) records->RemoveLockFile();
}

}  // namespace xray
