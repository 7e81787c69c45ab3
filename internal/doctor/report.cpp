// The doctor's report, written out: plain text that a person takes in at a glance, and JSON.

#include "internal/doctor/report.h"

#include <algorithm>

#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace doctor {

namespace {

const char* StateWord(Finding::State s) {
  switch (s) {
    case Finding::kOk:
      return "ok";
    case Finding::kFailed:
      return "FAILED";
    case Finding::kSkipped:
      return "skipped";
  }
  return "";
}

const char* StateKey(Finding::State s) {
  switch (s) {
    case Finding::kOk:
      return "ok";
    case Finding::kFailed:
      return "failed";
    case Finding::kSkipped:
      return "skipped";
  }
  return "";
}

std::string Pad(std::string s, size_t width) {
  s.resize(std::max(width, s.size() + 1), ' ');
  return s;
}

void FindingLine(const Finding& f, std::string& out) {
  out += "  " + Pad(StateWord(f.state), 8) + Pad(f.check, 11) + f.detail + "\n";
}

// JSON text pieces, compact; the whole is indented at the end.
void Str(std::string& out, std::string_view s) { json::AppendString(out, s); }

void Key(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  Str(out, key);
  out += ':';
}

void FindingJson(std::string& out, const Finding& f) {
  out += '{';
  Key(out, "check");
  Str(out, f.check);
  Key(out, "result");
  Str(out, StateKey(f.state));
  Key(out, "detail");
  Str(out, f.detail);
  out += '}';
}

// A JSON array of `items`, each written by `item`.
template <typename T, typename Item>
void List(std::string& out, const std::vector<T>& items, Item item) {
  out += '[';
  for (const T& t : items) {
    if (out.back() != '[') out += ',';
    item(out, t);
  }
  out += ']';
}

void Findings(std::string& out, const std::vector<Finding>& findings) {
  List(out, findings, FindingJson);
}

void Strings(std::string& out, const std::vector<std::string>& lines) {
  List(out, lines, [](std::string& o, const std::string& line) { Str(o, line); });
}

void PlaceJson(std::string& out, const PlaceReport& p) {
  out += '{';
  Key(out, "key");
  Str(out, p.key);
  Key(out, "title");
  Str(out, p.title);
  Key(out, "installed");
  out += p.found.empty() ? "false" : "true";
  Key(out, "found");
  Str(out, p.found);
  Key(out, "manifest");
  Str(out, p.manifest);
  Key(out, "reaches_host");
  out += p.Reaches() ? "true" : "false";
  Key(out, "checks");
  Findings(out, p.findings);
  out += '}';
}

void LogJson(std::string& out, const LogTail& log) {
  out += '{';
  Key(out, "name");
  Str(out, log.name);
  Key(out, "path");
  Str(out, log.path);
  Key(out, "error");
  Str(out, log.error);
  Key(out, "last_lines");
  Strings(out, log.lines);
  Key(out, "core_ends");
  Strings(out, log.core_ends);
  out += '}';
}

bool Failed(const std::vector<Finding>& findings) {
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.state == Finding::kFailed; });
}

// The first failed finding's detail.
std::string FirstFailure(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    if (f.state == Finding::kFailed) return f.check + ": " + f.detail;
  }
  return "";
}

}  // namespace

bool PlaceReport::Reaches() const { return !Failed(findings); }

std::vector<std::string> DoctorReport::Problems() const {
  std::vector<std::string> problems;
  for (const PlaceReport& p : places) {
    if (p.counts && !p.Reaches()) {
      problems.push_back(p.title + " cannot reach the host (" + FirstFailure(p.findings) + ")");
    }
  }
  for (const Finding& f : core) {
    if (f.state == Finding::kFailed) problems.push_back(f.check + ": " + f.detail);
  }
  return problems;
}

std::string DoctorReport::Plain() const {
  std::string out =
      "wexo-register " + version + " --doctor: host " + name + " on " + platform + "\n";
  if (places.empty()) out += "no browser found and no manifest of " + name + " in a known folder\n";
  for (const PlaceReport& p : places) {
    out += "\n" + p.title + (p.found.empty() ? " (browser not found)" : "") + "\n";
    out += "  " + Pad("", 8) + Pad("file", 11) + p.manifest + "\n";
    for (const Finding& f : p.findings) FindingLine(f, out);
  }
  out += "\nProxy core\n";
  out += "  " + Pad("", 8) + Pad("file", 11) + core_path + "\n";
  for (const Finding& f : core) FindingLine(f, out);
  for (const LogTail& log : logs) {
    out += "\n" + std::string(log.name == "core" ? "Core log " : "Diagnostic log ") + log.path;
    if (!log.error.empty()) {
      out += ": " + log.error + "\n";
      continue;
    }
    out += log.lines.empty() ? ": empty\n" : ", last lines:\n";
    for (const std::string& line : log.lines) out += "  | " + line + "\n";
    if (!log.core_ends.empty()) out += "Ends and restarts of the long-lived core in it:\n";
    for (const std::string& line : log.core_ends) out += "  | " + line + "\n";
  }
  std::vector<std::string> problems = Problems();
  if (problems.empty()) {
    out += places.empty() ? "\nResult: nothing to check\n"
                          : "\nResult: every browser checked reaches the host\n";
  } else {
    out += "\nResult: " + std::to_string(problems.size()) +
           (problems.size() == 1 ? " problem\n" : " problems\n");
    for (const std::string& p : problems) out += "  - " + p + "\n";
  }
  return out;
}

std::string DoctorReport::Json() const {
  std::string out = "{";
  Key(out, "version");
  Str(out, version);
  Key(out, "name");
  Str(out, name);
  Key(out, "platform");
  Str(out, platform);
  std::vector<std::string> problems = Problems();
  Key(out, "ok");
  out += problems.empty() ? "true" : "false";
  Key(out, "problems");
  Strings(out, problems);
  Key(out, "browsers");
  List(out, places, PlaceJson);
  Key(out, "core");
  out += '{';
  Key(out, "path");
  Str(out, core_path);
  Key(out, "checks");
  Findings(out, core);
  out += '}';
  Key(out, "logs");
  List(out, logs, LogJson);
  out += '}';
  // Indented for a person who opens it; the compact text is kept should that ever fail.
  std::string indented;
  Result<json::Document> doc = json::Parse(out);
  if (!doc || !json::AppendIndented(indented, *doc)) return out + "\n";
  return indented + "\n";
}

}  // namespace doctor
