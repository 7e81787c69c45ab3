// The fixture of the tests that run the host with the real proxy core.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/messaging/record.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/host.h"
#include "tests/toolkit/process.h"
#include "tests/toolkit/programs.h"

namespace e2e {

using messaging::Message;

inline std::string Redirect(int port) {
  return R"({"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" + std::to_string(port) +
         R"("},"tag":"proxy"})";
}

inline std::string Request(const std::string& id, const std::string& cmd,
                           const std::string& config = "") {
  std::string body = R"({"id":")" + id + R"(","cmd":")" + cmd + '"';
  if (!config.empty()) body += R"(,"config":)" + config;
  return body + "}";
}

inline Message Decode(const std::optional<std::string>& body) {
  if (!body) {
    ADD_FAILURE() << "no reply";
    return {};
  }
  Result<Message> m = messaging::DecodeMessage(*body);
  EXPECT_TRUE(m) << *body;
  return m ? *m : Message{};
}

inline int64_t DataInt(const Message& m) {
  const int64_t* v = std::get_if<int64_t>(&m.Data);
  if (v) return *v;
  // A reply read back holds its data as JSON text.
  if (const auto* raw = std::get_if<messaging::RawJson>(&m.Data)) return std::stoll(raw->bytes);
  return -1;
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = toolkit::InstallCore(home_.path());
    if (install_.empty()) GTEST_SKIP() << toolkit::RealCoreMissing();
  }
  toolkit::HostOptions Options() {
    toolkit::HostOptions o;
    o.env = {{"HOME", home_.path()}, {"TMPDIR", tmp_.path()}};
    return o;
  }
  std::vector<std::pair<pid_t, std::string>> Cores() {
    return toolkit::ProcessesMentioning(install_ + "/config/");
  }
  std::vector<std::string> TestConfigs() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(install_ + "/config", ec)) {
      std::string n = e.path().filename();
      if (n.rfind("config_test_", 0) == 0) names.push_back(n);
    }
    return names;
  }
  std::string Log() { return toolkit::ReadFile(tmp_ / "wexo_host_debug.log"); }

  toolkit::TempDir home_;
  toolkit::TempDir tmp_;
  std::string install_;
};

}  // namespace e2e
