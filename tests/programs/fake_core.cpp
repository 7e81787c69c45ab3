// Stands in for the proxy core (bin/xray) in tests. FAKE_CORE_MODE says what it does:
//   listen     read the inbound port ("port": N) from the -c file and accept connections on
//              127.0.0.1 at that port until killed (the default)
//   late:MS    the same after MS milliseconds
//   never      run until killed without listening
//   exit:N     exit with status N at once (on Windows also an exit code such as 0xC0000005, as a
//              crash leaves one)
//   signal:N   end by signal N at once; on Windows end as Child::Kill ends a process (the
//              platform's kKilledExitCode), whatever N
//   tests-never  a test core (configuration config_test_*) runs until killed without listening;
//              any other core listens
//   never-with:TEXT  a core whose configuration holds TEXT runs until killed without listening
//              (as one kept from listening by one of its outbounds); any other core listens
//   crash-with:TEXT  a core whose configuration holds TEXT listens and exits with status 3 at
//              the first request it gets (as one that an outbound crashes); any other core listens
//   freeze-with:TEXT  a core whose configuration holds TEXT listens but never accepts (as one
//              that an outbound froze); any other core listens
//   fork       start a child of its own that runs until killed, then listen; the child's pid goes
//              to DIR/<config name>.grandchild (see FAKE_CORE_REPORT)
//   wrap       as a wrapper script that starts the real core without exec: a child of its own
//              (in its process group, on Windows its job) listens, and this one waits for it
//   squat-exit   as a core whose port another program takes first: a process of its own session
//                (a stranger to the host) listens on the port, then this one fails to bind it
//                and exits with status 4
//   squat-slow   the same stranger, and this core never listens
//   squat-exit-always, squat-slow-always: as these, every time. The others misbehave only on
//                their first run (the marker is DIR/squatted) and listen from then on. Each
//                stranger's pid is appended to DIR/squatters, one a line; the test ends them.
//                Not on Windows: nothing in the core's job can leave it to be a stranger.
// With FAKE_CORE_REPORT=DIR it first writes DIR/<file name of the -c argument>.report: its pid,
// arguments, working directory, open descriptors with what they refer to, the disposition of
// SIGPIPE, whether its signal mask is empty and whether it leads a process group of its own. On
// Windows: its pid, its arguments as CommandLineToArgvW splits its command line, its working
// directory, what each standard handle is ("stdin=null", "stdout=pipe", "stderr=file <path>",
// "console", "none"), each handle it holds that a child of its would inherit ("handle=0x1c
// stdout"; a standard one by its name, any other as "other"), whether it has a console window
// ("console=window", "windowless", "none") and its job ("job=none", "kill-on-close", "other":
// wine tells no job's limits). With FAKE_CORE_STARTS=FILE it appends to FILE "start NAME T" as it
// starts and "ready NAME T" once it listens: NAME is the value of a "testName" member of its
// configuration (the outbound may carry one), else the configuration's file name; T is
// CLOCK_MONOTONIC in microseconds (the steady clock on Windows). It writes a line to stdout and
// one to stderr.
#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include "internal/platform/exit_status.h"
#endif

namespace {

using Args = std::vector<std::string>;

#if defined(_WIN32)

using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { ::closesocket(s); }
int Poll(pollfd* fds, size_t count, int timeout_ms) {
  return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

// The arguments as the command line holds them, in UTF-8 (main's own are in the ANSI code page).
Args Arguments(int, char**) {
  Args args;
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 0; argv != nullptr && i < count; ++i) args.push_back(Narrow(argv[i]));
  if (argv != nullptr) ::LocalFree(argv);
  return args;
}

bool WriteFile(const std::string& path, const std::string& text) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const bool ok =
      ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
  ::CloseHandle(h);
  return ok;
}

bool RenameFile(const std::string& from, const std::string& to) {
  return ::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Appends `line` in one write, whole, also beside other writers.
void AppendLine(const std::string& path, const std::string& line) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  if (!::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr)) ::ExitProcess(5);
  ::CloseHandle(h);
}

long long MonotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int OwnPid() { return static_cast<int>(::GetCurrentProcessId()); }

void SleepMillis(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

[[noreturn]] void RunUntilKilled() {
  for (;;) ::Sleep(INFINITE);
}

void Say(int which, const char* stream) {
  std::string line = "fake core " + std::to_string(OwnPid()) + " " + stream + "\n";
  DWORD n = 0;
  (void)::WriteFile(::GetStdHandle(which == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), line.data(),
                    static_cast<DWORD>(line.size()), &n, nullptr);
}

// What the standard handle `h` is.
std::string HandleKind(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      return ::GetConsoleMode(h, &mode) ? "console" : "null";
    }
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK: {
      std::wstring path(32768, L'\0');
      const DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                                  FILE_NAME_NORMALIZED);
      path.resize(n < path.size() ? n : 0);
      if (path.rfind(L"\\\\?\\", 0) == 0) path.erase(0, 4);
      return "file " + Narrow(path);
    }
    default:
      return "other";
  }
}

// The handles, standard or not, that a child this process starts would inherit: those marked
// inheritable, as the handles it was given itself are. Handle values are multiples of 4; a
// process that has just started holds far fewer than the values looked at.
std::string InheritableHandles() {
  const HANDLE standard[] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                             ::GetStdHandle(STD_ERROR_HANDLE)};
  const char* const names[] = {"stdin", "stdout", "stderr"};
  std::string text;
  for (uintptr_t value = 4; value < (uintptr_t{1} << 16); value += 4) {
    HANDLE h = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!::GetHandleInformation(h, &flags) || (flags & HANDLE_FLAG_INHERIT) == 0) continue;
    std::string name = "other";
    for (int i = 0; i < 3; ++i) {
      if (standard[i] == h) name = names[i];
    }
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(value));
    text += std::string("handle=") + hex + " " + name + "\n";
  }
  return text;
}

std::string ConsoleAndJob() {
  std::string text = "console=";
  if (::GetConsoleWindow() != nullptr) {
    text += "window\n";
  } else {
    text += ::GetConsoleCP() != 0 ? "windowless\n" : "none\n";
  }
  BOOL in_job = FALSE;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) || !in_job) {
    text += "job=none\n";
  } else if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits,
                                         sizeof limits, nullptr) &&
             (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) {
    text += "job=kill-on-close\n";
  } else {
    text += "job=other\n";
  }
  return text;
}

// The part of the report that only this system has.
std::string SystemReport() {
  std::string text = "stdin=" + HandleKind(::GetStdHandle(STD_INPUT_HANDLE)) + "\n";
  text += "stdout=" + HandleKind(::GetStdHandle(STD_OUTPUT_HANDLE)) + "\n";
  text += "stderr=" + HandleKind(::GetStdHandle(STD_ERROR_HANDLE)) + "\n";
  return text + InheritableHandles() + ConsoleAndJob();
}

std::string WorkingDir() {
  std::wstring dir(32768, L'\0');
  const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data());
  if (n == 0 || n >= dir.size()) return "?";
  dir.resize(n);
  return Narrow(dir);
}

// Starts this program again in `mode`, in this process's job, holding none of its handles; the
// same arguments, so that it reads the same configuration. Its process handle, or null.
HANDLE StartAgain(const wchar_t* mode) {
  ::SetEnvironmentVariableW(L"FAKE_CORE_MODE", mode);
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring command_line = ::GetCommandLineW();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started)) {
    return nullptr;
  }
  ::CloseHandle(started.hThread);
  return started.hProcess;
}

// Starts a child that runs until killed, and names it in the report folder.
void StartGrandchild(const std::string& config_name);

// Runs a child that listens, and ends as it does.
int WrapListener() {
  HANDLE core = StartAgain(L"inner-listen");
  if (core == nullptr) return 5;
  DWORD code = 5;
  if (::WaitForSingleObject(core, INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeProcess(core, &code))
    code = 5;
  return static_cast<int>(code);
}

[[noreturn]] void EndBySignal(int) {
  ::TerminateProcess(::GetCurrentProcess(), platform::kKilledExitCode);
  ::ExitProcess(platform::kKilledExitCode);
}

int ExitCode(const std::string& arg) {
  return static_cast<int>(std::strtoul(arg.c_str(), nullptr, 0));
}

void StartSockets() {
  WSADATA data;
  (void)::WSAStartup(MAKEWORD(2, 2), &data);
}

#else

using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket s) { close(s); }
int Poll(pollfd* fds, size_t count, int timeout_ms) {
  return poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

Args Arguments(int argc, char** argv) { return Args(argv, argv + argc); }

// What descriptor `fd` of this process refers to, by its real path (symbolic links resolved).
std::string FdTarget(int fd) {
  char buf[PATH_MAX] = "";
#if defined(__APPLE__)
  if (fcntl(fd, F_GETPATH, buf) < 0) return "?";
  return buf;
#else
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "?" : std::string(buf, static_cast<size_t>(n));
#endif
}

// The descriptors open at this moment, in increasing order. /dev/fd lists the calling process's
// own descriptors on Linux and macOS alike.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/dev/fd");
  if (dir == nullptr) return fds;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

bool WriteFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool RenameFile(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

void AppendLine(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) < 0) _exit(5);
  close(fd);
}

long long MonotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

int OwnPid() { return static_cast<int>(getpid()); }

void SleepMillis(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

[[noreturn]] void RunUntilKilled() {
  for (;;) pause();
}

void Say(int fd, const char* stream) {
  std::string line = "fake core " + std::to_string(getpid()) + " " + stream + "\n";
  if (write(fd, line.data(), line.size()) < 0) return;
}

// The part of the report that only this system has: the descriptors (`fds`, looked at before
// this program opened any of its own), the signal state and the process group.
std::string SystemReport(const std::vector<int>& fds) {
  std::string text;
  for (int fd : fds) text += "fd=" + std::to_string(fd) + " " + FdTarget(fd) + "\n";
  struct sigaction sa;
  sigaction(SIGPIPE, nullptr, &sa);
  text += std::string("sigpipe=") +
          (sa.sa_handler == SIG_DFL   ? "default"
           : sa.sa_handler == SIG_IGN ? "ignored"
                                      : "handled") +
          "\n";
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  bool empty = true;
  for (int sig = 1; sig < NSIG; ++sig) empty = empty && sigismember(&mask, sig) != 1;
  text += std::string("mask=") + (empty ? "empty" : "not empty") + "\n";
  text += std::string("group=") + (getpgrp() == getpid() ? "own" : "inherited") + "\n";
  return text;
}

std::string WorkingDir() {
  char cwd[PATH_MAX] = "?";
  if (getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
  return cwd;
}

void StartGrandchild(const std::string& config_name);

[[noreturn]] void Listen(int port, const Args& args);

int WrapListener(const Args& args) {
  const pid_t core = fork();
  if (core == 0) Listen(-1, args);
  int status = 0;
  if (core < 0 || waitpid(core, &status, 0) < 0) return 5;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

[[noreturn]] void EndBySignal(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(2);
}

int ExitCode(const std::string& arg) { return std::atoi(arg.c_str()); }

void StartSockets() {}

#endif

// Writes `text` as the file `path`, whole or not at all for a reader that looks meanwhile.
void WriteWhole(const std::string& path, const std::string& text) {
  if (WriteFile(path + ".part", text)) RenameFile(path + ".part", path);
}

std::string ReadFile(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

std::string ConfigName(const Args& args) {
  std::string name = args.size() >= 3 ? args[2] : "noconfig";
  return name.substr(name.find_last_of("/\\") + 1);
}

void Report(const Args& args) {
#if !defined(_WIN32)
  // Descriptors first, before this program opens any of its own.
  const std::vector<int> fds = OpenDescriptors();
#endif
  const char* dir = getenv("FAKE_CORE_REPORT");
  if (dir == nullptr) return;
  std::string text = "pid=" + std::to_string(OwnPid()) + "\n";
  for (const std::string& arg : args) text += "arg=" + arg + "\n";
  text += "cwd=" + WorkingDir() + "\n";
#if defined(_WIN32)
  text += SystemReport();
#else
  text += SystemReport(fds);
#endif
  WriteWhole(std::string(dir) + "/" + ConfigName(args) + ".report", text);
}

// Appends "EVENT NAME T" to $FAKE_CORE_STARTS in one write.
void Record(const char* event, const Args& args) {
  const char* file = getenv("FAKE_CORE_STARTS");
  if (file == nullptr) return;
  const long long now = MonotonicMicros();
  // The tests' names, in the order of their outbounds, joined by commas.
  std::string name;
  if (args.size() >= 3) {
    std::string text = ReadFile(args[2]);
    for (size_t at = text.find("\"testName\""); at != std::string::npos;
         at = text.find("\"testName\"", at + 1)) {
      size_t quote = text.find('"', text.find(':', at));
      if (quote == std::string::npos) break;
      if (!name.empty()) name += ',';
      name += text.substr(quote + 1, text.find('"', quote + 1) - quote - 1);
    }
  }
  if (name.empty()) name = ConfigName(args);
  AppendLine(file, std::string(event) + " " + name + " " + std::to_string(now) + "\n");
}

// Every inbound port of the configuration, in order.
std::vector<int> ConfigPorts(const Args& args) {
  std::vector<int> ports;
  if (args.size() < 3) return ports;
  // The inbounds come before the outbounds, whose servers may have ports too.
  std::string text = ReadFile(args[2]);
  text = text.substr(0, text.find("\"outbounds\""));
  for (size_t at = text.find("\"port\""); at != std::string::npos;
       at = text.find("\"port\"", at + 1)) {
    size_t digits = text.find_first_of("0123456789", at);
    if (digits == std::string::npos) break;
    ports.push_back(std::atoi(text.c_str() + digits));
  }
  return ports;
}

int ConfigPort(const Args& args) {
  if (args.size() < 3) return -1;
  std::string text = ReadFile(args[2]);
  size_t at = text.find("\"port\"");
  if (at == std::string::npos) return -1;
  at = text.find_first_of("0123456789", at);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at);
}

// A socket listening on 127.0.0.1:port, or kNoSocket.
Socket ListeningSocket(int port) {
  Socket fd = socket(AF_INET, SOCK_STREAM, 0);
#if !defined(_WIN32)
  // Windows's SO_REUSEADDR would let it bind a port that another program listens on.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port <= 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      listen(fd, 16) < 0) {
    CloseSocket(fd);
    return kNoSocket;
  }
  return fd;
}

// Whether the core exits at its first connection.
bool crash_on_connection = false;

// Listens on `port` (the configuration's first port when -1) and on every further inbound port of
// the configuration, as a core shared by several tests does.
[[noreturn]] void Listen(int port, const Args& args) {
  if (port == -1) port = ConfigPort(args);
  std::vector<pollfd> fds;
  Socket fd = ListeningSocket(port);
  if (fd == kNoSocket) std::_Exit(4);
  fds.push_back({fd, POLLIN, 0});
  std::vector<int> ports = ConfigPorts(args);
  for (size_t k = 1; k < ports.size(); ++k) {
    if ((fd = ListeningSocket(ports[k])) == kNoSocket) std::_Exit(4);
    fds.push_back({fd, POLLIN, 0});
  }
  Record("ready", args);
  for (;;) {
    if (Poll(fds.data(), fds.size(), -1) <= 0) continue;
    for (const pollfd& p : fds) {
      if ((p.revents & POLLIN) == 0) continue;
      Socket conn = accept(p.fd, nullptr, nullptr);
      if (conn != kNoSocket && crash_on_connection) {
        // At the first request, not at the host's readiness check, which sends nothing.
        pollfd in{conn, POLLIN, 0};
        char byte;
        if (Poll(&in, 1, 5000) == 1 && recv(conn, &byte, 1, MSG_PEEK) == 1) std::_Exit(3);
      }
      if (conn != kNoSocket) CloseSocket(conn);
    }
  }
}

#if defined(_WIN32)

void StartGrandchild(const std::string& config_name) {
  HANDLE child = StartAgain(L"inner-never");
  const char* dir = getenv("FAKE_CORE_REPORT");
  if (child != nullptr && dir != nullptr) {
    WriteWhole(std::string(dir) + "/" + config_name + ".grandchild",
               std::to_string(::GetProcessId(child)) + "\n");
  }
}

#else

// Starts a child in this process's group that runs until killed, and names it in the report
// folder, before this process goes on.
void StartGrandchild(const std::string& config_name) {
  pid_t pid = fork();
  if (pid == 0) RunUntilKilled();
  const char* dir = getenv("FAKE_CORE_REPORT");
  if (pid > 0 && dir != nullptr) {
    WriteWhole(std::string(dir) + "/" + config_name + ".grandchild", std::to_string(pid) + "\n");
  }
}

// Has a process of another session take `port` and returns once it listens there. Its pid is
// appended to DIR/squatters.
void Squat(int port) {
  int ready[2];
  if (pipe(ready) < 0) _exit(6);
  const char* dir = getenv("FAKE_CORE_REPORT");
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // out of the core's process group, as an unrelated program would be
    close(ready[0]);
    // Named before it listens: the host may end the core as soon as it finds the listener.
    if (dir != nullptr) {
      AppendLine(std::string(dir) + "/squatters", std::to_string(getpid()) + "\n");
    }
    int fd = ListeningSocket(port);
    if (write(ready[1], fd < 0 ? "n" : "y", 1) < 0) _exit(6);
    close(ready[1]);
    for (;;) {
      int conn = accept(fd, nullptr, nullptr);
      if (conn >= 0) close(conn);
      if (fd < 0) pause();
    }
  }
  close(ready[1]);
  char answer = 'n';
  if (pid < 0 || read(ready[0], &answer, 1) != 1 || answer != 'y') _exit(6);
  close(ready[0]);
}

// Whether a squat mode misbehaves this time: every time, or on the first run only.
bool SquatsNow(const std::string& mode) {
  if (mode.size() > 7 && mode.compare(mode.size() - 7, 7, "-always") == 0) return true;
  const char* dir = getenv("FAKE_CORE_REPORT");
  if (dir == nullptr) return true;
  std::string marker = std::string(dir) + "/squatted";
  int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  const Args args = Arguments(argc, argv);
  StartSockets();
  const char* env = getenv("FAKE_CORE_MODE");
  std::string mode = env ? env : "listen";
  // The processes a Windows core starts of its own: no report, no record, no word.
  if (mode == "inner-listen") Listen(-1, args);
  if (mode == "inner-never") RunUntilKilled();
  Report(args);
  Record("start", args);
  Say(1, "stdout");
  Say(2, "stderr");
  std::string arg = mode.substr(mode.find(':') + 1);
  if (mode == "listen") Listen(-1, args);
  if (mode == "fork") {
    StartGrandchild(ConfigName(args));
    Listen(-1, args);
  }
#if defined(_WIN32)
  if (mode == "wrap") return WrapListener();
#else
  if (mode == "wrap") return WrapListener(args);
  if (mode.rfind("squat-", 0) == 0) {
    const int port = ConfigPort(args);
    if (SquatsNow(mode)) {
      Squat(port);
      if (mode.rfind("squat-slow", 0) == 0) RunUntilKilled();
    }
    Listen(port, args);
  }
#endif
  if (mode.rfind("late:", 0) == 0) {
    SleepMillis(std::atoi(arg.c_str()));
    Listen(-1, args);
  }
  if (mode.rfind("freeze-with:", 0) == 0) {
    if (args.size() >= 3 && ReadFile(args[2]).find(arg) != std::string::npos) {
      for (const int port : ConfigPorts(args)) {
        if (ListeningSocket(port) == kNoSocket) return 4;
      }
      RunUntilKilled();
    }
    Listen(-1, args);
  }
  if (mode.rfind("crash-with:", 0) == 0) {
    crash_on_connection = args.size() >= 3 && ReadFile(args[2]).find(arg) != std::string::npos;
    Listen(-1, args);
  }
  if (mode.rfind("never-with:", 0) == 0) {
    if (args.size() < 3 || ReadFile(args[2]).find(arg) == std::string::npos) Listen(-1, args);
    mode = "never";
  }
  if (mode == "tests-never") {
    if (ConfigName(args).rfind("config_test_", 0) != 0) Listen(-1, args);
    mode = "never";
  }
  if (mode == "never") RunUntilKilled();
  if (mode.rfind("exit:", 0) == 0) return ExitCode(arg);
  if (mode.rfind("signal:", 0) == 0) EndBySignal(std::atoi(arg.c_str()));
  return 2;
}
