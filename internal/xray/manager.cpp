#include "internal/xray/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fd.h"
#include "internal/base/latch.h"
#include "internal/base/make_dirs.h"
#include "internal/base/sys.h"
#include "internal/config/paths.h"
#include "internal/xray/ports.h"
#include "internal/xray/process.h"
#include "internal/xray/throwaway_cores.h"

namespace xray {

std::optional<ProcessRecord> coreProcess;

namespace {

// Writes `text` as the whole file. The file holds the outbound's credentials, so it is 0600
// before any of them is written, also when an older file with a wider mode is rewritten.
Result<void> WriteConfigFile(const std::string& path, std::string_view text) {
  const sys::Fd fd(sys::OpenCloexec(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (!fd.valid()) return sys::SysError("open", path, errno);
  if (::fchmod(fd.get(), 0600) < 0) return sys::SysError("chmod", path, errno);
  if (int err = sys::WriteAll(fd.get(), text); err != 0) return sys::SysError("write", path, err);
  return {};
}

// Spawns `rec` with its standard output and error appended to the core log at `log_path`, or on
// the null device when the log cannot be opened. The core holds its own copies; the host never
// writes to the log, so its handle is closed again at once.
Result<pid_t> SpawnWithLog(ProcessRecord& rec, const std::string& log_path) {
  const sys::Fd log(sys::OpenCloexec(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644));
  rec.output_fd = log.get();
  Result<pid_t> pid = Spawn(rec);
  rec.output_fd = -1;
  return pid;
}

ProcessRecord MakeRecord(std::string_view installDir, const std::string& config_path) {
  ProcessRecord rec;
  rec.path = config::JoinPath({config::GetBinDir(installDir), "xray"});
  rec.argv = {rec.path, "-c", config_path};
  return rec;
}

// Writes a test configuration and spawns its core, registered. Removes the file again when the
// spawn fails.
Result<pid_t> LaunchTestCore(std::string_view installDir, const std::string& config_path,
                             std::string_view text) {
  if (Result<void> written = WriteConfigFile(config_path, text); !written) return written.error();
  Result<pid_t> pid = Spawn(MakeRecord(installDir, config_path));
  if (!pid) {
    ::unlink(config_path.c_str());
    return Wrap("failed to start xray: ", pid.error());
  }
  TestCores().Add(*pid, config_path);
  return pid;
}

// What both starts begin with: a port held for the new core, and the core's configuration for it.
struct Configured {
  PortReservation reserved;
  std::string text;
};

Result<Configured> ReservePortAndConfigure(std::string_view outboundJSON) {
  Result<PortReservation> reserved = PortReservation::Take();
  if (!reserved) return Wrap("no free port: ", reserved.error());
  Result<std::string> text = generateConfig(reserved->port(), outboundJSON);
  if (!text) return text.error();
  return Configured{std::move(*reserved), std::move(*text)};
}

}  // namespace

void Stop() {
  if (coreProcess && coreProcess->pid > 0) {
    KillAndReap(coreProcess->pid);
    PortReservation::Release(coreProcess->port);
    coreProcess.reset();
  }
}

Result<int64_t> Start(std::string_view installDir, std::string_view outboundJSON) {
  Stop();
  Result<Configured> configured = ReservePortAndConfigure(outboundJSON);
  if (!configured) return configured.error();
  PortReservation& reserved = configured->reserved;
  const std::string& text = configured->text;
  const int64_t port = reserved.port();
  const std::string dir = config::GetConfigDir(installDir);
  if (Result<void> made = sys::MakeDirs(dir); !made) return made.error();
  const std::string config_path = config::JoinPath({dir, "config_run.json"});
  if (Result<void> written = WriteConfigFile(config_path, text); !written) {
    return written.error();
  }

  ProcessRecord rec = MakeRecord(installDir, config_path);
  // Without a log the core's output goes to the null device, unreported.
  Result<pid_t> pid = SpawnWithLog(rec, config::GetLogFile(installDir));
  if (!pid) return Wrap("failed to start xray: ", pid.error());
  rec.pid = *pid;

  // The host's exit does not wait for a core to come up; it ends this one with the wait.
  bool exiting = false;
  Result<void> ready = WaitReady(port, [&]() -> std::optional<Error> {
    exiting = sys::ExitLatch().triggered();
    if (exiting) return Error{"host is exiting"};
    return ReapIfExited(rec.pid);
  });
  if (exiting) KillAndReap(rec.pid);
  if (!ready) return Wrap("failed to start xray: ", ready.error());
  rec.port = reserved.Keep();
  coreProcess = std::move(rec);
  return port;
}

Result<TestCore> StartTest(std::string_view installDir, std::string_view outboundJSON) {
  Result<Configured> configured = ReservePortAndConfigure(outboundJSON);
  if (!configured) return configured.error();
  PortReservation& reserved = configured->reserved;
  const std::string& text = configured->text;
  const int64_t port = reserved.port();
  const std::string dir = config::GetConfigDir(installDir);
  (void)sys::MakeDirs(dir);  // a missing directory shows as the failed write
  const std::string config_path =
      config::JoinPath({dir, "config_test_" + std::to_string(port) + ".json"});

  if (!TestCores().Enter()) return Error{"failed to start xray: host is exiting"};
  Result<pid_t> spawned = LaunchTestCore(installDir, config_path, text);
  TestCores().Leave();
  if (!spawned) return spawned.error();
  const pid_t pid = *spawned;
  Result<void> ready = WaitReady(port, [pid] { return TestCores().TakeIfExited(pid); });
  if (!ready) return Wrap("failed to start xray: ", ready.error());

  TestCore core;
  core.port = reserved.Keep();
  // Once EndAllTestCores has taken the core, its port stays reserved: no core starts after that.
  core.cleanup = [pid, port, config_path] {
    if (!TestCores().TakeToEnd(pid)) return;
    KillAndReap(pid);
    ::unlink(config_path.c_str());
    PortReservation::Release(port);
    TestCores().Leave();
  };
  return core;
}

}  // namespace xray
