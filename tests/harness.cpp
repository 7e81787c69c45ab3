/*
 * Runs the end-to-end pieces that tests lean on: a host process on two pipes, a loopback HTTP
 * server, a SOCKS5 client, and listings of processes and descriptors. Host spawns its child in the
 * constructor; tests then feed it with Send, read with ReadFrame or ReadRest and collect the exit
 * with Wait, the three waiting calls each turning their timeout into one absolute deadline.
 * HttpServer shares a State with its serving thread, which the destructor stops and joins before
 * freeing it. The listings have one implementation for macOS and another that reads /proc.
 */
#include "tests/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/sysctl.h>
#endif

#include "internal/base/sys.h"
#include "internal/messaging/native.h"
#include "tests/test_core.h"

extern char** environ;

namespace harness {

namespace fs = std::filesystem;

// A host that has ended must show up as a failed write in a test, not kill the test binary.
[[maybe_unused]] const bool kIgnoreSigpipe = (::signal(SIGPIPE, SIG_IGN), true);

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "wexo-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own buffer, and pattern holds the
  // real name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make every directory writable again so that a test that locked one out can be cleaned up.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The chmod comes while the entry is being visited, before increment tries to descend into it.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path_, ec);
}

// Reads to the end of the stream instead of asking for a size, which also suits /proc files that
// report a size of 0. A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary stream is flushed and closed at the end of this statement. The chmod that
  // follows sets the exact mode whatever the umask is, and does so for a file that already existed
  // too.
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

std::string Frame(std::string_view body) {
  char header[4];
  messaging::EncodeFixed32(header, static_cast<uint32_t>(body.size()));
  return std::string(header, 4) + std::string(body);
}

std::string HostPath() { return WEXO_HOST_PATH; }

std::string TestProgram(std::string_view name) {
  return std::string(WEXO_TEST_PROGRAM_DIR) + "/" + std::string(name);
}

namespace {

// Copies the inherited variables except those named in the options, then appends the options that
// have a value. A key paired with nullopt is dropped by the first loop and skipped by the second,
// which unsets it.
std::vector<std::string> BuildEnv(const HostOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : options.env) replaced |= (k == key);
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : options.env) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
}

// posix_spawn returns its error number instead of setting errno, so the message is made from rc.
void Check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
}

}  // namespace

Host::Host(const HostOptions& options) {
  int in_pipe[2], out_pipe[2];
  // The child must not inherit the test's ends: holding the write end of its own standard input,
  // it would never see that input end. The dup2 copies at 0 and 1 do survive the exec.
  if (sys::PipeCloexec(in_pipe) != 0 || sys::PipeCloexec(out_pipe) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  const std::string err_path = options.stderr_path.empty() ? "/dev/null" : options.stderr_path;
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!options.extra_fd3.empty()) {
    // Actions run in the order they were added. The dup2 calls come first because a pipe end may
    // itself be descriptor 3, which this open replaces.
    posix_spawn_file_actions_addopen(&fa, 3, options.extra_fd3.c_str(), O_RDWR | O_CREAT, 0644);
  }
  // Added after the opens, so relative paths for descriptors 2 and 3 are resolved in the test's
  // directory, not in cwd.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  // WEXO_TEST_HOST_WRAPPER runs the host under a tool, e.g. "/usr/bin/valgrind
  // --error-exitcode=99".
  std::vector<std::string> args;
  if (const char* wrapper = ::getenv("WEXO_TEST_HOST_WRAPPER")) {
    std::istringstream words(wrapper);
    for (std::string w; words >> w;) args.push_back(w);
  }
  // The wrapper from the environment goes outermost, so valgrind there and prlimit in the options
  // run as valgrind, prlimit, host. From the next loop on, argv points into these strings, so args
  // must not change any more.
  args.insert(args.end(), options.wrapper.begin(), options.wrapper.end());
  args.push_back(HostPath());
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = BuildEnv(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // There is no PATH search, so a wrapper must be given by its path. pid_ is the process of
  // args[0]; with a wrapper it is the host's only if the wrapper execs the host.
  int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent now lets go of the child's ends. With out_pipe[1] still open here, ReadRest would
  // not see the output end; with in_pipe[0] open, writing to an ended host would fill the pipe and
  // block instead of failing.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  Check(rc, "posix_spawn");
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

Host::~Host() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  // Once Wait has reaped the child, its pid may belong to another process, so it must not be
  // signalled.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

// Blocks while the pipe is full and carries on after short writes. When the host has closed its
// input, the ignored SIGPIPE turns into EPIPE and this throws.
void Host::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to host: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Host::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  // The -1 keeps a second call or the destructor from closing a descriptor number that has been
  // reused since.
  in_ = -1;
}

void Host::CloseStdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

// The deadline for a wait of `timeout` from now.
std::chrono::steady_clock::time_point Host::Deadline(milliseconds timeout) {
  static const bool wrapped = ::getenv("WEXO_TEST_HOST_WRAPPER") != nullptr;
  // Under the environment's wrapper, a default wait of 30 s becomes 150 s. A wrapper given in
  // HostOptions does not stretch it.
  return std::chrono::steady_clock::now() + (wrapped ? 5 * timeout : timeout);
}

bool Host::ReadExact(char* dst, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    // Worked out afresh on each turn, so output that trickles in cannot push the deadline back. A
    // remainder under 1 ms truncates to 0 and counts as run out. For n = 0 the loop is skipped and
    // the result is true, which is how an empty frame body succeeds.
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::read(out_, dst + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

std::optional<std::string> Host::ReadFrame(milliseconds timeout) {
  // One deadline covers both header and body. After a nullopt the stream may stand in the middle
  // of a frame, so a further ReadFrame could take body bytes for a header.
  auto deadline = Deadline(timeout);
  char header[4];
  if (!ReadExact(header, 4, deadline)) return std::nullopt;
  std::string body(messaging::DecodeFixed32(header), '\0');
  if (!ReadExact(body.data(), body.size(), deadline)) return std::nullopt;
  return body;
}

// Asks for one byte at a time because ReadExact does not say how much it got before failing; this
// way nothing read is lost. Running out of time and reaching the end look the same to the caller.
std::string Host::ReadRest(milliseconds timeout) {
  auto deadline = Deadline(timeout);
  std::string rest;
  char c;
  while (ReadExact(&c, 1, deadline)) rest += c;
  return rest;
}

long MaxResidentKiB(const rusage& usage) {
#if defined(__APPLE__)
  return static_cast<long>(usage.ru_maxrss / 1024);  // bytes on macOS
#else
  return usage.ru_maxrss;
#endif
}

std::optional<int> Host::Wait(milliseconds timeout, rusage* usage) {
  if (reaped_) return std::nullopt;
  auto deadline = Deadline(timeout);
  for (;;) {
    int status;
    rusage ignored;
    // The status is the raw wait status: exit code 1 comes back as 256, death by SIGKILL as 9. The
    // deadline is checked after this call, so even a zero timeout looks once.
    pid_t r = ::wait4(pid_, &status, WNOHANG, usage ? usage : &ignored);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

}  // namespace harness

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

namespace harness {

struct HttpServer::State {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::mutex mu;
  std::vector<int> held;  // connections kept open by a server that never answers
};

HttpServer::HttpServer(int status, std::string body)
    : status_(status), body_(std::move(body)), state_(new State) {
  listen_fd_ = sys::SocketCloexec(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0, so the kernel picks a free port, and getsockname writes it back into
  // addr.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("http server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve reads the descriptor, status and body set above.
  state_->thread = std::thread([this] { Serve(); });
}

HttpServer::~HttpServer() {
  // The flag goes up before the shutdown so that a poll woken by it finds stop set. Joining before
  // the close keeps the descriptor number valid for the thread, and lets held be walked without
  // the lock.
  state_->stop = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  state_->thread.join();
  ::close(listen_fd_);
  for (int fd : state_->held) ::close(fd);
  delete state_;
}

int HttpServer::requests() const { return state_->requests.load(); }

void HttpServer::Serve() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long an idle server takes to notice stop. Connections are served
    // one after another, so a client that stalls in its head delays the next by up to 2 s per
    // read.
    int r = ::poll(&p, 1, 50);
    if (state_->stop) return;
    if (r <= 0) continue;
    int c = sys::AcceptCloexec(listen_fd_);
    if (c < 0) continue;
    // Read the request head; a test client sends nothing after it.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // Counts the connection even when its head was cut short. It comes before the reply, so a
    // client that has its answer has already been counted.
    ++state_->requests;
    if (status_ == 0) {
      std::lock_guard<std::mutex> lock(state_->mu);
      // Keeping the descriptor open leaves the client waiting; closing it would show up as an end
      // of the response.
      state_->held.push_back(c);
      continue;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                        " X\r\nContent-Length: " + std::to_string(body_.size()) +
                        "\r\nConnection: close\r\n\r\n" + body_;
    (void)!::write(c, reply.data(), reply.size());
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }
}

namespace {

#if defined(__APPLE__)

// The arguments of `pid` from KERN_PROCARGS2: argc, the executable's path, NULs, then argv.
// Empty for a process that has ended or is not ours to look at.
std::vector<std::string> ArgumentsOf(pid_t pid) {
  int argmax = 0;
  size_t size = sizeof argmax;
  int argmax_mib[] = {CTL_KERN, KERN_ARGMAX};
  if (::sysctl(argmax_mib, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) return {};
  std::string buf(static_cast<size_t>(argmax), '\0');
  size = buf.size();
  int mib[] = {CTL_KERN, KERN_PROCARGS2, pid};
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return {};
  int argc;
  std::memcpy(&argc, buf.data(), sizeof argc);
  size_t at = buf.find('\0', sizeof argc);  // end of the executable's path
  at = at == std::string::npos ? size : buf.find_first_not_of('\0', at);
  std::vector<std::string> args;
  // The environment strings follow argv in the same block, so argc has to end the loop.
  while (at < size && static_cast<int>(args.size()) < argc) {
    size_t end = std::min(buf.find('\0', at), size);
    args.push_back(buf.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

std::vector<std::pair<pid_t, std::string>> CommandLines() {
  // The 64 spare slots leave room for processes that start between the two calls.
  std::vector<pid_t> pids(static_cast<size_t>(std::max(::proc_listallpids(nullptr, 0), 0)) + 64);
  int n = ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  pids.resize(static_cast<size_t>(std::max(n, 0)));
  std::vector<std::pair<pid_t, std::string>> lines;
  for (pid_t pid : pids) {
    std::string line;
    for (const std::string& arg : ArgumentsOf(pid)) line += (line.empty() ? "" : " ") + arg;
    if (!line.empty()) lines.emplace_back(pid, line);
  }
  return lines;
}

#else

std::vector<std::pair<pid_t, std::string>> CommandLines() {
  std::vector<std::pair<pid_t, std::string>> lines;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadFile("/proc/" + name + "/cmdline");
    while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    // The arguments are separated by NULs: "a\0b\0" has lost its last NUL by now and becomes "a
    // b".
    for (char& ch : cmd) {
      if (ch == '\0') ch = ' ';
    }
    if (!cmd.empty()) lines.emplace_back(std::stoi(name), cmd);
  }
  return lines;
}

#endif

}  // namespace

std::vector<std::pair<pid_t, std::string>> ProcessesMentioning(const std::string& needle) {
  std::vector<std::pair<pid_t, std::string>> found;
  // The calling test is listed as well if its own command line contains the needle.
  for (auto& [pid, cmd] : CommandLines()) {
    if (cmd.find(needle) != std::string::npos) found.emplace_back(pid, std::move(cmd));
  }
  return found;
}

#if defined(__APPLE__)

namespace {

// proc_pidfdinfo for one descriptor of `pid`; false unless it filled all of `info`.
template <typename Info>
bool DescriptorInfo(pid_t pid, int fd, int flavor, Info* info) {
  return ::proc_pidfdinfo(pid, fd, flavor, info, sizeof *info) == static_cast<int>(sizeof *info);
}

}  // namespace

std::map<int, std::string> OpenDescriptors(pid_t pid) {
  std::map<int, std::string> fds;
  int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes <= 0) return fds;
  std::vector<proc_fdinfo> list(static_cast<size_t>(bytes) / PROC_PIDLISTFD_SIZE + 16);
  bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, list.data(),
                         static_cast<int>(list.size() * PROC_PIDLISTFD_SIZE));
  list.resize(static_cast<size_t>(std::max(bytes, 0)) / PROC_PIDLISTFD_SIZE);
  for (const proc_fdinfo& info : list) {
    const int fd = info.proc_fd;
    // What cannot be named is named after this process and descriptor, so it matches nothing.
    std::string name = "pid " + std::to_string(pid) + " fd " + std::to_string(fd);
    vnode_fdinfowithpath vnode;
    pipe_fdinfo pipe_end;
    socket_fdinfo sock;
    if (info.proc_fdtype == PROX_FDTYPE_VNODE &&
        DescriptorInfo(pid, fd, PROC_PIDFDVNODEPATHINFO, &vnode)) {
      name = vnode.pvip.vip_path;
    } else if (info.proc_fdtype == PROX_FDTYPE_PIPE &&
               DescriptorInfo(pid, fd, PROC_PIDFDPIPEINFO, &pipe_end)) {
      // Both ends of a pipe get the same name, as on Linux.
      uint64_t self = pipe_end.pipeinfo.pipe_handle, peer = pipe_end.pipeinfo.pipe_peerhandle;
      // Each end sees the other as its peer, so handles 12 and 20 give "pipe:[12]" from both
      // sides. A peer of 0 leaves just this end's own handle to use.
      name = "pipe:[" + std::to_string(peer != 0 ? std::min(self, peer) : self) + "]";
    } else if (info.proc_fdtype == PROX_FDTYPE_SOCKET &&
               DescriptorInfo(pid, fd, PROC_PIDFDSOCKETINFO, &sock)) {
      name = "socket:[" + std::to_string(sock.psi.soi_so) + "]";
    }
    fds[fd] = name;
  }
  return fds;
}

#else

std::map<int, std::string> OpenDescriptors(pid_t pid) {
  std::map<int, std::string> fds;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // The kernel's link text already has the form "pipe:[N]" or "socket:[N]". A descriptor closed
    // in the meantime gets an empty name.
    fds[std::stoi(e.path().filename())] = fs::read_symlink(e.path(), ec).string();
  }
  return fds;
}

#endif

std::string InstallDirOf(const std::string& home) {
  return home + "/Library/Application Support/Wexo";
}

std::string InstallCore(const std::string& home) {
  if (!test_core::Available()) return "";
  std::string dir = InstallDirOf(home);
  MakeDirs(dir + "/bin");
  // Throws if the link already exists, so call this once for each home.
  fs::create_symlink(test_core::Path(), dir + "/bin/xray");
  return dir;
}

}  // namespace harness

namespace harness {

namespace {

int ConnectLoopback(int port) {
  int fd = sys::SocketCloexec(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each single read, not a whole exchange.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool Exchange(int fd, const std::string& out, size_t want, std::string* in) {
  if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return false;
  in->resize(want);
  size_t got = 0;
  while (got < want) {
    // Asks for no more than is still wanted, so bytes behind this reply stay in the socket for the
    // next read.
    ssize_t n = ::read(fd, in->data() + got, want - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The probe is a real connection: an HttpServer counts it as a request.
bool Listening(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::string> SocksGet(int proxy_port, const std::string& host,
                                    const std::string& path) {
  int fd = ConnectLoopback(proxy_port);
  if (fd < 0) return std::nullopt;
  std::string in;
  // The greeting offers one method, no authentication, and the proxy must pick it. The CONNECT
  // request then carries the host as a length byte and a name, at most 255 bytes, and port 0x0050,
  // which is 80. The ten reply bytes fit an IPv4 bound address, with the result code in the
  // second. Explicit lengths keep the NULs in the literals.
  bool ok = Exchange(fd, std::string("\x05\x01\x00", 3), 2, &in) &&
            in == std::string("\x05\x00", 2) &&
            Exchange(fd,
                     std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host +
                         std::string("\x00\x50", 2),
                     10, &in) &&
            in[1] == '\x00';
  if (!ok) {
    ::close(fd);
    return std::nullopt;
  }
  std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string response;
  char buf[4096];
  for (;;) {
    // "Connection: close" makes the end of the stream the end of the response. Five seconds of
    // silence end it too, and what has arrived is returned.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    response.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return response;
}

}  // namespace harness
