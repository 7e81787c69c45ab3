#include "internal/doctor/launch_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "internal/json/reader.h"
#include "internal/messaging/native.h"
#include "internal/messaging/record.h"
#include "internal/platform/child.h"
#include "internal/platform/exit_status.h"
#include "internal/platform/fd.h"
#include "internal/platform/spawn.h"
#include "internal/platform/sys.h"
#include "internal/platform/wait.h"
#include "internal/register/system_paths.h"

namespace doctor {

namespace {

using platform::Clock;
using registration::HostPlatform;
using registration::NativePath;
using registration::Platform;
using registration::SlashPath;

// What a browser accepts from a host in one frame.
constexpr uint32_t kMaxReply = 1024 * 1024;
constexpr size_t kMaxStderr = 4096;
constexpr char kPing[] = R"({"id":"doctor","cmd":"PING"})";
// A direct outbound: the core needs no server to start with it.
constexpr char kStart[] =
    R"({"id":"doctor-start","cmd":"START","config":{"protocol":"freedom","tag":"proxy"}})";
constexpr char kStop[] = R"({"id":"doctor-stop","cmd":"STOP"})";
constexpr char kCommunicationError[] =
    " (the browser reports \"Error when communicating with the native messaging host.\")";
constexpr char kExited[] = " (the browser reports \"Native host has exited.\")";

std::string ExitText(int status) {
  const platform::ExitStatus exit = platform::ReadExitStatus(status);
  if (exit.killed) return "was killed by " + exit.killer;
  return "exited with status " + std::to_string(exit.code);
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
    platform::WaitItem fds[2] = {{out_fd, platform::kReadable},
                                 {err_open ? err_fd : -1, platform::kReadable}};
    int ready = platform::WaitFor(fds, 2, platform::MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (fds[1].got != 0) {
      ssize_t n = platform::ReadRetry(err_fd, buf, sizeof buf);
      if (n <= 0) err_open = false;
      if (n > 0 && err->size() < kMaxStderr) err->append(buf, static_cast<size_t>(n));
    }
    if (fds[0].got != 0) {
      ssize_t n = platform::ReadRetry(out_fd, buf, sizeof buf);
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
  Result<json::Document> doc = json::Parse(body);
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
  std::string dir = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  if (dir.size() == 2 && dir[1] == ':') dir += '/';  // a Windows drive's own folder
  return dir;
}

// A host started the way a browser starts it and spoken to one frame at a time; killed and reaped
// when it goes, unless it was seen to exit.
class Session {
 public:
  // Starts `host`: see LaunchHost. Fails with "cannot be started: <reason>".
  Result<void> Open(const std::string& host, const std::vector<std::string>& args) {
    Result<platform::Pipe> in = platform::OpenPipe();
    if (!in) return in.error();
    Result<platform::Pipe> out = platform::OpenPipe();
    if (!out) return out.error();
    Result<platform::Pipe> err = platform::OpenPipe();
    if (!err) return err.error();
    // The system's own form of the path, as a browser has it from the manifest.
    const Platform system = HostPlatform();
    platform::SpawnOptions options;
    options.path = NativePath(system, host);
    options.argv = {options.path};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdin_stream = platform::ChildStream::Descriptor(in->read.get());
    options.stdout_stream = platform::ChildStream::Descriptor(out->write.get());
    options.stderr_stream = platform::ChildStream::Descriptor(err->write.get());
    // Browsers start a host in its own folder.
    options.working_dir = NativePath(system, Dir(SlashPath(system, host)));
    Result<platform::Child> child = platform::Child::Start(options);
    if (!child) return Error{"cannot be started: " + child.error().text + kExited};
    child_ = std::move(*child);
    in_ = std::move(in->write);
    out_ = std::move(out->read);
    err_ = std::move(err->read);
    return {};
  }

  // Sends `request`, a JSON object whose "cmd" is `cmd`, in one frame and reads one frame back
  // within `within`. Returns the reply's body, or the verdict: it did not answer in time, ended
  // its output without a whole frame, or wrote something that is not a frame.
  Result<std::string> Ask(std::string_view cmd, std::string_view request,
                          std::chrono::milliseconds within) {
    std::string frame(4, '\0');
    messaging::EncodeFixed32(frame.data(), static_cast<uint32_t>(request.size()));
    frame += request;
    Clock::time_point start = Clock::now();
    // A host that is gone already shows as such below, by its exit and its output.
    (void)platform::WriteAll(in_.get(), frame);
    bool in_time =
        ReadReply(out_.get(), err_.get(), start + within, &reply_, &errors_, &out_ended_);
    took_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (!in_time) {
      std::string seen = reply_.empty() ? "" : " (it wrote \"" + Printable(reply_, 40) + "\")";
      return Error{"did not answer " + std::string(cmd) + " within " +
                   std::to_string(within.count()) + " ms" + seen + StderrNote()};
    }
    return TakeFrame(cmd);
  }

  // Closes the host's input (on Windows its output too), as a browser does when it disconnects,
  // and waits `within` for its exit: "exited when its input closed" or "then exited with status 3
  // when its input closed"; fails with "did not exit within <ms> ms after its input closed".
  Result<std::string> Close(std::chrono::milliseconds within) {
    in_.reset();
    // Chromium on Windows closes both pipes as it disconnects, and ends the host 2 s later.
    if (HostPlatform() == Platform::kWindows) out_.reset();
    int status = 0;
    if (!child_.WaitUntil(Clock::now() + within, &status)) {
      return Error{"did not exit within " + std::to_string(within.count()) +
                   " ms after its input closed"};
    }
    const platform::ExitStatus exit = platform::ReadExitStatus(status);
    return !exit.killed && exit.code == 0 ? "exited when its input closed"
                                          : "then " + ExitText(status) + " when its input closed";
  }

  // The first frame of what the host wrote, taken off it: its body, or the verdict on output
  // that ended without a whole frame (with the host's exit, when it comes soon) or that is not a
  // frame at all.
  Result<std::string> TakeFrame(std::string_view cmd) {
    uint32_t len = reply_.size() < 4 ? 0 : messaging::DecodeFixed32(reply_.data());
    if (reply_.size() < 4 || (out_ended_ && reply_.size() < 4 + size_t{len} && len <= kMaxReply)) {
      std::string said = reply_.empty()
                             ? "closed its standard output without answering " + std::string(cmd)
                             : "wrote \"" + Printable(reply_, 40) + "\" and then ended it";
      int status = 0;
      if (child_.WaitUntil(Clock::now() + std::chrono::milliseconds(500), &status)) {
        said += " and " + ExitText(status);
      }
      return Error{said + StderrNote() + kExited};
    }
    if (len > kMaxReply) {
      return Error{"wrote \"" + Printable(reply_, 40) +
                   "\", which is not a frame: its first 4 bytes announce " + std::to_string(len) +
                   " bytes, more than the 1 MiB a browser takes" + StderrNote() +
                   kCommunicationError};
    }
    std::string body = reply_.substr(4, len);
    reply_.erase(0, 4 + size_t{len});
    return body;
  }

  // The first line the host wrote to standard error so far, for a verdict.
  std::string StderrNote() const {
    std::string line = errors_.substr(0, errors_.find('\n'));
    return line.empty() ? "" : "; its standard error says \"" + Printable(line, 200) + "\"";
  }

  // How long the last Ask waited for its answer.
  std::string Took() const { return std::to_string(took_.count()) + " ms"; }

 private:
  platform::Child child_;  // declared first: killed after the pipes close
  platform::Fd in_, out_, err_;
  std::string reply_, errors_;
  bool out_ended_ = false;
  std::chrono::milliseconds took_{0};
};

// The reply `body` as the host's record, when its "status" is "ok" or "error".
std::optional<messaging::Message> Reply(std::string_view body) {
  Result<messaging::Message> msg = messaging::DecodeMessage(body);
  if (!msg || (msg->Status != "ok" && msg->Status != "error")) return std::nullopt;
  return *msg;
}

// Sends the START and returns what it did ("started a core on port 40123 in 215 ms"), or the
// verdict on its answer, after the host's end.
Result<std::string> AskStart(Session& session, const LaunchTimes& times) {
  Result<std::string> body = session.Ask("START", kStart, times.answer);
  std::optional<messaging::Message> started;
  if (body) started = Reply(*body);
  if (!started || started->Status != "ok" || started->Port <= 0) {
    // Its own end, with whatever core it may have started; a verdict from the closing adds
    // nothing to the START's.
    (void)session.Close(times.exit);
    if (!body) return body.error();
    if (started && !started->Error.empty()) return Error{started->Error};  // the host's own words
    return Error{"answered START with \"" + Printable(*body, 120) + "\", not with a port" +
                 session.StderrNote()};
  }
  return "started a core on port " + std::to_string(started->Port) + " in " + session.Took();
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
  Session session;
  if (Result<void> open = session.Open(host, args); !open) return open.error();
  Result<std::string> body = session.Ask("PING", kPing, times.answer);
  if (!body) return body.error();
  if (!IsPong(*body)) {
    return Error{"answered PING with \"" + Printable(*body, 80) +
                 "\", not with a PING reply whose status is pong" + session.StderrNote() +
                 kCommunicationError};
  }
  const std::string answered = "answered PING in " + session.Took();
  Result<std::string> exit = session.Close(times.exit);
  if (!exit) return Error{answered + ", but " + exit.error().text};
  return answered + ", " + *exit;
}

Result<std::string> StartCoreThroughHost(const std::string& host,
                                         const std::vector<std::string>& args,
                                         const LaunchTimes& times) {
  Session session;
  if (Result<void> open = session.Open(host, args); !open) return open.error();
  Result<std::string> ran = AskStart(session, times);
  if (!ran) return ran.error();
  Result<std::string> body = session.Ask("STOP", kStop, times.answer);
  std::optional<messaging::Message> stopped;
  if (body) stopped = Reply(*body);
  if (!body || !stopped || stopped->Status != "ok") {
    (void)session.Close(times.exit);
    return Error{
        *ran + ", then " +
        (body ? "answered STOP with \"" + Printable(*body, 120) + "\"" : body.error().text)};
  }
  Result<std::string> exit = session.Close(times.exit);
  if (!exit) return Error{*ran + " and stopped it, but " + exit.error().text};
  return *ran + " and stopped it, " + *exit;
}

}  // namespace doctor
