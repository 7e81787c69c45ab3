// wexo-client: talks to wexo-host the way a browser does, for people and for tests.
//
//   wexo-client [--host PATH] [--no-wait] [--log] [REQUEST...]
//
// Requests come from the arguments, or else one per line on standard input: a JSON object sent
// as it is, or a short word in any case: ping, stop, start FILE, test FILE (FILE holds the
// outbound JSON; as arguments, FILE may be the next one). Every reply is printed as one JSON
// line when it arrives. Once the requests are sent the client waits for their replies (unless
// --no-wait), closes the host's input and exits when the host has ended. --log prints the end of
// the host's diagnostic log afterwards.
//
// Exit status: 0 when every request was answered and the host ended well; 1 when a line on
// standard input was refused, or the host ended (or fell silent) before answering them all, or
// failed; 2 when the arguments were refused, before the host is started.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/config/paths.h"
#include "internal/messaging/native.h"
#include "internal/messaging/record.h"
#include "internal/platform/child.h"
#include "internal/platform/exit_status.h"
#include "internal/platform/fd.h"
#include "internal/platform/file_write.h"
#include "internal/platform/host_process.h"
#include "internal/platform/spawn.h"
#include "internal/platform/sys.h"
#include "internal/platform/system.h"

namespace {

constexpr size_t kMaxOutbound = 16 << 20;
constexpr char kForms[] = "ping, stop, start FILE, test FILE or a JSON object";
constexpr std::chrono::seconds kReplyWait(30);

struct Options {
  std::string host;
  bool wait = true;
  bool show_log = false;
  std::vector<std::string> requests;  // each a whole request: "ping", "start FILE", "{...}"
};

std::string_view Trimmed(std::string_view s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Words that name the file of the outbound they send.
bool TakesFile(std::string_view word) {
  std::string w = Lower(word);
  return w == "start" || w == "test";
}

Result<std::string> ReadOutbound(const std::string& path) {
  Result<std::string> text =
      platform::ReadSmallFile(path, kMaxOutbound, platform::Follow::kAnything);
  if (text) return text;
  // "open PATH: why" or "read PATH: why", as ReadSmallFile words them.
  std::string why = text.error().text;
  if (why.starts_with("open ") || why.starts_with("read ")) why.erase(0, 5);
  return Error{"cannot read " + why};
}

Result<std::string> Encoded(const char* cmd, std::string config, int id, const std::string& file) {
  messaging::Message m;
  m.Id = std::to_string(id);
  m.Cmd = cmd;
  m.Config = std::move(config);
  Result<std::string> body = messaging::EncodeMessage(m);
  if (!body) return Error{file + " does not hold one JSON value: " + body.error().text};
  return body;
}

// The frame body of one request ("ping", "START file.json", a JSON object), or why it cannot be
// sent: an unknown word, a file that cannot be read or is not JSON, a JSON object the host could
// not read. A JSON object goes as it is; the others get `id`.
Result<std::string> RequestBody(std::string_view request, int id) {
  std::string_view line = Trimmed(request);
  if (line.starts_with('{')) {
    if (Result<messaging::Message> m = messaging::DecodeMessage(line); !m) {
      return Error{"not a request the host can read: " + m.error().text};
    }
    return std::string(line);
  }
  size_t space = line.find_first_of(" \t");
  std::string word = Lower(line.substr(0, space));
  std::string file(space == std::string_view::npos ? "" : Trimmed(line.substr(space)));
  if (file.empty() && word == "ping") return Encoded("PING", "", id, file);
  if (file.empty() && word == "stop") return Encoded("STOP", "", id, file);
  if (TakesFile(word) && file.empty()) return Error{word + " needs a FILE holding the outbound"};
  if (TakesFile(word)) {
    Result<std::string> outbound = ReadOutbound(file);
    if (!outbound) return outbound.error();
    return Encoded(word == "start" ? "START" : "TEST", std::move(*outbound), id, file);
  }
  return Error{"unknown request \"" + std::string(line) + "\": " + kForms};
}

// One run of the host, its input and the thread that prints its replies.
class Session {
 public:
  // Starts the host; on failure, says why on standard error and exits with status 1.
  explicit Session(const std::string& host) {
    Result<platform::Pipe> in = platform::OpenPipe();
    Result<platform::Pipe> out = platform::OpenPipe();
    if (!in || !out) {
      std::cerr << "wexo-client: " << (in ? out.error().text : in.error().text) << "\n";
      std::exit(1);
    }
    platform::SpawnOptions options;
    options.path = host;
    options.argv = {host};
    options.stdin_stream = platform::ChildStream::Descriptor(in->read.get());
    options.stdout_stream = platform::ChildStream::Descriptor(out->write.get());
    // The host gets the client's standard error, what else the client holds without
    // close-on-exec, and its signal state, as from a browser.
    options.stderr_stream = platform::ChildStream::Inherit();
    options.close_other_descriptors = false;
    options.default_signals = false;
    Result<platform::Child> child = platform::Child::Start(options);
    if (!child) {
      std::cerr << "wexo-client: cannot start the host " << host << ": " << child.error().text
                << "\n";
      std::exit(1);
    }
    // Only now, so that the host still gets the signal state the client was given: a host that
    // has ended makes a write fail with EPIPE instead of killing the client.
    platform::IgnoreBrokenPipes();
    host_ = std::move(*child);
    // The host's ends go with `in` and `out`; the client keeps the other two.
    to_host_ = std::move(in->write);
    from_host_ = std::move(out->read);
    reader_ = std::thread([this] { PrintReplies(); });
  }

  // Sends one frame; false when the host no longer reads.
  bool Send(const std::string& body) {
    char header[4];
    messaging::EncodeFixed32(header, static_cast<uint32_t>(body.size()));
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++sent_;
    }
    return platform::WriteAll(to_host_.get(), std::string(header, 4) + body) == 0;
  }

  // Counts a request that could not be sent as one that awaits its reply.
  void CountUnsent() {
    std::lock_guard<std::mutex> lock(mu_);
    ++sent_;
  }

  // Waits until every request has its reply or the host has ended, at most `limit`. Returns
  // what went wrong, or "".
  std::string WaitForReplies(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [this] { return ended_ || received_ >= sent_; });
    if (received_ >= sent_) return "";
    std::string missing = std::to_string(sent_ - received_) + " of " + std::to_string(sent_);
    if (ended_) return "the host ended before answering " + missing + " requests";
    return "no reply to " + missing + " requests within " + std::to_string(limit.count()) + " s";
  }

  // Ends the host's input and waits for the host to end. Returns what went wrong, or "".
  std::string Finish() {
    to_host_.reset();  // the end of the host's input
    reader_.join();
    const platform::ExitStatus status = platform::ReadExitStatus(host_.Wait());
    if (status.killed) return "the host was killed by " + status.killer;
    if (status.code != 0) return "the host exited with status " + std::to_string(status.code);
    return "";
  }

 private:
  void PrintReplies() {
    for (;;) {
      Result<messaging::Message> reply = messaging::ReadMessage(messaging::Reader{
          [](void* fd, void* buf, size_t len) {
            return platform::ReadRetry(static_cast<platform::Fd*>(fd)->get(), buf, len);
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

  platform::Child host_;  // declared first: ended only after its pipes close
  platform::Fd to_host_;
  platform::Fd from_host_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  int sent_ = 0;
  int received_ = 0;
  bool ended_ = false;
};

void ShowLogTail() {
  const std::string path = config::DiagnosticLogPath();
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  std::cerr << "--- end of " << path << " ---\n";
  for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) {
    std::cerr << lines[i] << "\n";
  }
}

// Parses the command line into `opt`; returns a usage error, or "". A word that takes a FILE
// takes the next argument when it came alone.
std::string Parse(int argc, char** argv, Options* opt) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host") {
      if (i + 1 >= argc) return "--host needs a PATH";
      opt->host = argv[++i];
    } else if (a == "--no-wait") {
      opt->wait = false;
    } else if (a == "--log") {
      opt->show_log = true;
    } else if (a.starts_with("-")) {
      return "unknown option \"" + a + "\" (see --help)";
    } else if (TakesFile(Trimmed(a)) && i + 1 < argc) {
      opt->requests.push_back(a + " " + argv[++i]);
    } else {
      opt->requests.push_back(a);
    }
  }
  return "";
}

bool Blank(std::string_view line) { return Trimmed(line).empty(); }

// Whether any argument asks for the help.
bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// The frames' bodies of the requests given as arguments, blank ones left out, numbered from 1;
// the first refusal otherwise.
Result<std::vector<std::string>> RequestBodies(const std::vector<std::string>& requests) {
  std::vector<std::string> bodies;
  for (const std::string& r : requests) {
    if (Blank(r)) continue;
    Result<std::string> body = RequestBody(r, static_cast<int>(bodies.size()) + 1);
    if (!body) return body.error();
    bodies.push_back(std::move(*body));
  }
  return bodies;
}

}  // namespace

// An exception that nothing catches (memory running out) ends the tool through std::terminate,
// which names the exception on standard error.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  platform::Arguments arguments(argc, argv);
  argc = arguments.count();
  argv = arguments.values();
  Options opt;
  const std::string dir = platform::ExecutableDir();
  opt.host = (dir.empty() ? std::string(".") : dir) + "/" + config::kHostFileName;
  if (WantsHelp(argc, argv)) {
    std::cout << "usage: wexo-client [--host PATH] [--no-wait] [--log] [REQUEST...]\n"
                 "requests, in any case: "
              << kForms
              << ";\n  without REQUEST, one per line on standard input\n"
                 "exit status: 0 every request answered; 1 a line refused, a request unanswered\n"
                 "  or the host failed; 2 arguments refused (the host is not started)\n";
    return 0;
  }
  if (std::string usage = Parse(argc, argv, &opt); !usage.empty()) {
    std::cerr << "wexo-client: " << usage << "\n";
    return 2;
  }
  // Every request given as an argument is checked before the host starts.
  Result<std::vector<std::string>> bodies = RequestBodies(opt.requests);
  if (!bodies) {
    std::cerr << "wexo-client: " << bodies.error().text << "\n";
    return 2;
  }

  Session session(opt.host);
  bool failed = false;
  auto fail = [&failed](const std::string& why) {
    if (why.empty()) return;
    std::cerr << "wexo-client: " << why << "\n";
    failed = true;
  };
  bool host_reads = true;
  for (const std::string& body : *bodies) {
    // A request the host no longer takes is one it leaves unanswered.
    if (host_reads) {
      host_reads = session.Send(body);
    } else {
      session.CountUnsent();
    }
  }
  if (opt.requests.empty()) {
    int id = 1;
    for (std::string line; host_reads && std::getline(std::cin, line);) {
      if (Blank(line)) continue;
      Result<std::string> body = RequestBody(line, id);
      if (!body) {
        fail(body.error().text);
        continue;
      }
      ++id;
      host_reads = session.Send(*body);
    }
  }
  if (opt.wait) fail(session.WaitForReplies(kReplyWait));
  fail(session.Finish());
  if (opt.show_log) ShowLogTail();
  return failed ? 1 : 0;
}
