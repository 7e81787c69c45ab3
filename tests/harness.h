// Drives the real wexo-host executable over pipes, the way a browser does.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

using std::chrono::milliseconds;

// A bound for "the host ends at once": generous, since a loaded machine may take a while to
// schedule it, yet far from the hang it is there to catch.
constexpr milliseconds kPromptly{5000};

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
void MakeDirs(const std::string& path);

// The bytes of one frame: a 4-byte little-endian length, then `body`.
std::string Frame(std::string_view body);

struct HostOptions {
  // Environment changes on top of the test's own environment: a value of nullopt unsets.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string cwd;                // empty: the test's own
  std::string stderr_path;        // empty: /dev/null
  std::vector<std::string> args;  // extra arguments after argv[0]
  std::vector<std::string>
      wrapper;            // a command that runs the host, e.g. {"/usr/bin/prlimit", "--as=N"}
  std::string extra_fd3;  // a file handed to the host as descriptor 3, as Firefox does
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
  static std::chrono::steady_clock::time_point Deadline(milliseconds timeout);
  bool ReadExact(char* dst, size_t n, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

// Paths of the build's own executables.
std::string HostPath();
std::string TestProgram(std::string_view name);

// The peak resident set size in `usage`, in KiB.
long MaxResidentKiB(const rusage& usage);

}  // namespace harness

namespace harness {

// A plain HTTP server on 127.0.0.1 that answers every request with `status` and `body`, or never
// answers when `status` is 0. Runs on its own thread until destroyed.
class HttpServer {
 public:
  explicit HttpServer(int status = 204, std::string body = "");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  int port() const { return port_; }
  int requests() const;

 private:
  void Serve();
  int listen_fd_ = -1;
  int port_ = 0;
  int status_;
  std::string body_;
  struct State;
  State* state_;
};

// Processes whose command line (arguments joined by spaces) contains `needle`, with their pids.
std::vector<std::pair<pid_t, std::string>> ProcessesMentioning(const std::string& needle);

// What each open descriptor of `pid` refers to: a file by its real path, a pipe or socket by a
// name that is the same in every process that holds it ("pipe:[N]", "socket:[N]"). Empty when
// the process cannot be looked at.
std::map<int, std::string> OpenDescriptors(pid_t pid);

// An install directory under `home` with bin/xray linked to the real proxy core
// (test_core::Path()); empty when there is none to run.
std::string InstallCore(const std::string& home);
std::string InstallDirOf(const std::string& home);

}  // namespace harness

namespace harness {

// GET http://<host><path> through the SOCKS5 proxy on 127.0.0.1:`proxy_port`, the proxy
// resolving `host`. The whole response, or nullopt when the proxy cannot be reached or fails.
std::optional<std::string> SocksGet(int proxy_port, const std::string& host,
                                    const std::string& path);

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool Listening(int port);

}  // namespace harness
