#include "internal/register/launch_check.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/spawn.h"
#include "internal/base/sys.h"
#include "internal/json/reader.h"
#include "internal/messaging/native.h"

namespace registration {

namespace {

using Clock = std::chrono::steady_clock;

// What a browser accepts from a host in one frame.
constexpr uint32_t kMaxReply = 1024 * 1024;
constexpr size_t kMaxStderr = 4096;
constexpr char kPing[] = R"({"id":"doctor","cmd":"PING"})";
constexpr char kCommunicationError[] =
    " (the browser reports \"Error when communicating with the native messaging host.\")";
constexpr char kExited[] = " (the browser reports \"Native host has exited.\")";

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The started host: killed and reaped when it goes, unless Wait saw it exit.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }

  // Waits for the exit until `deadline`; true with `status` set when it exited.
  bool Wait(Clock::time_point deadline, int* status) {
    while (pid_ > 0) {
      pid_t r = sys::WaitPidRetry(pid_, status, WNOHANG);
      if (r == pid_ || r < 0) {
        pid_ = -1;
        return r > 0;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    sys::WaitPidRetry(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

std::string ExitText(int status) {
  if (WIFSIGNALED(status)) return std::string("was killed by ") + strsignal(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// The first line the host wrote to standard error, for a verdict: " and wrote \"...\"".
std::string StderrNote(const std::string& err) {
  std::string line = err.substr(0, err.find('\n'));
  return line.empty() ? "" : "; its standard error says \"" + Printable(line, 200) + "\"";
}

// Reads the host's standard output and error until the output holds one whole frame, the output
// ends, or the deadline passes. Returns false when the deadline passed.
bool ReadReply(int out_fd, int err_fd, Clock::time_point deadline, std::string* out,
               std::string* err, bool* out_ended) {
  char buf[4096];
  bool err_open = true;
  for (;;) {
    if (out->size() >= 4) {
      uint32_t len = messaging::DecodeFixed32(out->data());
      if (len > kMaxReply || out->size() >= 4 + static_cast<size_t>(len)) return true;
    }
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (fds[1].revents != 0) {
      ssize_t n = sys::ReadRetry(err_fd, buf, sizeof buf);
      if (n <= 0) err_open = false;
      if (n > 0 && err->size() < kMaxStderr) err->append(buf, static_cast<size_t>(n));
    }
    if (fds[0].revents != 0) {
      ssize_t n = sys::ReadRetry(out_fd, buf, sizeof buf);
      if (n <= 0) {
        *out_ended = true;
        return true;
      }
      out->append(buf, static_cast<size_t>(n));
    }
  }
}

// Whether `body` is the reply to our PING: a JSON object with "cmd" "PING" and "status" "pong".
bool IsPong(std::string_view body) {
  json::Result<json::Document> doc = json::Parse(body);
  if (!doc || doc->nodes[0].type != json::Type::kObject) return false;
  bool cmd = false, status = false;
  for (size_t i = 1; i < doc->nodes.size(); i = doc->Next(i + 1)) {
    std::string_view key = doc->Str(doc->nodes[i]);
    const json::Node& value = doc->nodes[i + 1];
    bool text = value.type == json::Type::kString;
    if (key == "cmd") cmd = text && doc->Str(value) == "PING";
    if (key == "status") status = text && doc->Str(value) == "pong";
  }
  return cmd && status;
}

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

std::string Printable(std::string_view bytes, size_t max) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  if (bytes.size() > max) out += "...";
  return out;
}

Result<std::string> LaunchHost(const std::string& host, const std::vector<std::string>& args,
                               const LaunchTimes& times) {
  Result<sys::Pipe> in = sys::OpenPipe();
  if (!in) return in.error();
  Result<sys::Pipe> out = sys::OpenPipe();
  if (!out) return out.error();
  Result<sys::Pipe> err = sys::OpenPipe();
  if (!err) return err.error();
  sys::SpawnOptions options;
  options.path = host;
  options.argv = {host};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdin_stream = sys::ChildStream::Descriptor(in->read.get());
  options.stdout_stream = sys::ChildStream::Descriptor(out->write.get());
  options.stderr_stream = sys::ChildStream::Descriptor(err->write.get());
  options.working_dir = Dir(host);  // browsers start a host in its own folder
  Clock::time_point start = Clock::now();
  Result<pid_t> pid = sys::Spawn(options);
  in->read.reset();
  out->write.reset();
  err->write.reset();
  if (!pid) return Error{"cannot be started: " + pid.error().text + kExited};
  Child child(*pid);

  std::string frame(4, '\0');
  messaging::EncodeFixed32(frame.data(), sizeof kPing - 1);
  frame += kPing;
  // A host that is gone already shows as such below, by its exit and its output.
  (void)sys::WriteAll(in->write.get(), frame);

  std::string reply, errors;
  bool ended = false;
  Clock::time_point deadline = start + times.answer;
  bool in_time = ReadReply(out->read.get(), err->read.get(), deadline, &reply, &errors, &ended);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  int status = 0;
  if (!in_time) {
    std::string seen = reply.empty() ? "" : " (it wrote \"" + Printable(reply, 40) + "\")";
    return Error{"did not answer PING within " + std::to_string(times.answer.count()) + " ms" +
                 seen + StderrNote(errors)};
  }
  if (reply.size() < 4 || (ended && reply.size() < 4 + messaging::DecodeFixed32(reply.data()) &&
                           messaging::DecodeFixed32(reply.data()) <= kMaxReply)) {
    std::string what = reply.empty() ? "closed its standard output without answering PING"
                                     : "wrote \"" + Printable(reply, 40) + "\" and then ended it";
    if (child.Wait(Clock::now() + std::chrono::milliseconds(500), &status)) {
      what += " and " + ExitText(status);
    }
    return Error{what + StderrNote(errors) + kExited};
  }
  uint32_t len = messaging::DecodeFixed32(reply.data());
  if (len > kMaxReply) {
    return Error{"wrote \"" + Printable(reply, 40) +
                 "\", which is not a frame: its first 4 bytes " + "announce " +
                 std::to_string(len) + " bytes, more than the 1 MiB a browser takes" +
                 StderrNote(errors) + kCommunicationError};
  }
  std::string_view body = std::string_view(reply).substr(4, len);
  if (!IsPong(body)) {
    return Error{"answered PING with \"" + Printable(body, 80) +
                 "\", not with a PING reply whose status is pong" + StderrNote(errors) +
                 kCommunicationError};
  }

  in->write.reset();  // the browser disconnects
  Clock::time_point closed = Clock::now();
  if (!child.Wait(closed + times.exit, &status)) {
    return Error{"answered PING in " + std::to_string(ms) + " ms, but did not exit within " +
                 std::to_string(times.exit.count()) + " ms after its input closed"};
  }
  std::string exit = WIFEXITED(status) && WEXITSTATUS(status) == 0
                         ? "exited when its input closed"
                         : "then " + ExitText(status) + " when its input closed";
  return "answered PING in " + std::to_string(ms) + " ms, " + exit;
}

}  // namespace registration
