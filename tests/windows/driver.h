// What the Windows end-to-end tests drive the host with: the host started as Chromium starts it,
// frames over its pipes, folders of a test's own, and a loopback site for the core to reach.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/messaging/message.h"
#include "internal/platform/child.h"
#include "internal/platform/fd.h"
#include "tests/toolkit/env.h"
#include "tests/toolkit/frames.h"
#include "tests/toolkit/programs.h"

namespace windows_e2e {

using std::chrono::milliseconds;

// Bounds for a failing test, not timings: wine on a loaded machine is slow to start a process.
constexpr milliseconds kReplyBound{30000};
constexpr milliseconds kPromptly{5000};

using toolkit::Decode;
using toolkit::Frame;
using toolkit::RedirectOutbound;
using toolkit::Request;

// A folder of the test's own, removed with what it holds.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string str() const { return path_.generic_string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The host started as Chromium starts it on Windows: "<host>" <origin> --parent-window=<HWND>,
// standard input and output pipes, standard error to the null device.
class Host {
 public:
  explicit Host(std::vector<std::string> extra_args = {});
  void Send(std::string_view bytes);
  void SendFrame(std::string_view body) { Send(Frame(body)); }
  void CloseStdin() { in_.reset(); }
  // The next frame's body, or nullopt when the output ends or the bound passes.
  std::optional<std::string> ReadFrame(milliseconds bound = kReplyBound);
  // The exit code once the host has ended, or nullopt while it still runs after `bound`.
  std::optional<int> Wait(milliseconds bound = kPromptly);
  // Ends the host at once, as Firefox ends its job: no chance to clean up.
  void Kill() { child_.Kill(); }
  platform::ProcessId pid() const { return child_.pid(); }

 private:
  bool ReadExact(char* dst, size_t n, std::chrono::steady_clock::time_point deadline);

  platform::Child child_;
  platform::Fd in_;
  platform::Fd out_;
};

// An HTTP site on 127.0.0.1 that answers every request with `status` and no body, and counts
// the requests; with `status` 0 it never answers, and holds each connection until it goes.
class LoopbackSite {
 public:
  explicit LoopbackSite(int status = 204);
  ~LoopbackSite();
  LoopbackSite(const LoopbackSite&) = delete;
  LoopbackSite& operator=(const LoopbackSite&) = delete;
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void Serve();

  int status_;
  int port_ = 0;
  platform::Fd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::vector<platform::Fd> held_;  // the connections of a site that never answers
  std::thread thread_;
};

// Each test: its own LOCALAPPDATA (the install folder below it) and TEMP (the diagnostic log),
// which the host inherits.
class WindowsHostTest : public ::testing::Test {
 protected:
  std::string InstallDir() const { return (local_ / "Wexo").generic_string(); }
  std::string DiagnosticLog() const;

  ScratchDir local_;
  ScratchDir temp_;
  toolkit::ScopedEnv local_env_{"LOCALAPPDATA", local_.str()};
  toolkit::ScopedEnv temp_env_{"TEMP", temp_.str()};
};

}  // namespace windows_e2e
