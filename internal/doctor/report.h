// What `wexo-register --doctor` finds, and its two forms: a plain report for people and JSON for
// an extension's support page.
#pragma once

#include <string>
#include <vector>

namespace doctor {

struct Finding {
  enum State { kOk, kFailed, kSkipped };
  std::string check;  // "manifest", "launch", "core", "start", "quarantine", "browser"
  State state = kSkipped;
  std::string detail;  // one line
};

// One manifest folder looked at.
struct PlaceReport {
  std::string key;       // browser key, or "target"
  std::string title;     // "Google Chrome"
  std::string found;     // what showed the browser is installed, or ""
  std::string manifest;  // the manifest's path
  std::string host;      // the executable it names, when that can be started
  bool counts = false;   // its failures fail the doctor: the browser is installed or was named
  std::vector<Finding> findings;
  bool Reaches() const;  // no finding failed
};

struct LogTail {
  std::string name;  // "diagnostic" or "core"
  std::string path;
  std::string error;  // "none yet", or "cannot be shown: <why>"; "" when read
  std::vector<std::string> lines;
  // The diagnostic log's lines of the long-lived core's ends ("Core exited (...); restarted on
  // port N"), of its whole tail, which the doctor's own host runs would push out of `lines`.
  std::vector<std::string> core_ends;
};

struct DoctorReport {
  std::string version;
  std::string name;      // the host name
  std::string platform;  // "macos" or "linux"
  std::vector<PlaceReport> places;
  std::string core_path;
  // The core's run, a START and STOP through each host, and quarantine marks on them.
  std::vector<Finding> core;
  std::vector<LogTail> logs;

  // The failures that count, one line each: "Firefox cannot reach the host: ...".
  std::vector<std::string> Problems() const;
  std::string Plain() const;
  std::string Json() const;  // indented, ending with a newline
};

}  // namespace doctor
