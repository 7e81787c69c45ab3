// The Debian package as a user meets it: the tools of an installed package (a root whose usr/
// holds the package's files, $WEXO_PACKAGE_ROOT) register the host and the real core for this
// user, the doctor passes, and the installed host serves a START, a fetch through its proxy, a
// TEST and a STOP through wexo-client. scripts/test-package installs the package and runs this
// as an ordinary user; without $WEXO_PACKAGE_ROOT it is skipped.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/messaging/record.h"
#include "internal/platform/fd.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/net.h"
#include "tests/toolkit/process.h"
#include "tests/toolkit/programs.h"

namespace {

using namespace toolkit;  // NOLINT: the test vocabulary

constexpr char kInstall[] = "/Library/Application Support/Wexo";

// wexo-client with its standard input and output on pipes, one request and reply at a time.
class Client {
 public:
  Client(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    Result<platform::Pipe> in = platform::OpenPipe();
    Result<platform::Pipe> out = platform::OpenPipe();
    if (!in || !out) {
      ADD_FAILURE() << (in ? out.error() : in.error()).text;
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
    Result<pid_t> pid = Spawn(args, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    in_ = std::move(in->write);
    out_ = std::move(out->read);
    if (pid) {
      pid_ = *pid;
    } else {
      ADD_FAILURE() << pid.error().text;
    }
  }
  ~Client() {
    if (pid_ > 0) EndedBySigterm(pid_);
  }

  // Sends one request line and returns the next reply line, or "" when none comes in 30 s.
  std::string Ask(const std::string& line) {
    std::string text = line + "\n";
    if (::write(in_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return "";
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (buffered_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return "";
      buffered_.append(chunk, static_cast<size_t>(n));
    }
    size_t end = buffered_.find('\n');
    std::string reply = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return reply;
  }

  // Closes the client's input and returns its exit status (-1 for a signal).
  int Finish() {
    in_ = platform::Fd();
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  platform::Fd in_, out_;
  pid_t pid_ = -1;
  std::string buffered_;
};

messaging::Message Decode(const std::string& line) {
  Result<messaging::Message> m = messaging::DecodeMessage(line);
  EXPECT_TRUE(m) << line;
  return m ? *m : messaging::Message{};
}

TEST(PackageTest, InstalledToolsRegisterAndServe) {
  const char* root = std::getenv("WEXO_PACKAGE_ROOT");
  if (!root || !*root) GTEST_SKIP() << "WEXO_PACKAGE_ROOT names no installed package";
  if (!RealCoreAvailable()) GTEST_SKIP() << RealCoreMissing();
  TempDir home, tmp, browsers, io;
  // A browser on PATH, so that the default registration and the doctor have one to look at.
  WriteScript(browsers / "chromium", "exit 0\n");
  std::vector<std::string> env = {"HOME=" + home.path(), "TMPDIR=" + tmp.path(),
                                  "PATH=" + browsers.path()};
  std::string bin = std::string(root) + "/usr/bin/";

  Finished reg = RunToEnd({bin + "wexo-register", "--core", RealCorePath()}, env, io.path());
  ASSERT_EQ(reg.status, 0) << reg.out << reg.err;
  std::string host = home.path() + kInstall + "/bin/wexo-host";
  EXPECT_EQ(ReadFile(host), ReadFile(std::string(root) + "/usr/lib/wexo-host/wexo-host"))
      << "wexo-register installed another host than the package's";

  Finished doctor = RunToEnd({bin + "wexo-register", "--doctor"}, env, io.path());
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;

  HttpServer site(204);
  std::string outbound = io / "outbound.json";
  WriteFile(outbound, RedirectOutbound(site.port()));
  Client client({bin + "wexo-client", "--host", host}, env);
  messaging::Message start = Decode(client.Ask("start " + outbound));
  ASSERT_EQ(start.Status, "ok") << start.Error;
  Result<std::string> page = SocksGet(start.Port, "wexo-package.test", "/");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->rfind("HTTP/1.1 204", 0), 0u) << *page;
  messaging::Message test = Decode(client.Ask("test " + outbound));
  EXPECT_EQ(test.Status, "ok") << test.Error;
  EXPECT_EQ(Decode(client.Ask("stop")).Status, "ok");
  EXPECT_FALSE(Connects(start.Port));
  EXPECT_EQ(client.Finish(), 0);
}

}  // namespace
