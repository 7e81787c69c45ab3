#include "internal/xray/running_core.h"

#include <utility>

#include "internal/config/paths.h"
#include "internal/platform/file_system.h"
#include "internal/xray/core_end.h"
#include "internal/xray/core_log.h"
#include "internal/xray/throwaway_cores.h"

namespace xray {
namespace {

// Writes the configuration as `kind` wants it; false in `*created` when a test core's file
// stands already.
Result<bool> WriteConfig(CoreKind kind, const std::string& path, const platform::Producer& text) {
  if (kind == CoreKind::kTest) return platform::CreateNewFile(path, text, 0600);
  // The file holds the outbound's credentials, so it is 0600 from its creation, and a reader of
  // an older, wider file never sees them.
  if (Result<void> written = platform::ReplaceFile(path, text, platform::ReplaceOptions{});
      !written) {
    return written.error();
  }
  return true;
}

// Spawns the core, the long-lived one with its standard output and error appended to the core
// log (or on the null device when the log cannot be opened, or is not a file of ours). The core
// holds its own copies; the host never writes to the log, so its handle is closed again at once.
Result<platform::ProcessId> SpawnCore(std::string_view installDir, CoreKind kind,
                                      const std::vector<std::string>& argv) {
  if (kind == CoreKind::kTest) return Spawn(argv[0], argv);
  Result<platform::Fd> log = OpenCoreLog(config::GetLogFile(installDir));
  return Spawn(argv[0], argv, log ? log->get() : platform::kNoHandle);
}

}  // namespace

Result<RunningCore> RunningCore::Launch(std::string_view installDir, CoreKind kind,
                                        const std::string& config_path,
                                        const platform::Producer& text, bool* port_taken) {
  const bool test = kind == CoreKind::kTest;
  if (test && !TestCores().Enter()) return Error{"failed to start xray: host is exiting"};
  // Busy work for the registry from the file's creation until the core is in it.
  struct Busy {
    bool on;
    ~Busy() {
      if (on) TestCores().Leave();
    }
  } busy{test};
  Result<bool> written = WriteConfig(kind, config_path, text);
  if (!written) return written.error();
  if (!*written) {
    *port_taken = true;
    return Error{"failed to start xray: " + config_path + " is in use by another host"};
  }
  std::vector<std::string> argv = {config::GetCoreFile(installDir), "-c", config_path};
  Result<platform::ProcessId> pid = SpawnCore(installDir, kind, argv);
  if (!pid) {
    if (test) (void)platform::RemoveFile(config_path);
    return Wrap("failed to start xray: ", pid.error());
  }
  if (test) TestCores().Add(*pid, config_path);
  RecordCore(*pid, kind, argv);
  return RunningCore(kind, *pid, std::move(argv));
}

RunningCore::RunningCore(RunningCore&& other) noexcept
    : kind_(other.kind_),
      pid_(other.pid_),
      argv_(std::move(other.argv_)),
      ports_(std::move(other.ports_)),
      reaped_(other.reaped_),
      ended_(std::exchange(other.ended_, true)) {}

RunningCore& RunningCore::operator=(RunningCore&& other) noexcept {
  if (this == &other) return *this;
  End();
  kind_ = other.kind_;
  pid_ = other.pid_;
  argv_ = std::move(other.argv_);
  ports_ = std::move(other.ports_);
  reaped_ = other.reaped_;
  ended_ = std::exchange(other.ended_, true);
  return *this;
}

Readiness RunningCore::WaitReady(int64_t port, std::chrono::steady_clock::time_point deadline,
                                 const std::function<std::optional<Error>()>& stop) {
  return xray::WaitReady(
      port, pid_, {.deadline = deadline, .exited = [this] { return ReapIfEnded(); }, .stop = stop});
}

std::optional<Error> RunningCore::ReapIfEnded() {
  if (kind_ == CoreKind::kTest) return TestCores().TakeIfExited(pid_);
  std::optional<Error> end = ReapIfExited(pid_);
  if (end) reaped_ = true;
  return end;
}

void RunningCore::End() {
  if (!ended_) {
    ended_ = true;
    if (kind_ == CoreKind::kLongLived) {
      // One that has been reaped is not signalled: its pid may be another process's by now.
      EndCoreProcess(pid_, kind_, argv_[2], reaped_);
    } else if (TestCores().TakeToEnd(pid_)) {
      EndCoreProcess(pid_, kind_, argv_[2], false);
      TestCores().Leave();
    }
  }
  ports_.clear();
}

void RunningCore::HoldPorts(std::vector<PortReservation> ports) {
  for (PortReservation& p : ports) ports_.push_back(std::move(p));
}

std::vector<PortReservation> RunningCore::TakePorts() { return std::exchange(ports_, {}); }

}  // namespace xray
