#include "internal/xray/manager.h"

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
#include "internal/xray/core_config.h"
#include "internal/xray/throwaway_cores.h"

namespace xray {

std::optional<RunningCore> coreProcess;

namespace {

// How long a START waits for another host's START to let go of config_run.json: longer than that
// host may wait for its core.
constexpr std::chrono::milliseconds kRunLockBound = 2 * kStartReadyBound;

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
platform::Fd core_end_watch;

// Writes config_run.json with `text` and starts the long-lived core with it, and waits for it to
// listen on `port`, as Start describes. The core that listens (or may still come up); one that
// does not is ended, and `port_taken` says whether another program has the port.
Result<RunningCore> LaunchLongLived(std::string_view installDir, int64_t port,
                                    std::string_view text, const StopWaiting& stop,
                                    bool* port_taken) {
  if (Result<void> made = platform::MakeDirs(config::GetConfigDir(installDir)); !made) {
    return made.error();
  }
  // Another host of this user may be writing its own config_run.json: each holds the lock from
  // its write until its core has listened, and so has read the file.
  Result<platform::FileLock> lock = platform::FileLock::Acquire(
      config::GetRunLockFile(installDir), kRunLockBound,
      [&stop] { return platform::ExitLatch().triggered() || (stop && stop().has_value()); });
  if (!lock) return Wrap("failed to start xray: ", lock.error());
  Result<RunningCore> core = RunningCore::Launch(
      installDir, CoreKind::kLongLived, config::GetRunConfigFile(installDir),
      [text](const platform::Emit& emit) { return emit(text); }, port_taken);
  if (!core) return core.error();

  // The host's exit does not wait for a core to come up; it ends this one with the wait.
  const Readiness ready = core->WaitReady(port, std::chrono::steady_clock::now() + kStartReadyBound,
                                          [&stop]() -> std::optional<Error> {
                                            if (platform::ExitLatch().triggered())
                                              return Error{"host is exiting"};
                                            return stop ? stop() : std::nullopt;
                                          });
  if (ready.kind != Readiness::Kind::kReady) {
    *port_taken = ready.kind == Readiness::Kind::kPortTaken;
    return Wrap("failed to start xray: ", ready.error);
  }
  return core;
}

// Makes `core`, started with `text`, the long-lived core.
void KeepLongLived(RunningCore core, std::string text) {
  core_end_watch = platform::OpenExitWatch(core.pid());
  core_config = std::move(text);
  coreProcess = std::move(core);
}

// Ends the long-lived core, once reaped or not, and gives its port up.
void EndLongLived() {
  coreProcess.reset();
  core_config.clear();
  core_end_watch.reset();
}

// One start of the long-lived core on a newly probed port.
Result<int64_t> StartOnce(std::string_view installDir, std::string_view outboundJSON,
                          const StopWaiting& stop, bool* port_taken) {
  Result<Configured> configured = ReservePortAndConfigure(outboundJSON);
  if (!configured) return configured.error();
  const int64_t port = configured->reserved.port();
  Result<RunningCore> core = LaunchLongLived(installDir, port, configured->text, stop, port_taken);
  if (!core) return core.error();
  std::vector<PortReservation> ports;
  ports.push_back(std::move(configured->reserved));
  core->HoldPorts(std::move(ports));
  KeepLongLived(std::move(*core), std::move(configured->text));
  return port;
}

// A test core and what its tests share: its end once seen, and what their checks said. Owned
// together by its tests (TestCore::cleanup), and ended with the last of them.
struct SharedCore {
  explicit SharedCore(RunningCore running) : core(std::move(running)) {}

  RunningCore core;
  std::mutex mu;
  std::condition_variable said;
  std::optional<Error> end;
  size_t reports = 0;
  size_t timeouts = 0;

  std::optional<Error> Ended(std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::lock_guard<std::mutex> lock(mu);
    for (;;) {
      if (end) return end;
      // EndAllTestCores may have taken it ("host is exiting"): an end all the same.
      end = core.ReapIfEnded();
      if (end || std::chrono::steady_clock::now() >= deadline) return end;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  bool AllTimedOut(bool timed_out, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mu);
    const size_t tests = core.port_count();
    ++reports;
    if (timed_out) ++timeouts;
    said.notify_all();
    if (!timed_out || tests < 2) return false;
    said.wait_for(lock, bound, [this, tests] { return reports == tests; });
    return timeouts == tests;
  }
};

// The test of `shared` on `port`. Its cleanup gives up this test's share of the core, once, also
// when called through a copy; the test's other calls do not keep the core.
TestCore TestOf(const std::shared_ptr<SharedCore>& shared, int64_t port) {
  TestCore test;
  test.port = port;
  test.shared = shared->core.port_count() > 1;
  auto share = std::make_shared<std::shared_ptr<SharedCore>>(shared);
  test.cleanup = [share] { share->reset(); };
  std::weak_ptr<SharedCore> weak = shared;
  test.ended = [weak](std::chrono::milliseconds grace) -> std::optional<Error> {
    if (std::shared_ptr<SharedCore> s = weak.lock()) return s->Ended(grace);
    return Error{"host is exiting"};
  };
  test.all_timed_out = [weak](bool timed_out, std::chrono::milliseconds bound) {
    std::shared_ptr<SharedCore> s = weak.lock();
    return s && s->AllTimedOut(timed_out, bound);
  };
  return test;
}

// Spawns a test core with `text` for the ports held in `reserved`, its configuration named after
// the first, and waits until it listens on each; one test core per port. The last test done with
// the core ends it.
Result<std::vector<TestCore>> LaunchAndWait(std::string_view installDir,
                                            std::vector<PortReservation> reserved,
                                            const platform::Producer& text, bool* port_taken) {
  (void)platform::MakeDirs(
      config::GetConfigDir(installDir));  // a missing one shows as the failed write
  Result<RunningCore> core = RunningCore::Launch(
      installDir, CoreKind::kTest, config::GetTestConfigFile(installDir, reserved[0].port()), text,
      port_taken);
  if (!core) return core.error();
  // The core binds every inbound before it runs, so after the first the others are quick. One
  // deadline for them all: a member that keeps the core from listening must not hold the
  // start-up for a bound per inbound. A shared core that misses it counts as failed, so that the
  // group is halved; a lone core may still come up, as a slow one would.
  const auto deadline = std::chrono::steady_clock::now() + kTestReadyBound;
  for (const PortReservation& r : reserved) {
    Readiness ready = core->WaitReady(r.port(), deadline);
    if (ready.timed_out && reserved.size() > 1) {
      ready.kind = Readiness::Kind::kFailed;
      ready.error = Error{"core did not listen on port " + std::to_string(r.port()) + " within " +
                          std::to_string(kTestReadyBound.count()) + " s"};
    }
    if (ready.kind != Readiness::Kind::kReady) {
      *port_taken = ready.kind == Readiness::Kind::kPortTaken;
      return Wrap("failed to start xray: ", ready.error);
    }
  }

  std::vector<int64_t> ports;
  ports.reserve(reserved.size());
  for (const PortReservation& r : reserved) ports.push_back(r.port());
  core->HoldPorts(std::move(reserved));
  auto shared = std::make_shared<SharedCore>(std::move(*core));
  std::vector<TestCore> tests;
  tests.reserve(ports.size());
  for (int64_t port : ports) tests.push_back(TestOf(shared, port));
  return tests;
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
      [&text = configured->text](const platform::Emit& emit) { return emit(text); }, port_taken);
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
      [&](const platform::Emit& emit) { return generateSharedConfig(ports, outbounds, emit); },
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
  if (platform::ExitLatch().triggered() || !TestCores().Enter()) {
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
  if (coreProcess) EndLongLived();
}

void EndAllTestCores() { TestCores().EndAll(); }

platform::Handle CoreEndFd() {
  if (!coreProcess) return kNoCore;
  return core_end_watch.valid() ? core_end_watch.get() : kCoreEndUnwatched;
}

std::optional<Error> ReapCoreIfEnded() {
  if (!coreProcess) return std::nullopt;
  return coreProcess->ReapIfEnded();
}

Result<int64_t> Restart(std::string_view installDir, const StopWaiting& stop, bool* port_taken) {
  if (!coreProcess || !coreProcess->reaped()) {
    return Error{"failed to start xray: no ended core to start again"};
  }
  // The ended core is ended for good before the new one starts, which may get the same pid; its
  // port stays reserved, with the new core or, should that not start, with the ended one.
  const int64_t port = coreProcess->port();
  std::vector<PortReservation> ports = coreProcess->TakePorts();
  coreProcess->End();
  core_end_watch.reset();
  Result<RunningCore> core = LaunchLongLived(installDir, port, core_config, stop, port_taken);
  if (!core) {
    coreProcess->HoldPorts(std::move(ports));
    return core.error();
  }
  core->HoldPorts(std::move(ports));
  std::string text = std::move(core_config);
  KeepLongLived(std::move(*core), std::move(text));
  return port;
}

void ForgetEndedCore() {
  if (coreProcess && coreProcess->reaped()) EndLongLived();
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
