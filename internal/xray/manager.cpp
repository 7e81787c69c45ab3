#include "internal/xray/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include "internal/base/fd.h"
#include "internal/base/file_write.h"
#include "internal/base/latch.h"
#include "internal/base/make_dirs.h"
#include "internal/base/sys.h"
#include "internal/config/paths.h"
#include "internal/json/reader.h"
#include "internal/xray/core_log.h"
#include "internal/xray/host_records.h"
#include "internal/xray/ports.h"
#include "internal/xray/process.h"
#include "internal/xray/throwaway_cores.h"

namespace xray {

std::optional<ProcessRecord> coreProcess;

namespace {

// Writes `text` as a new file that replaces the old one. The file holds the outbound's
// credentials, so it is 0600 from its creation, and a reader of an older, wider file never sees
// them.
Result<void> WriteConfigFile(const std::string& path, std::string_view text) {
  return sys::WriteFileAtomically(path, text, 0600);
}

// Spawns `rec` with its standard output and error appended to the core log at `log_path`, or on
// the null device when the log cannot be opened (or is not a file of ours). The core holds its
// own copies; the host never writes to the log, so its handle is closed again at once.
Result<pid_t> SpawnWithLog(ProcessRecord& rec, const std::string& log_path) {
  Result<sys::Fd> log = OpenCoreLog(log_path);
  rec.output_fd = log ? log->get() : -1;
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
  const ProcessRecord rec = MakeRecord(installDir, config_path);
  Result<pid_t> pid = Spawn(rec);
  if (!pid) {
    ::unlink(config_path.c_str());
    return Wrap("failed to start xray: ", pid.error());
  }
  TestCores().Add(*pid, config_path);
  RecordCore(*pid, CoreKind::kTest, rec.argv);
  return pid;
}

// Ends a registered test core and removes its configuration, unless someone else has taken it
// out to end it; says whether it was this call.
bool EndTestCore(pid_t pid, const std::string& config_path) {
  if (!TestCores().TakeToEnd(pid)) return false;
  KillAndReap(pid);
  ::unlink(config_path.c_str());
  ForgetCore(pid);
  TestCores().Leave();
  return true;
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

// Runs `attempt` until it succeeds, fails for another reason than a port that another program
// took (which it reports through its argument), or kStartAttempts have been made.
template <typename T, typename Attempt>
Result<T> WithNewPortsWhileTaken(Attempt attempt) {
  for (int i = 1;; ++i) {
    bool port_taken = false;
    Result<T> result = attempt(&port_taken);
    if (result || !port_taken || i == kStartAttempts) return result;
  }
}

// One start of the long-lived core on a newly probed port.
Result<int64_t> StartOnce(std::string_view installDir, std::string_view outboundJSON,
                          const StopWaiting& stop, bool* port_taken) {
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
  RecordCore(rec.pid, CoreKind::kLongLived, rec.argv);

  // The host's exit does not wait for a core to come up; it ends this one with the wait.
  const Readiness ready =
      WaitReady(port, rec.pid,
                {.deadline = std::chrono::steady_clock::now() + kStartReadyBound,
                 .exited = [pid = rec.pid] { return ReapIfExited(pid); },
                 .stop = [&stop]() -> std::optional<Error> {
                   if (sys::ExitLatch().triggered()) return Error{"host is exiting"};
                   return stop ? stop() : std::nullopt;
                 }});
  if (ready.kind != Readiness::Kind::kReady) {
    if (!ready.ended) KillAndReap(rec.pid);
    ForgetCore(rec.pid);
    *port_taken = ready.kind == Readiness::Kind::kPortTaken;
    return Wrap("failed to start xray: ", ready.error);
  }
  rec.port = reserved.Keep();
  coreProcess = std::move(rec);
  return port;
}

// Spawns a test core with `text` for the ports held in `reserved`, its configuration named after
// the first, and waits until it listens on each; one test core per port. The last test done with
// the core ends it.
Result<std::vector<TestCore>> LaunchAndWait(std::string_view installDir,
                                            std::vector<PortReservation> reserved,
                                            std::string_view text, bool* port_taken) {
  const std::string dir = config::GetConfigDir(installDir);
  (void)sys::MakeDirs(dir);  // a missing directory shows as the failed write
  const std::string config_path =
      config::JoinPath({dir, "config_test_" + std::to_string(reserved[0].port()) + ".json"});

  if (!TestCores().Enter()) return Error{"failed to start xray: host is exiting"};
  Result<pid_t> spawned = LaunchTestCore(installDir, config_path, text);
  TestCores().Leave();
  if (!spawned) return spawned.error();
  const pid_t pid = *spawned;
  // The core binds every inbound before it runs, so after the first the others are quick.
  for (const PortReservation& r : reserved) {
    const Readiness ready =
        WaitReady(r.port(), pid,
                  {.deadline = std::chrono::steady_clock::now() + kTestReadyBound,
                   .exited = [pid] { return TestCores().TakeIfExited(pid); }});
    if (ready.kind != Readiness::Kind::kReady) {
      if (!ready.ended) (void)EndTestCore(pid, config_path);
      *port_taken = ready.kind == Readiness::Kind::kPortTaken;
      return Wrap("failed to start xray: ", ready.error);
    }
  }

  // Once EndAllTestCores has taken the core, its ports stay reserved: no core starts after that.
  struct Shared {
    std::atomic<size_t> users;
    std::vector<int64_t> ports;
  };
  auto shared = std::make_shared<Shared>();
  shared->users = reserved.size();
  std::vector<TestCore> cores;
  for (PortReservation& r : reserved) {
    TestCore core;
    core.port = r.Keep();
    shared->ports.push_back(core.port);
    core.cleanup = [shared, pid, config_path] {
      if (shared->users.fetch_sub(1) != 1) return;
      if (!EndTestCore(pid, config_path)) return;
      for (int64_t port : shared->ports) PortReservation::Release(port);
    };
    cores.push_back(std::move(core));
  }
  return cores;
}

// One start of a test core on a newly probed port.
Result<TestCore> StartTestOnce(std::string_view installDir, std::string_view outboundJSON,
                               bool* port_taken) {
  Result<Configured> configured = ReservePortAndConfigure(outboundJSON);
  if (!configured) return configured.error();
  std::vector<PortReservation> reserved;
  reserved.push_back(std::move(configured->reserved));
  Result<std::vector<TestCore>> cores =
      LaunchAndWait(installDir, std::move(reserved), configured->text, port_taken);
  if (!cores) return cores.error();
  return std::move(cores->front());
}

// One start of a core shared by the tests of `outbounds`, each on a newly probed port.
Result<std::vector<TestCore>> StartSharedOnce(std::string_view installDir,
                                              const std::vector<json::Document>& outbounds,
                                              bool* port_taken) {
  std::vector<PortReservation> reserved;
  std::vector<int64_t> ports;
  reserved.reserve(outbounds.size());
  for (size_t k = 0; k < outbounds.size(); ++k) {
    Result<PortReservation> port = PortReservation::Take();
    if (!port) return Wrap("no free port: ", port.error());
    ports.push_back(port->port());
    reserved.push_back(std::move(*port));
  }
  Result<std::string> text = generateSharedConfig(ports, outbounds);
  if (!text) return text.error();
  return LaunchAndWait(installDir, std::move(reserved), *text, port_taken);
}

// Starts the tests at `which` (indices into `outbounds` and `results`, whose documents are in
// `docs`) on one core, or, should it not start, each half of them the same way.
void StartShared(std::string_view installDir, const std::vector<std::string_view>& outbounds,
                 const std::vector<json::Document>& docs, const std::vector<size_t>& which,
                 std::vector<std::optional<Result<TestCore>>>& results) {
  if (which.size() == 1) {
    results[which[0]] = StartTest(installDir, outbounds[which[0]]);
    return;
  }
  std::vector<json::Document> group;
  group.reserve(which.size());
  for (size_t i : which) group.push_back(docs[i]);
  Result<std::vector<TestCore>> cores = WithNewPortsWhileTaken<std::vector<TestCore>>(
      [&](bool* port_taken) { return StartSharedOnce(installDir, group, port_taken); });
  if (cores) {
    for (size_t k = 0; k < which.size(); ++k) results[which[k]] = std::move((*cores)[k]);
    return;
  }
  if (sys::ExitLatch().triggered() || !TestCores().Enter()) {
    for (size_t i : which) results[i] = cores.error();
    return;
  }
  TestCores().Leave();
  const auto middle = which.begin() + static_cast<std::ptrdiff_t>(which.size() / 2);
  StartShared(installDir, outbounds, docs, std::vector<size_t>(which.begin(), middle), results);
  StartShared(installDir, outbounds, docs, std::vector<size_t>(middle, which.end()), results);
}

}  // namespace

std::vector<Result<TestCore>> StartTests(std::string_view installDir,
                                         const std::vector<std::string_view>& outbounds) {
  std::vector<std::optional<Result<TestCore>>> results(outbounds.size());
  std::vector<json::Document> docs(outbounds.size());
  std::vector<size_t> shareable;
  for (size_t i = 0; i < outbounds.size(); ++i) {
    json::Result<json::Document> doc = json::Parse(outbounds[i]);
    if (doc && Shareable(*doc)) {
      docs[i] = std::move(*doc);
      shareable.push_back(i);
    } else {
      results[i] = StartTest(installDir, outbounds[i]);
    }
  }
  if (!shareable.empty()) StartShared(installDir, outbounds, docs, shareable, results);
  std::vector<Result<TestCore>> out;
  out.reserve(results.size());
  for (std::optional<Result<TestCore>>& r : results) out.push_back(std::move(*r));
  return out;
}

void Stop() {
  if (coreProcess && coreProcess->pid > 0) {
    KillAndReap(coreProcess->pid);
    ForgetCore(coreProcess->pid);
    PortReservation::Release(coreProcess->port);
    coreProcess.reset();
  }
}

Result<int64_t> Start(std::string_view installDir, std::string_view outboundJSON,
                      const StopWaiting& stop) {
  Stop();
  EndCoresOfEndedHosts();
  return WithNewPortsWhileTaken<int64_t>(
      [&](bool* port_taken) { return StartOnce(installDir, outboundJSON, stop, port_taken); });
}

Result<TestCore> StartTest(std::string_view installDir, std::string_view outboundJSON) {
  return WithNewPortsWhileTaken<TestCore>(
      [&](bool* port_taken) { return StartTestOnce(installDir, outboundJSON, port_taken); });
}

}  // namespace xray
