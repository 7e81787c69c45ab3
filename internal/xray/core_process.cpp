#include "internal/xray/core_process.h"

#include <chrono>
#include <thread>

#include "internal/platform/child_group.h"
#include "internal/platform/fd.h"
#include "internal/platform/listener_owner.h"
#include "internal/platform/loopback.h"
#include "internal/platform/spawn.h"

namespace xray {
namespace {

Readiness PortTaken(int64_t port, bool ended) {
  return {Readiness::Kind::kPortTaken,
          Error{"port " + std::to_string(port) + " is in use by another program"}, ended};
}

Readiness Failed(Error error, bool ended) {
  return {Readiness::Kind::kFailed, std::move(error), ended};
}

}  // namespace

Result<int64_t> getFreePort() { return platform::FreeLoopbackPort(); }

Result<platform::ProcessId> Spawn(const std::string& path, const std::vector<std::string>& argv,
                                  platform::Handle output_fd) {
  platform::SpawnOptions options;
  options.path = path;
  options.argv = argv;
  if (output_fd != platform::kNoHandle) {
    options.stdout_stream = platform::ChildStream::Descriptor(output_fd);
    options.stderr_stream = platform::ChildStream::Descriptor(output_fd);
  }
  // Whatever the core starts goes with it when its group is killed.
  options.new_process_group = true;
  return platform::Spawn(options);
}

void KillGroup(platform::ProcessId pid) { platform::KillGroup(pid); }

void KillAndReap(platform::ProcessId pid) {
  KillGroup(pid);
  platform::Reap(pid);
  // The rest of the group (the real core behind a wrapper script) is not this host's to reap:
  // wait a moment for it to die, so that its port is free when the caller goes on. A member
  // that ended stays visible until its new parent reaps it, hence the bound.
  constexpr auto kGroupBound = std::chrono::milliseconds(500);
  platform::AwaitGroupGone(pid, std::chrono::steady_clock::now() + kGroupBound);
}

std::optional<Error> ReapIfExited(platform::ProcessId pid) {
  Result<std::optional<platform::ExitStatus>> end = platform::ReapIfEnded(pid);
  if (!end) return end.error();
  if (!end->has_value()) return std::nullopt;
  const platform::ExitStatus& status = **end;
  if (status.killed) return Error{"core killed by " + platform::KillerText(status)};
  return Error{"core exited with status " + std::to_string(status.code)};
}

Readiness WaitReady(int64_t port, platform::ProcessId pid, const ReadyWait& wait) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kStep = std::chrono::milliseconds(5);
  for (;;) {
    const Clock::time_point next = Clock::now() + kStep;
    if (std::optional<Error> end = wait.exited()) {
      // A core that cannot bind its port exits; a listener there then is a stranger's.
      Result<bool> held = platform::LoopbackAccepts(port, kStep);
      if (held && *held) return PortTaken(port, true);
      return Failed(*end, true);
    }
    if (wait.stop) {
      if (std::optional<Error> why = wait.stop()) {
        return {Readiness::Kind::kStopped, std::move(*why), false};
      }
    }
    Result<bool> accepted = platform::LoopbackAccepts(port, kStep);
    if (!accepted) return Failed(accepted.error(), false);
    if (*accepted) {
      // Only now, as this may look at every process: the connect alone cannot tell whose it is.
      Result<platform::Listener> who = platform::ListenerOn(port, pid);
      if (!who) return Failed(who.error(), false);
      if (*who == platform::Listener::kChild) return {};
      return PortTaken(port, false);
    }
    if (Clock::now() >= wait.deadline) {
      Readiness late;
      late.timed_out = true;
      return late;
    }
    std::this_thread::sleep_until(next);
  }
}

}  // namespace xray
