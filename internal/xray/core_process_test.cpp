#include "internal/xray/core_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "internal/xray/ports.h"
#include "internal/xray/temp_install_test.h"

namespace xray {
namespace {

TEST(GetFreePortTest, PortCanBeBound) {
  Result<int64_t> port = getFreePort();
  ASSERT_TRUE(port) << port.error().text;
  ASSERT_GT(*port, 0);
  ASSERT_LT(*port, 65536);
  // Nothing holds it any more.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  ::close(fd);
}

// Probes can repeat a port that was free a moment ago; reservations never hand out one twice.
TEST(PortReservationTest, HeldPortsAreDistinct) {
  constexpr int kHeld = 500;  // enough for the system to repeat ports among its probes
  std::vector<PortReservation> held;
  std::set<int64_t> ports;
  for (int i = 0; i < kHeld; ++i) {
    Result<PortReservation> r = PortReservation::Take();
    ASSERT_TRUE(r) << r.error().text;
    ports.insert(r->port());
    held.push_back(std::move(*r));
  }
  EXPECT_EQ(ports.size(), static_cast<size_t>(kHeld));
}

// Holds a socket without close-on-exec open on another thread until the end of the scope.
class SocketOnOtherThread {
 public:
  SocketOnOtherThread() {
    thread_ = std::thread([this] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      std::unique_lock<std::mutex> lock(mu_);
      fd_ = fd;
      cv_.notify_all();
      cv_.wait(lock, [this] { return done_; });
      ::close(fd);
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return fd_ != -1; });
  }
  ~SocketOnOtherThread() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  int fd() const { return fd_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  bool done_ = false;
  std::thread thread_;
};

// The state a browser may leave the host in: a pipe as standard input, an extra descriptor 3
// without close-on-exec, SIGPIPE ignored, SIGTERM blocked and handled. Put back at the end of the
// scope.
class HostLikeState {
 public:
  HostLikeState() {
    saved_stdin_ = ::fcntl(0, F_DUPFD_CLOEXEC, 100);
    int pipe_fds[2];
    if (::pipe(pipe_fds) == 0) {
      ::dup2(pipe_fds[0], 0);
      ::close(pipe_fds[0]);
      write_end_ = pipe_fds[1];
    }
    saved_fd3_ = ::fcntl(3, F_DUPFD_CLOEXEC, 100);  // -1 when 3 was free
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null_fd, 3);  // dup2 leaves close-on-exec off
    ::close(null_fd);
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
    old_term_ = ::signal(SIGTERM, [](int) {});
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old_mask_);
  }
  ~HostLikeState() {
    if (saved_stdin_ >= 0) {
      ::dup2(saved_stdin_, 0);
      ::close(saved_stdin_);
    } else {
      ::close(0);
    }
    if (write_end_ >= 0) ::close(write_end_);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::signal(SIGTERM, old_term_);
    ::signal(SIGPIPE, old_pipe_);
    if (saved_fd3_ >= 0) {
      ::dup2(saved_fd3_, 3);
      ::close(saved_fd3_);
    } else {
      ::close(3);
    }
  }

 private:
  int saved_stdin_;
  int write_end_ = -1;
  int saved_fd3_;
  using Handler = void (*)(int);
  Handler old_pipe_, old_term_;
  sigset_t old_mask_;
};

using ChildTest = TempInstallTest;

// Lowers this process's limit on descriptors to the lowest free number, so that opening one more
// fails with EMFILE, until the end of the scope.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int lowest_free = 0;
    while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
    rlimit lowered = old_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_;
};

// Without a descriptor to spare, the port probe and the readiness check say so, rather than take
// the core for not listening yet and then, at the bound, for ready.
TEST_F(ChildTest, RunningOutOfDescriptorsIsNamed) {
  InstallCore();
  SetMode("never");
  Result<int64_t> port = getFreePort();
  ASSERT_TRUE(port) << port.error().text;
  const std::string core = install_ + "/bin/xray";
  Result<pid_t> pid = Spawn(core, {core, "-c", root_ + "/none.json"});
  ASSERT_TRUE(pid) << pid.error().text;

  std::string probe, readiness;
  Readiness ready;
  {
    NoFreeDescriptors exhausted;
    Result<int64_t> probed = getFreePort();
    probe = probed ? "a port" : probed.error().text;
    ready = WaitReady(*port, *pid,
                      {.deadline = std::chrono::steady_clock::now() + kTestReadyBound,
                       .exited = [] { return std::nullopt; }});
  }
  KillAndReap(*pid);
  EXPECT_EQ(probe, "socket 127.0.0.1:0: Too many open files");
  EXPECT_EQ(ready.kind, Readiness::Kind::kFailed);
  EXPECT_EQ(ready.error.text,
            "socket 127.0.0.1:" + std::to_string(*port) + ": Too many open files");
  EXPECT_FALSE(ready.ended);
}

// What the core gets from the host: its command line, the host's working directory, the three
// standard streams and nothing else, default signal handling.
TEST_F(ChildTest, CoreGetsOnlyWhatItShould) {
  InstallCore();
  const std::string cwd = std::filesystem::current_path().string();
  HostLikeState host_like;
  SocketOnOtherThread other;
  ASSERT_EQ(::fcntl(3, F_GETFD), 0) << "descriptor 3 is open without close-on-exec";
  ASSERT_EQ(::fcntl(other.fd(), F_GETFD), 0);

  Result<int64_t> port = StartCore();
  ASSERT_TRUE(port) << port.error().text;
  Result<TestCore> test = StartTestCore();
  ASSERT_TRUE(test) << test.error().text;

  const std::string test_config = TestConfig(test->port);
  struct Case {
    const char* name;
    std::string config;
    std::string output;
  } cases[] = {
      {"long-lived core", RunConfig(), LogFile()},
      {"test core", test_config, "/dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = Report(std::filesystem::path(c.config).filename());
    EXPECT_EQ(Values(report, "arg"),
              (std::vector<std::string>{install_ + "/bin/xray", "-c", c.config}));
    EXPECT_EQ(Values(report, "cwd"), std::vector<std::string>{cwd});
    // The fake core names a descriptor's file by its real path, symbolic links resolved.
    const std::string output = std::filesystem::canonical(c.output).string();
    EXPECT_EQ(Values(report, "fd"),
              (std::vector<std::string>{"0 /dev/null", "1 " + output, "2 " + output}));
    EXPECT_EQ(Values(report, "sigpipe"), std::vector<std::string>{"default"});
    EXPECT_EQ(Values(report, "mask"), std::vector<std::string>{"empty"});
  }
  test->cleanup();
}

}  // namespace
}  // namespace xray
