// Drives the real wexo-host executable over pipes, the way a browser does (spawn, frames, waits),
// and lays out its install directory.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/messaging/record.h"
#include "tests/toolkit/frames.h"

namespace toolkit {

using std::chrono::milliseconds;

// A bound for "the host ends at once": generous, since a loaded machine may take a while to
// schedule it, yet far from the hang it is there to catch.
constexpr milliseconds kPromptly{5000};

struct HostOptions {
  // Environment changes on top of the test's own environment: a value of nullopt unsets.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string cwd;                // empty: the test's own
  std::string stderr_path;        // empty: /dev/null
  std::vector<std::string> args;  // extra arguments after argv[0]
  std::vector<std::string>
      wrapper;            // a command that runs the host, e.g. {"/usr/bin/prlimit", "--as=N"}
  std::string extra_fd3;  // a file handed to the host as descriptor 3, as Firefox does
  bool nonblocking_stdio = false;  // the host's standard input and output pipes O_NONBLOCK
};

// One running host. The destructor kills it if it is still running.
class Host {
 public:
  explicit Host(const HostOptions& options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  pid_t pid() const { return pid_; }
  void Send(std::string_view bytes);  // raw bytes to the host's standard input
  void SendFrame(std::string_view body) { Send(Frame(body)); }
  void CloseStdin();
  void CloseStdout();  // as a browser that stops reading
  // How many bytes the host has written that the test has not read yet.
  size_t Unread() const;

  // Waits are bounds for a failing test, not timings: they are generous, and five times longer
  // when the host runs under a wrapper such as valgrind (WEXO_TEST_HOST_WRAPPER).

  // The next frame's body, or nullopt when standard output ends or the wait runs out.
  std::optional<std::string> ReadFrame(milliseconds timeout = milliseconds(30000));
  // Everything left on standard output until it ends.
  std::string ReadRest(milliseconds timeout = milliseconds(30000));

  // The exit status as waitpid reports it, or nullopt when the host is still running after the
  // wait. `usage`, when given, receives the host's resource usage once it has ended.
  std::optional<int> Wait(milliseconds timeout = milliseconds(30000), rusage* usage = nullptr);

 private:
  bool ReadExact(char* dst, size_t n, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

// The host's install directory for the home folder `home`.
std::string InstallDirOf(const std::string& home);
// An install directory under `home` with bin/xray linked to the real proxy core
// (RealCorePath()); empty when there is none to run.
std::string InstallCore(const std::string& home);

}  // namespace toolkit
