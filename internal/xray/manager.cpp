#include "internal/xray/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/config/paths.h"
#include "internal/json/reader.h"
#include "internal/platform/child.h"
#include "internal/platform/fd.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/file_write.h"
#include "internal/platform/latch.h"
#include "internal/platform/make_dirs.h"
#include "internal/platform/sys.h"
#include "internal/xray/core_log.h"
#include "internal/xray/host_records.h"
#include "internal/xray/ports.h"
#include "internal/xray/process.h"
#include "internal/xray/throwaway_cores.h"

namespace xray {

std::optional<ProcessRecord> coreProcess;

namespace {

// How long a START waits for another host's START to let go of config_run.json: longer than that
// host may wait for its core.
constexpr std::chrono::milliseconds kRunLockBound = 2 * kStartReadyBound;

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
  rec.path = config::GetCoreFile(installDir);
  rec.argv = {rec.path, "-c", config_path};
  return rec;
}

// Writes a test configuration and spawns its core, registered. Removes the file again when the
// spawn fails. The file is created anew, so that a core never reads another host's configuration
// for the same port: where one stands, the port counts as taken (`port_taken`).
Result<pid_t> LaunchTestCore(std::string_view installDir, const std::string& config_path,
                             const sys::Producer& text, bool* port_taken) {
  Result<bool> created = sys::CreateNewFile(config_path, text, 0600);
  if (!created) return created.error();
  if (!*created) {
    *port_taken = true;
    return Error{"failed to start xray: " + config_path + " is in use by another host"};
  }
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

// The long-lived core's configuration, kept to start it again should it end by itself, and what
// tells its end. Beside coreProcess, and as it, for the message loop's thread only.
std::string core_config;
sys::Fd core_end_watch;
pid_t ended_core_pid = 0;  // the long-lived core once ReapCoreIfEnded has reaped it

// Writes config_run.json with `text` and starts the long-lived core with it, and waits for it to
// listen on `port`, as Start describes. The record of a core that listens (or may still come up);
// a core that does not is ended, and `port_taken` says whether another program has the port.
Result<ProcessRecord> LaunchLongLived(std::string_view installDir, int64_t port,
                                      std::string_view text, const StopWaiting& stop,
                                      bool* port_taken) {
  const std::string dir = config::GetConfigDir(installDir);
  if (Result<void> made = sys::MakeDirs(dir); !made) return made.error();
  const std::string config_path = config::JoinPath({dir, "config_run.json"});
  // Another host of this user may be writing its own config_run.json: each holds the lock from
  // its write until its core has listened, and so has read the file.
  Result<sys::FileLock> lock = sys::FileLock::Acquire(
      config::GetRunLockFile(installDir), kRunLockBound,
      [&stop] { return sys::ExitLatch().triggered() || (stop && stop().has_value()); });
  if (!lock) return Wrap("failed to start xray: ", lock.error());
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
  rec.port = port;
  return rec;
}

// Makes `rec`, started with `text`, the long-lived core.
void KeepLongLived(ProcessRecord rec, std::string text) {
  core_end_watch = sys::OpenExitWatch(rec.pid);
  core_config = std::move(text);
  ended_core_pid = 0;
  coreProcess = std::move(rec);
}

// Forgets the long-lived core, which has been reaped, and gives its port up.
void ForgetLongLived() {
  ForgetCore(coreProcess->pid);
  PortReservation::Release(coreProcess->port);
  coreProcess.reset();
  core_config.clear();
  core_end_watch.reset();
  ended_core_pid = 0;
}

// One start of the long-lived core on a newly probed port.
Result<int64_t> StartOnce(std::string_view installDir, std::string_view outboundJSON,
                          const StopWaiting& stop, bool* port_taken) {
  Result<Configured> configured = ReservePortAndConfigure(outboundJSON);
  if (!configured) return configured.error();
  PortReservation& reserved = configured->reserved;
  Result<ProcessRecord> rec =
      LaunchLongLived(installDir, reserved.port(), configured->text, stop, port_taken);
  if (!rec) return rec.error();
  rec->port = reserved.Keep();
  const int64_t port = rec->port;
  KeepLongLived(std::move(*rec), std::move(configured->text));
  return port;
}

// What the tests of one test core share: how many still use it, its ports, its end once seen, and
// what their checks said.
struct SharedCore {
  std::atomic<size_t> users;
  std::vector<int64_t> ports;
  std::mutex mu;
  std::condition_variable said;
  std::optional<Error> end;
  bool reaped = false;  // Ended reaped the core, not EndAllTestCores
  size_t reports = 0;
  size_t timeouts = 0;

  std::optional<Error> Ended(pid_t pid, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::lock_guard<std::mutex> lock(mu);
    for (;;) {
      if (end) return end;
      // EndAllTestCores may have taken it ("host is exiting"): an end all the same.
      end = TestCores().TakeIfExited(pid, &reaped);
      if (end || std::chrono::steady_clock::now() >= deadline) return end;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  bool Reaped() {
    std::lock_guard<std::mutex> lock(mu);
    return reaped;
  }

  bool AllTimedOut(bool timed_out, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mu);
    ++reports;
    if (timed_out) ++timeouts;
    said.notify_all();
    if (!timed_out || ports.size() < 2) return false;
    said.wait_for(lock, bound, [this] { return reports == ports.size(); });
    return timeouts == ports.size();
  }
};

// Spawns a test core with `text` for the ports held in `reserved`, its configuration named after
// the first, and waits until it listens on each; one test core per port. The last test done with
// the core ends it.
Result<std::vector<TestCore>> LaunchAndWait(std::string_view installDir,
                                            std::vector<PortReservation> reserved,
                                            const sys::Producer& text, bool* port_taken) {
  const std::string dir = config::GetConfigDir(installDir);
  (void)sys::MakeDirs(dir);  // a missing directory shows as the failed write
  const std::string config_path =
      config::JoinPath({dir, "config_test_" + std::to_string(reserved[0].port()) + ".json"});

  if (!TestCores().Enter()) return Error{"failed to start xray: host is exiting"};
  Result<pid_t> spawned = LaunchTestCore(installDir, config_path, text, port_taken);
  TestCores().Leave();
  if (!spawned) return spawned.error();
  const pid_t pid = *spawned;
  // The core binds every inbound before it runs, so after the first the others are quick. One
  // deadline for them all: a member that keeps the core from listening must not hold the
  // start-up for a bound per inbound. A shared core that misses it counts as failed, so that the
  // group is halved; a lone core may still come up, as a slow one would.
  const auto deadline = std::chrono::steady_clock::now() + kTestReadyBound;
  for (const PortReservation& r : reserved) {
    Readiness ready = WaitReady(r.port(), pid, {.deadline = deadline, .exited = [pid] {
                                                  return TestCores().TakeIfExited(pid);
                                                }});
    if (ready.timed_out && reserved.size() > 1) {
      ready.kind = Readiness::Kind::kFailed;
      ready.error = Error{"core did not listen on port " + std::to_string(r.port()) + " within " +
                          std::to_string(kTestReadyBound.count()) + " s"};
    }
    if (ready.kind != Readiness::Kind::kReady) {
      if (!ready.ended) (void)EndTestCore(pid, config_path);
      *port_taken = ready.kind == Readiness::Kind::kPortTaken;
      return Wrap("failed to start xray: ", ready.error);
    }
  }

  auto shared = std::make_shared<SharedCore>();
  shared->users = reserved.size();
  std::vector<TestCore> cores;
  for (PortReservation& r : reserved) {
    TestCore core;
    core.port = r.Keep();
    shared->ports.push_back(core.port);
    core.shared = reserved.size() > 1;
    core.cleanup = [shared, pid, config_path] {
      if (shared->users.fetch_sub(1) != 1) return;
      // Once EndAllTestCores has taken the core, its ports stay reserved: no core starts after
      // that.
      if (!EndTestCore(pid, config_path) && !shared->Reaped()) return;
      for (int64_t port : shared->ports) PortReservation::Release(port);
    };
    core.ended = [shared, pid](std::chrono::milliseconds grace) {
      return shared->Ended(pid, grace);
    };
    core.all_timed_out = [shared](bool timed_out, std::chrono::milliseconds bound) {
      return shared->AllTimedOut(timed_out, bound);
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
  Result<std::vector<TestCore>> cores = LaunchAndWait(
      installDir, std::move(reserved),
      [&text = configured->text](const sys::Emit& emit) { return emit(text); }, port_taken);
  if (!cores) return cores.error();
  return std::move(cores->front());
}

// One start of a core shared by the tests of `outbounds`, each on a newly probed port.
Result<std::vector<TestCore>> StartSharedOnce(std::string_view installDir,
                                              const std::vector<std::string_view>& outbounds,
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
  return LaunchAndWait(
      installDir, std::move(reserved),
      [&](const sys::Emit& emit) { return generateSharedConfig(ports, outbounds, emit); },
      port_taken);
}

// Starts the tests at `which` (indices into `outbounds` and `results`, whose documents are in
// shareable) on one core, or, should it not start, each half of them the same way.
void StartShared(std::string_view installDir, const std::vector<std::string_view>& outbounds,
                 const std::vector<size_t>& which,
                 std::vector<std::optional<Result<TestCore>>>& results) {
  if (which.size() == 1) {
    results[which[0]] = StartTest(installDir, outbounds[which[0]]);
    return;
  }
  std::vector<std::string_view> group;
  group.reserve(which.size());
  for (size_t i : which) group.push_back(outbounds[i]);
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
  StartShared(installDir, outbounds, std::vector<size_t>(which.begin(), middle), results);
  StartShared(installDir, outbounds, std::vector<size_t>(middle, which.end()), results);
}

}  // namespace

std::vector<Result<TestCore>> StartTests(std::string_view installDir,
                                         const std::vector<std::string_view>& outbounds) {
  std::vector<std::optional<Result<TestCore>>> results(outbounds.size());
  std::vector<size_t> shareable;
  for (size_t i = 0; i < outbounds.size(); ++i) {
    // Parsed here only to be judged: the shared configuration parses each again as it writes it,
    // so that a group's documents are never all held at once.
    Result<json::Document> doc = json::Parse(outbounds[i]);
    if (doc && Shareable(*doc)) {
      shareable.push_back(i);
    } else {
      results[i] = StartTest(installDir, outbounds[i]);
    }
  }
  if (!shareable.empty()) StartShared(installDir, outbounds, shareable, results);
  std::vector<Result<TestCore>> out;
  out.reserve(results.size());
  for (std::optional<Result<TestCore>>& r : results) out.push_back(std::move(*r));
  return out;
}

void Stop() {
  if (coreProcess && coreProcess->pid > 0) {
    // One that has been reaped is not signalled: its pid may be another process's by now.
    if (ended_core_pid != coreProcess->pid) KillAndReap(coreProcess->pid);
    ForgetLongLived();
  }
}

int CoreEndFd() {
  if (!coreProcess) return kNoCore;
  return core_end_watch.valid() ? core_end_watch.get() : kCoreEndUnwatched;
}

std::optional<Error> ReapCoreIfEnded() {
  if (!coreProcess || coreProcess->pid <= 0) return std::nullopt;
  std::optional<Error> end = ReapIfExited(coreProcess->pid);
  if (end) ended_core_pid = coreProcess->pid;
  return end;
}

Result<int64_t> Restart(std::string_view installDir, const StopWaiting& stop, bool* port_taken) {
  if (!coreProcess || ended_core_pid != coreProcess->pid) {
    return Error{"failed to start xray: no ended core to start again"};
  }
  ForgetCore(coreProcess->pid);
  core_end_watch.reset();
  const int64_t port = coreProcess->port;
  Result<ProcessRecord> rec = LaunchLongLived(installDir, port, core_config, stop, port_taken);
  if (!rec) return rec.error();
  std::string text = std::move(core_config);
  KeepLongLived(std::move(*rec), std::move(text));
  return port;
}

void ForgetEndedCore() {
  if (coreProcess && ended_core_pid == coreProcess->pid) ForgetLongLived();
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
