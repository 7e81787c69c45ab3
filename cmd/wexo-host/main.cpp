// wexo-host: the native-messaging host. Reads requests as frames on standard input, answers them
// as frames on standard output, and drives the proxy core. This is the only place that exits.
// Threads, and what each of them owns: docs/ARCHITECTURE.md.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/version.h"
#include "internal/config/paths.h"
#include "internal/latency/limits.h"
#include "internal/latency/runner.h"
#include "internal/logging/logger.h"
#include "internal/messaging/native.h"
#include "internal/messaging/streams.h"
#include "internal/platform/fd.h"
#include "internal/platform/file_write.h"
#include "internal/platform/host_process.h"
#include "internal/platform/latch.h"
#include "internal/platform/sys.h"
#include "internal/xray/host_records.h"
#include "internal/xray/manager.h"

namespace {

using messaging::Message;

// The diagnostic log; the logger writes to its descriptor.
platform::Fd diagnostic_log;

// Termination requests are answered on the main thread only (test workers hold them off): see
// platform::InstallTerminationHandlers.

// Closes the diagnostic log and ends the process. _exit, not exit: detached test workers may
// still be running, and static destructors must not run under them.
[[noreturn]] void RunExitActionsAndExit() {
  if (diagnostic_log.valid()) {
    logging::SetDestination(platform::kStandardError);
    diagnostic_log.reset();
  }
  platform::ExitNow(0);
}

// The last resort: an exception that nothing caught. The stack has not been unwound yet, so the
// dump shows where the failure happened.
[[noreturn]] void OnUnexpectedFailure() {
  std::string what = "unknown failure";
  if (std::exception_ptr ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  const std::string stack = platform::StackTrace();
  logging::Log("CRITICAL PANIC: " + what + "\nStack: " + stack);
  RunExitActionsAndExit();
}

// How long the exit waits for a frame that is under way and still flowing to the browser.
constexpr std::chrono::milliseconds kFrameUnderWayBound{250};

// The end of input, a frame that cannot be read, and the termination signals: the browser is
// done with this host, so every core it started ends with it.
[[noreturn]] void EndHost() {
  // Tests still waiting are dropped: no core, no reply.
  latency::CloseTests();
  // Replies of tests that are still running are not written from here on, and a writer that
  // waits for the browser to read gives up; one whose frame still flows may finish it. Held, the
  // lock keeps any other frame from starting; not had within the bound, the exit goes on all the
  // same.
  platform::ExitLatch().Trigger();
  (void)messaging::writeMutex.try_lock_for(kFrameUnderWayBound);
  xray::Stop();
  xray::EndAllTestCores();
  xray::RemoveHostLockFile();
  RunExitActionsAndExit();
}

bool HasConfig(const Message& msg) { return !msg.Config.empty(); }

// A browser kills a host that has not ended soon after it closed the host's input: a wait for the
// long-lived core gives up on that at once, and so does the host, without a reply.
xray::StopWaiting InputEnded(messaging::Input& input) {
  return [&input]() -> std::optional<Error> {
    if (input.HasHungUp()) return Error{"input ended"};
    return std::nullopt;
  };
}

// A long-lived core that keeps ending is started again at most kMaxRestarts times within
// kRestartWindow; then not until the next START.
constexpr size_t kMaxRestarts = 3;
constexpr std::chrono::seconds kRestartWindow{60};
std::deque<std::chrono::steady_clock::time_point> restarts;  // since the last START

// Counts a restart unless the budget is spent.
bool MayRestart() {
  const auto now = std::chrono::steady_clock::now();
  while (!restarts.empty() && now - restarts.front() >= kRestartWindow) restarts.pop_front();
  if (restarts.size() >= kMaxRestarts) return false;
  restarts.push_back(now);
  return true;
}

// The long-lived core ended without a STOP (a crash, the out-of-memory killer, a user's kill):
// the browser still sends its traffic to the port it was told, so a core with the same
// configuration takes that port again. A core that ends again before it listens is tried again
// within the budget; a port that another program took meanwhile is not. No frame: the browser is
// not told.
void OnCoreEnd(const std::string& installDir, messaging::Input& input) {
  const std::optional<Error> end = xray::ReapCoreIfEnded();
  if (!end) return;
  const std::string what = "Core exited (" + end->text + "); ";
  for (;;) {
    if (!MayRestart()) {
      xray::ForgetEndedCore();
      logging::Log(what + "not restarted: it was restarted " + std::to_string(kMaxRestarts) +
                   " times within " + std::to_string(kRestartWindow.count()) +
                   " s; the next START starts it again");
      return;
    }
    bool port_taken = false;
    Result<int64_t> port = xray::Restart(installDir, InputEnded(input), &port_taken);
    if (port) {
      logging::Log(what + "restarted on port " + std::to_string(*port));
      return;
    }
    logging::Log(what + "restart failed: " + port.error().text);
    if (port_taken || platform::TerminationRequest() != nullptr || input.hung_up()) {
      xray::ForgetEndedCore();
      return;
    }
  }
}

// `stop` says when to give up waiting for the core (see xray::Start).
void HandleStart(const std::string& installDir, const Message& msg, Message& resp,
                 const xray::StopWaiting& stop) {
  logging::Log("Processing START...");
  if (!HasConfig(msg)) {
    resp.Status = "error";
    resp.Error = "Config is missing";
    return;
  }
  restarts.clear();
  Result<int64_t> port = xray::Start(installDir, msg.Config, stop);
  if (!port) {
    logging::Log("Xray Start Error: " + port.error().text + "\n");
    resp.Status = "error";
    resp.Error = port.error().text;
    return;
  }
  logging::Log("Xray Started on port: " + std::to_string(*port) + "\n");
  resp.Status = "ok";
  resp.Port = *port;
}

void HandleStop(Message& resp) {
  logging::Log("Processing STOP...");
  xray::Stop();
  xray::EndCoresOfEndedHosts();
  resp.Status = "ok";
}

// A test's reply, written from its worker. Its result is not looked at: only the loop ends the
// host, and it meets a broken channel on its own read or write; once the exit has begun, the
// write is refused on purpose and nothing of the frame goes out.
void WriteTestReply(const Message& reply) { (void)messaging::WriteMessage(reply); }

// Queues a TEST for a worker; returns false when the loop must answer it itself (see
// latency::Submit). The workers, which the queue starts from this thread or from each other,
// leave the termination signals to the main thread.
bool HandleTest(const std::string& installDir, Message& msg, Message& resp) {
  logging::Log("Processing TEST...");
  bool queued = false;
  platform::WithTerminationHeldOff(
      [&] { queued = latency::Submit(installDir, msg, resp, WriteTestReply); });
  return queued;
}

[[noreturn]] void EndOnSignal() {
  logging::Log(std::string("Signal ") + platform::TerminationRequest() + " received. Exiting.");
  EndHost();
}

// The end of input, or a frame that cannot be read: the browser is done with this host.
[[noreturn]] void EndOnReadFailure(const Error& err) {
  if (messaging::IsEndOfInput(err)) {
    logging::Log("Stdin closed (Browser exited). Exiting.");
  } else {
    logging::Log("Read Error: " + err.text + ". Exiting.");
  }
  EndHost();
}

[[noreturn]] void MessageLoop(const std::string& installDir) {
  messaging::Input input(platform::kStandardInput, platform::ExitLatch());
  const messaging::Reader in = input.reader();
  // The reads wait for the long-lived core's end as well, and start it again.
  input.SetWatch({[] {
                    const platform::Handle fd = xray::CoreEndFd();
                    return fd == xray::kCoreEndUnwatched ? messaging::Input::kLookNowAndThen : fd;
                  },
                  [&] { OnCoreEnd(installDir, input); }});
  for (;;) {
    Result<Message> req = messaging::ReadMessage(in);
    if (platform::TerminationRequest() != nullptr) EndOnSignal();
    if (!req) EndOnReadFailure(req.error());
    Message& msg = *req;
    logging::Log("RX: " + msg.Cmd + " (ID: " + msg.Id + ")\n");
    Message resp;
    resp.Id = msg.Id;
    resp.Cmd = msg.Cmd;
    if (msg.Cmd == "PING") {
      resp.Status = "pong";
      resp.Data = std::string("pong");
      logging::Log("Replying PONG");
    } else if (msg.Cmd == "START") {
      HandleStart(installDir, msg, resp, InputEnded(input));
      if (platform::TerminationRequest() != nullptr) EndOnSignal();
      if (input.hung_up()) EndOnReadFailure(messaging::EndOfInput());
    } else if (msg.Cmd == "STOP") {
      HandleStop(resp);
    } else if (msg.Cmd == "TEST") {
      if (HandleTest(installDir, msg, resp)) continue;
    } else {
      logging::Log("Unknown Command: " + msg.Cmd + "\n");
      resp.Status = "error";
      resp.Error = "unknown_command";
    }
    logging::Log("TX: " + resp.Cmd + " - " + resp.Status + "\n");
    if (Result<void> w = messaging::WriteMessage(resp, input); !w) {
      if (platform::TerminationRequest() != nullptr) EndOnSignal();
      // The reply waited for a browser that neither read it nor stayed: its input ended.
      if (messaging::IsEndOfInput(w.error())) EndOnReadFailure(w.error());
      // A reply that cannot be written says the channel broke, not that the browser stopped using
      // its proxy: traffic may still go through the long-lived core, so it keeps running until a
      // later host's START or STOP replaces it. Test cores serve no one once the host is gone.
      logging::Log("Write Error: " + w.error().text + ". Exiting.\n");
      latency::CloseTests();
      xray::EndAllTestCores();
      RunExitActionsAndExit();
    }
  }
}

}  // namespace

// An exception that nothing catches ends the host through std::terminate, which runs
// OnUnexpectedFailure: it logs the failure with the stack where it was thrown.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  platform::Arguments arguments(argc, argv);
  argc = arguments.count();
  argv = arguments.values();
  // For people only: a browser never passes it, and any other argument is only logged.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("wexo-host %s\n", version::Text());
    return 0;
  }
  // If a launcher left a standard stream closed, the log file must not take its place.
  platform::ReserveStandardStreams();
  platform::InstallTerminationHandlers();
  // A "test all" holds a few descriptors per test in flight; a desktop launcher's soft limit (256
  // on macOS) is far below what the system allows.
  latency::RaiseDescriptorLimit();

  // In a shared /tmp the log's name may be taken by another user's file, link or FIFO: then the
  // records go to standard error, as when the log cannot be opened.
  if (Result<platform::Fd> log = platform::OpenForAppend(config::DiagnosticLogPath(), 0644)) {
    diagnostic_log = std::move(*log);
    logging::SetDestination(diagnostic_log.get());
  }

  std::vector<std::string> args(argv, argv + argc);
  logging::Log("\n\n=== HOST STARTED (" + logging::FormatList(args) + ") ===\n");
  logging::Log("CWD: " + platform::CurrentDirectory() + "\n");
  logging::Log("Exe: " + (argc > 0 ? args[0] : std::string()) + "\n");

  std::set_terminate(OnUnexpectedFailure);

  std::string installDir;
  if (Result<std::string> dir = config::GetInstallDir(); dir) {
    installDir = *dir;
    logging::Log("Install Dir Resolved: " + installDir);
  } else {
    logging::Log("Error getting install dir: " + dir.error().text);
  }
  xray::UseHostRecords(installDir);
  logging::Log("Starting Message Loop...");
  MessageLoop(installDir);
}
