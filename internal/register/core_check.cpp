#include "internal/register/core_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/platform/child.h"
#include "internal/platform/exit_status.h"
#include "internal/platform/fd.h"
#include "internal/platform/spawn.h"
#include "internal/platform/sys.h"
#include "internal/register/files.h"
#include "internal/register/system_paths.h"

namespace registration {

namespace {

constexpr size_t kMaxOutput = 16384;

struct Run {
  int status = -1;  // as waitpid reports it; -1 when the program was ended for taking too long
  std::string output;
};

Result<Run> RunCaptured(const std::string& path, const char* arg,
                        std::chrono::milliseconds timeout) {
  Result<platform::Pipe> pipe = platform::OpenPipe();
  if (!pipe) return pipe.error();
  platform::SpawnOptions options;
  options.path = NativePath(HostPlatform(), path);
  options.argv = {options.path, arg};
  options.stdout_stream = platform::ChildStream::Descriptor(pipe->write.get());
  options.stderr_stream = platform::ChildStream::Descriptor(pipe->write.get());
  // The program inherits what the register tool holds without close-on-exec, and its ignored
  // signals and mask.
  options.close_other_descriptors = false;
  options.default_signals = false;
  Result<platform::Child> child = platform::Child::Start(options);
  pipe->write.reset();  // the child's copies are the only writers: its end is the output's end
  if (!child) return child.error();
  const platform::Clock::time_point deadline = platform::Clock::now() + timeout;
  Run run;
  run.output = platform::ReadUntil(pipe->read.get(), deadline, kMaxOutput);
  pipe->read.reset();
  if (!child->WaitUntil(deadline, &run.status)) run.status = -1;  // killed as `child` goes
  return run;
}

// Whether `text` begins with the lower-case ASCII word `lower`, in any case.
bool StartsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether `line` names a core of the families whose configuration we write, as their version
// output does: "Xray 1.8.4 (Xray, Penetrates Everything.) ...", "V2Ray 4.34.0 (user) ...": the
// name as a word of its own, in any case, then blanks and digits.digits.
bool NamesCore(std::string_view line) {
  for (std::string_view name : {"xray", "v2ray"}) {
    for (size_t at = 0; at + name.size() <= line.size(); ++at) {
      if (!StartsIgnoringCase(line.substr(at), name)) continue;
      if (at > 0 && IsWordChar(line[at - 1])) continue;
      auto digit = [&](size_t i) {
        return i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
      };
      size_t end = at + name.size(), v = end;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
      if (v == end || !digit(v)) continue;
      while (digit(v)) ++v;
      if (v < line.size() && line[v] == '.' && digit(v + 1)) return true;
    }
  }
  return false;
}

// The first line of `out`, without its surrounding blanks, for which `wanted` holds; "" when none
// does.
template <typename Predicate>
std::string FindLine(std::string_view out, Predicate wanted) {
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
      line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
      line.remove_prefix(1);
    if (wanted(line)) return std::string(line);
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return "";
}

std::string FirstLine(std::string_view out) {
  return FindLine(out, [](std::string_view line) { return !line.empty(); });
}

bool ExitedWithZero(int status) {
  const platform::ExitStatus exit = platform::ReadExitStatus(status);
  return !exit.killed && exit.code == 0;
}

std::string Describe(const Run& run, std::chrono::milliseconds timeout) {
  if (run.status == -1) return "did not finish within " + std::to_string(timeout.count()) + " ms";
  const platform::ExitStatus status = platform::ReadExitStatus(run.status);
  if (status.killed) return "killed by " + status.killer;
  std::string text = "exit status " + std::to_string(status.code);
  std::string line = FirstLine(run.output);
  return line.empty() ? text + ", no output" : text + ": " + line;
}

// Whether `path` ends in ".exe", in any case: the programs Windows starts without a shell.
bool IsWindowsProgram(std::string_view path) {
  return path.size() > 4 && StartsIgnoringCase(path.substr(path.size() - 4), ".exe");
}

}  // namespace

Result<std::string> CheckCore(const std::string& path, std::chrono::milliseconds timeout) {
  if (HostPlatform() == Platform::kWindows && !IsWindowsProgram(path)) {
    return Error{NativePath(HostPlatform(), path) +
                 " is not an .exe: the host starts its core without a shell, as a program"};
  }
  if (!IsExecutableFile(path)) return Error{path + " is not an executable file"};
  std::string why;
  bool exited_ok = false;
  for (const char* arg : {"-version", "version"}) {
    Result<Run> run = RunCaptured(path, arg, timeout);
    if (!run) return run.error();
    // A core may name itself and fail all the same, as Debian's v2ray does for "version" when no
    // configuration follows on its input: the name is what counts.
    if (run->status != -1) {
      if (std::string line = FindLine(run->output, NamesCore); !line.empty()) return line;
      exited_ok = exited_ok || ExitedWithZero(run->status);
    }
    why += (why.empty() ? "" : "; ") + std::string(arg) + ": " + Describe(*run, timeout);
  }
  if (!exited_ok) return Error{path + " does not run as a proxy core (" + why + ")"};
  return Error{"could not confirm that " + path +
               " is a proxy core: neither \"-version\" nor \"version\" printed the name and "
               "version of Xray or V2Ray (" +
               why + ")"};
}

}  // namespace registration
