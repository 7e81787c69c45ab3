#include "internal/xray/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/sys.h"
#include "internal/config/paths.h"
#include "internal/xray/process.h"

namespace xray {

std::optional<ProcessRecord> coreProcess;

namespace {

// Creates `dir` and its missing parents, mode 0755; an existing directory is success.
Result<void> MakeDirs(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (Result<void> parent = MakeDirs(dir.substr(0, slash)); !parent) return parent;
      if (::mkdir(dir.c_str(), 0755) == 0) return {};
      err = errno;
    }
  }
  struct stat st;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    err = ENOTDIR;
  }
  return sys::SysError("mkdir", dir, err);
}

// Writes `text` as the whole file. The file holds the outbound's credentials, so it is 0600
// before any of them is written, also when an older file with a wider mode is rewritten.
Result<void> WriteConfigFile(const std::string& path, std::string_view text) {
  int fd = sys::OpenCloexec(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return sys::SysError("open", path, errno);
  Result<void> result;
  if (::fchmod(fd, 0600) < 0) {
    result = sys::SysError("chmod", path, errno);
  } else if (int err = sys::WriteAll(fd, text); err != 0) {
    result = sys::SysError("write", path, err);
  }
  sys::Close(fd);
  return result;
}

ProcessRecord MakeRecord(std::string_view installDir, const std::string& config_path) {
  ProcessRecord rec;
  rec.path = config::JoinPath({config::GetBinDir(installDir), "xray"});
  rec.argv = {rec.path, "-c", config_path};
  return rec;
}

// The running test cores by pid with their configuration files. Whoever takes a core out of the
// registry ends it: its cleanup, the readiness check that found it ended, or EndAllTestCores.
// A registered pid is never reaped by anyone else, so it cannot be reused meanwhile.
class TestCoreRegistry {
 public:
  // Spawns `rec` and registers it in one step, unless EndAll has run.
  Result<pid_t> SpawnAndAdd(const ProcessRecord& rec, const std::string& config_path) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error{"host is exiting"};
    Result<pid_t> pid = Spawn(rec);
    if (pid) cores_.emplace(*pid, config_path);
    return pid;
  }

  // Takes the core out; false if someone else already has.
  bool Take(pid_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    return cores_.erase(pid) == 1;
  }

  // Reaps and takes out a core that has ended, removing its configuration. Also an error when
  // EndAll has taken the core.
  std::optional<Error> TakeIfExited(pid_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cores_.find(pid);
    if (it == cores_.end()) return Error{"host is exiting"};
    std::optional<Error> end = ReapIfExited(pid);
    if (end) {
      ::unlink(it->second.c_str());
      cores_.erase(it);
    }
    return end;
  }

  // Refuses further spawns and takes out every core.
  std::map<pid_t, std::string> CloseAndTakeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    return std::exchange(cores_, {});
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::map<pid_t, std::string> cores_;
};

// Never destroyed: test workers may still be running while the host exits.
TestCoreRegistry& TestCores() {
  static TestCoreRegistry* registry = new TestCoreRegistry;
  return *registry;
}

}  // namespace

Result<void> Stop() {
  if (coreProcess && coreProcess->pid > 0) {
    KillAndReap(coreProcess->pid);
    coreProcess.reset();
  }
  return {};
}

Result<int64_t> StartWith(std::string installDir, const ConfigMaker& make_config) {
  (void)Stop();
  Result<int64_t> port = getFreePort();
  if (!port) return Wrap("no free port: ", port.error());
  Result<std::string> text = make_config(*port);
  if (!text) return text.error();
  const std::string dir = config::GetConfigDir(installDir);
  if (Result<void> made = MakeDirs(dir); !made) return made.error();
  const std::string config_path = config::JoinPath({dir, "config_run.json"});
  if (Result<void> written = WriteConfigFile(config_path, *text); !written) {
    return written.error();
  }

  ProcessRecord rec = MakeRecord(installDir, config_path);
  // Without a log the core's output goes to the null device, unreported.
  rec.output_fd =
      sys::OpenCloexec(config::GetLogFile(installDir).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  Result<pid_t> pid = Spawn(rec);
  // The core holds its own copies; the host never writes to the log through this one.
  if (rec.output_fd >= 0) sys::Close(rec.output_fd);
  rec.output_fd = -1;
  if (!pid) return Wrap("failed to start xray: ", pid.error());
  rec.pid = *pid;

  Result<void> ready = WaitReady(*port, [&] { return ReapIfExited(rec.pid); });
  if (!ready) return Wrap("failed to start xray: ", ready.error());
  coreProcess = std::move(rec);
  return port;
}

Result<TestCore> StartTestWith(std::string installDir, const ConfigMaker& make_config) {
  Result<int64_t> port = getFreePort();
  if (!port) return Wrap("no free port: ", port.error());
  Result<std::string> text = make_config(*port);
  if (!text) return text.error();
  const std::string dir = config::GetConfigDir(installDir);
  (void)MakeDirs(dir);  // a missing directory shows as the failed write
  const std::string config_path =
      config::JoinPath({dir, "config_test_" + std::to_string(*port) + ".json"});
  if (Result<void> written = WriteConfigFile(config_path, *text); !written) {
    return written.error();
  }

  Result<pid_t> spawned = TestCores().SpawnAndAdd(MakeRecord(installDir, config_path), config_path);
  if (!spawned) {
    ::unlink(config_path.c_str());
    return Wrap("failed to start xray: ", spawned.error());
  }
  const pid_t pid = *spawned;
  Result<void> ready = WaitReady(*port, [pid] { return TestCores().TakeIfExited(pid); });
  if (!ready) return Wrap("failed to start xray: ", ready.error());

  TestCore core;
  core.port = *port;
  core.cleanup = [pid, config_path] {
    if (!TestCores().Take(pid)) return;
    KillAndReap(pid);
    ::unlink(config_path.c_str());
  };
  return core;
}

Result<int64_t> Start(std::string installDir, std::string_view outboundJSON) {
  return StartWith(std::move(installDir),
                   [outboundJSON](int64_t port) { return generateConfig(port, outboundJSON); });
}

Result<TestCore> StartTest(std::string installDir, std::string_view outboundJSON) {
  return StartTestWith(std::move(installDir),
                       [outboundJSON](int64_t port) { return generateConfig(port, outboundJSON); });
}

void EndAllTestCores() {
  std::map<pid_t, std::string> cores = TestCores().CloseAndTakeAll();
  for (const auto& [pid, path] : cores) ::kill(pid, SIGKILL);
  for (const auto& [pid, path] : cores) {
    int status;
    sys::WaitPidRetry(pid, &status, 0);
    ::unlink(path.c_str());
  }
}

}  // namespace xray
