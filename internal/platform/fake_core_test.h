// For the platform's process tests: the fake core (tests/programs/fake_core.cpp) started the way
// the host starts a core, a folder for its reports and what they say, and a test's own folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/child.h"
#include "internal/platform/spawn.h"
#include "internal/platform/types.h"
#include "tests/toolkit/env.h"
#include "tests/toolkit/programs.h"

#if defined(_WIN32)
#include <windows.h>
#include <winsock2.h>
#endif

namespace platform::testing {

// The fake core's executable, as Spawn takes it (the whole name: with ".exe" on Windows).
inline std::string FakeCorePath() { return toolkit::TestProgram("fake_core"); }

// A fresh folder under the system's temporary folder, removed with everything in it.
class Folder {
 public:
  Folder() {
    // Tests run side by side in processes of their own: a random name each.
    std::random_device random;
    const auto name = "wexo-platform-test-" + std::to_string(random()) + std::to_string(random());
    path_ = (std::filesystem::temp_directory_path() / name).string();
    std::filesystem::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadWhole(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

inline void WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The values of a report's lines for `key` ("key=value" a line), in order.
inline std::vector<std::string> Fields(const std::string& report, const std::string& key) {
  std::istringstream in(report);
  std::vector<std::string> values;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

// The same, joined with "|".
inline std::string Field(const std::string& report, const std::string& key) {
  std::string joined;
  for (const std::string& v : Fields(report, key)) joined += (joined.empty() ? "" : "|") + v;
  return joined;
}

// Options that start the fake core with the configuration `config` (a path or a mere name), as
// the host starts a core but for its process group, which the caller chooses.
inline SpawnOptions FakeCoreOptions(const std::string& config, bool own_group = false) {
  SpawnOptions options;
  options.path = FakeCorePath();
  options.argv = {options.path, "-c", config};
  options.new_process_group = own_group;
  return options;
}

// The fake core in `mode` as a Child: FAKE_CORE_MODE is set for its start alone.
inline Child StartFakeCore(const std::string& mode, SpawnOptions options = FakeCoreOptions("x")) {
  toolkit::ScopedEnv env("FAKE_CORE_MODE", mode);
  Result<Child> child = Child::Start(options);
  EXPECT_TRUE(child) << child.error().text;
  return child ? std::move(*child) : Child();
}

#if defined(_WIN32)

// Whether this runs under wine, which cannot show all that Windows does.
inline bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Whether the process `pid` exists and has not ended.
inline bool Running(ProcessId pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

// A loopback port that nothing listened on a moment ago.
inline int FreePort() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ::ntohs(addr.sin_port);
  }
  ::closesocket(s);
  return port;
}

// Whether a connection to 127.0.0.1:port is taken.
inline bool Accepts(int port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::closesocket(s);
  return connected;
}

// A configuration in `dir` whose inbound port is `port`, by its path.
inline std::string ConfigWithPort(const Folder& dir, int port) {
  const std::string path = dir / ("config_" + std::to_string(port) + ".json");
  WriteWhole(path, "{\"port\": " + std::to_string(port) + "}");
  return path;
}

#endif

}  // namespace platform::testing
