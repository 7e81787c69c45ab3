// wexo-host: the native-messaging host. Reads requests as frames on standard input, answers them
// as frames on standard output, and drives the proxy core. This is the only place that exits.
// Threads, and what each of them owns: docs/ARCHITECTURE.md.

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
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
#include "internal/platform/latch.h"
#include "internal/platform/sys.h"
#include "internal/xray/host_records.h"
#include "internal/xray/manager.h"

namespace {

using messaging::Message;

// The diagnostic log; the logger writes to its descriptor.
sys::Fd diagnostic_log;

// Termination signals are handled on the main thread only (test workers block them). The handler
// triggers the exit latch, which ends every wait for standard input or output, and points
// standard input at the null device: a read that is blocked returns EINTR, and a read that was
// about to start finds the end of input, so the loop never sleeps through a signal and its reads
// need no extra system call.
volatile sig_atomic_t received_signal = 0;
int null_device_fd = -1;

void OnTerminationSignal(int signo) {
  int saved = errno;
  received_signal = signo;
  sys::ExitLatch().Trigger();
  if (null_device_fd >= 0) ::dup2(null_device_fd, 0);
  errno = saved;
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signo);
  return set;
}

// Sets every signal the host relies on, whatever the launcher left behind: ignored or blocked
// signals survive exec.
void InstallSignalHandlers() {
  // A write to a standard output that the browser has closed must fail with EPIPE and end the
  // host through its orderly write-error path instead of killing it.
  ::signal(SIGPIPE, SIG_IGN);
  // Ignored, it would let the kernel reap ended cores at once: their exit status would be lost,
  // and their pids could be reused while the host may still signal them.
  ::signal(SIGCHLD, SIG_DFL);
  (void)sys::ExitLatch();  // made here, before a handler can trigger it
  null_device_fd = sys::OpenCloexec("/dev/null", O_RDONLY);
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;  // no SA_RESTART: a blocked read must return
  sigemptyset(&sa.sa_mask);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &sa, nullptr);
  // Last, so that a termination signal pending in an inherited mask reaches the handler.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

// The browser always gives the host standard input and output; if a launcher left one of the
// three standard descriptors closed, the log file must not take its number.
void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      sys::Fd null_device(::open("/dev/null", O_RDWR));
      // It stays only where it took the free standard number.
      if (null_device.get() == fd) (void)null_device.release();
    }
  }
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Closes the diagnostic log and ends the process. _exit, not exit: detached test workers may
// still be running, and static destructors must not run under them.
[[noreturn]] void RunExitActionsAndExit() {
  if (diagnostic_log.valid()) {
    logging::SetDestination(2);
    diagnostic_log.reset();
  }
  ::_exit(0);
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
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string stack;
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      stack += symbols[i];
      stack += '\n';
    }
    ::free(symbols);
  }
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
  sys::ExitLatch().Trigger();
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
    if (port_taken || received_signal != 0 || input.hung_up()) {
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
  const sigset_t blocked = TerminationSignals();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
  const bool queued = latency::Submit(installDir, msg, resp, WriteTestReply);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return queued;
}

[[noreturn]] void EndOnSignal() {
  logging::Log(std::string("Signal ") + SignalName(received_signal) + " received. Exiting.");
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
  messaging::Input input(0, sys::ExitLatch());
  const messaging::Reader in = input.reader();
  // The reads wait for the long-lived core's end as well, and start it again.
  input.SetWatch({[] {
                    const int fd = xray::CoreEndFd();
                    return fd == xray::kCoreEndUnwatched ? messaging::Input::kLookNowAndThen : fd;
                  },
                  [&] { OnCoreEnd(installDir, input); }});
  for (;;) {
    Result<Message> req = messaging::ReadMessage(in);
    if (received_signal != 0) EndOnSignal();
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
      if (received_signal != 0) EndOnSignal();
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
      if (received_signal != 0) EndOnSignal();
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
  // For people only: a browser never passes it, and any other argument is only logged.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("wexo-host %s\n", version::Text());
    return 0;
  }
  ReserveStandardDescriptors();
  InstallSignalHandlers();
  // A "test all" holds a few descriptors per test in flight; a desktop launcher's soft limit (256
  // on macOS) is far below what the system allows.
  latency::RaiseDescriptorLimit();

  // In a shared /tmp the log's name may be taken by another user's file, link or FIFO: then the
  // records go to standard error, as when the log cannot be opened.
  if (Result<sys::Fd> log =
          sys::OpenForAppend(config::DiagnosticLogPath(::getenv("TMPDIR")), 0644)) {
    diagnostic_log = std::move(*log);
    logging::SetDestination(diagnostic_log.get());
  }

  std::vector<std::string> args(argv, argv + argc);
  logging::Log("\n\n=== HOST STARTED (" + logging::FormatList(args) + ") ===\n");
  logging::Log("CWD: " + CurrentDirectory() + "\n");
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
