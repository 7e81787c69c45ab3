// wexo-client: talks to wexo-host the way a browser does, for people and for tests.
//
//   wexo-client [--host PATH] [--no-wait] [--log] [REQUEST...]
//
// Requests come from the arguments, or else one per line on standard input: a JSON object sent
// as it is, or a short word: ping, stop, start FILE, test FILE (FILE holds the outbound JSON).
// Every reply is printed as one JSON line when it arrives. Once the requests are sent the client
// waits for their replies (unless --no-wait), closes the host's input and exits when the host has
// ended. --log prints the end of the host's diagnostic log afterwards.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/spawn.h"
#include "internal/base/sys.h"
#include "internal/config/paths.h"
#include "internal/messaging/native.h"
#include "internal/messaging/record.h"

namespace {

struct Options {
  std::string host;
  bool wait = true;
  bool show_log = false;
  std::vector<std::string> requests;
};

std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::cerr << "wexo-client: cannot read " << path << "\n";
    std::exit(2);
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Turns one request line into a frame body; empty for a blank line.
std::string RequestBody(const std::string& line, int id) {
  std::string word = line.substr(0, line.find(' '));
  std::string arg = line.size() > word.size() ? line.substr(word.size() + 1) : "";
  auto with = [&](const char* cmd, const std::string& config) {
    messaging::Message m;
    m.Id = std::to_string(id);
    m.Cmd = cmd;
    m.Config = config;
    Result<std::string> body = messaging::EncodeMessage(m);
    if (!body) {
      std::cerr << "wexo-client: " << body.error().text << "\n";
      std::exit(2);
    }
    return *body;
  };
  if (word == "ping") return with("PING", "");
  if (word == "stop") return with("STOP", "");
  if (word == "start" && !arg.empty()) return with("START", ReadWholeFile(arg));
  if (word == "test" && !arg.empty()) return with("TEST", ReadWholeFile(arg));
  return line;
}

class Session {
 public:
  explicit Session(const std::string& host) {
    Result<sys::Pipe> in = sys::OpenPipe();
    Result<sys::Pipe> out = sys::OpenPipe();
    if (!in || !out) std::exit(2);
    sys::SpawnOptions options;
    options.path = host;
    options.argv = {host};
    options.stdin_stream = sys::ChildStream::Descriptor(in->read.get());
    options.stdout_stream = sys::ChildStream::Descriptor(out->write.get());
    // The host gets the client's standard error, what else the client holds without
    // close-on-exec, and its signal state, as from a browser.
    options.stderr_stream = sys::ChildStream::Inherit();
    options.close_other_descriptors = false;
    options.default_signals = false;
    Result<pid_t> pid = sys::Spawn(options);
    if (!pid) {
      std::cerr << "wexo-client: cannot start the host: " << pid.error().text << "\n";
      std::exit(2);
    }
    pid_ = *pid;
    // The host's ends go with `in` and `out`; the client keeps the other two.
    to_host_ = std::move(in->write);
    from_host_ = std::move(out->read);
    reader_ = std::thread([this] { PrintReplies(); });
  }

  void Send(const std::string& body) {
    char header[4];
    messaging::EncodeFixed32(header, static_cast<uint32_t>(body.size()));
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++sent_;
    }
    if (sys::WriteAll(to_host_.get(), std::string(header, 4) + body) != 0) {
      std::cerr << "wexo-client: the host has ended\n";
    }
  }

  // Waits until every request has its reply or the host has ended, at most `limit`.
  void WaitForReplies(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [this] { return ended_ || received_ >= sent_; });
  }

  int Finish() {
    to_host_.reset();  // the end of the host's input
    reader_.join();
    int status = 0;
    sys::WaitPidRetry(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void PrintReplies() {
    for (;;) {
      Result<messaging::Message> reply = messaging::ReadMessage(
          messaging::Reader{[](void* fd, void* buf, size_t len) {
                              return sys::ReadRetry(static_cast<sys::Fd*>(fd)->get(), buf, len);
                            },
                            &from_host_});
      if (!reply) break;
      Result<std::string> line = messaging::EncodeMessage(*reply);
      std::printf("%s\n", line ? line->c_str() : reply.error().text.c_str());
      std::fflush(stdout);
      std::lock_guard<std::mutex> lock(mu_);
      ++received_;
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  sys::Fd to_host_;
  sys::Fd from_host_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  int sent_ = 0;
  int received_ = 0;
  bool ended_ = false;
};

void ShowLogTail() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = config::JoinPath({(tmp && *tmp) ? tmp : "/tmp", "wexo_host_debug.log"});
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  std::cerr << "--- end of " << path << " ---\n";
  for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) {
    std::cerr << lines[i] << "\n";
  }
}

}  // namespace

// An exception that nothing catches (memory running out) ends the tool through std::terminate,
// which names the exception on standard error.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  Options opt;
  const std::string dir = sys::ExecutableDir();
  opt.host = (dir.empty() ? std::string(".") : dir) + "/wexo-host";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      opt.host = argv[++i];
    } else if (a == "--no-wait") {
      opt.wait = false;
    } else if (a == "--log") {
      opt.show_log = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << "usage: wexo-client [--host PATH] [--no-wait] [--log] [REQUEST...]\n"
                   "requests: ping | stop | start FILE | test FILE | a JSON object\n";
      return 0;
    } else {
      opt.requests.push_back(a);
    }
  }

  Session session(opt.host);
  int id = 1;
  auto send_line = [&](const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    session.Send(RequestBody(line, id++));
  };
  if (!opt.requests.empty()) {
    for (const std::string& r : opt.requests) send_line(r);
  } else {
    for (std::string line; std::getline(std::cin, line);) send_line(line);
  }
  if (opt.wait) session.WaitForReplies(std::chrono::seconds(30));
  int status = session.Finish();
  if (opt.show_log) ShowLogTail();
  return status;
}
