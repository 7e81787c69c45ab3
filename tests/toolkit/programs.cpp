#include "tests/toolkit/programs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace toolkit {

std::string HostPath() { return WEXO_HOST_PATH; }

std::string RegisterPath() { return WEXO_REGISTER_PATH; }

std::string ClientPath() { return WEXO_CLIENT_PATH; }

std::string TestProgram(std::string_view name) {
#if defined(_WIN32)
  return std::string(WEXO_TEST_PROGRAM_DIR) + "/" + std::string(name) + ".exe";
#else
  return std::string(WEXO_TEST_PROGRAM_DIR) + "/" + std::string(name);
#endif
}

std::string RealCorePath() {
  const char* env = std::getenv("WEXO_TEST_CORE");
  return std::filesystem::absolute(env && *env ? env : "/usr/bin/v2ray").string();
}

bool RealCoreAvailable() { return ::access(RealCorePath().c_str(), X_OK) == 0; }

std::string RealCoreMissing() {
  return "no proxy core to run at " + RealCorePath() +
         " (set WEXO_TEST_CORE to the absolute path of one)";
}

std::string RedirectOutbound(int port) {
  return R"({"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" + std::to_string(port) +
         R"("},"tag":"proxy"})";
}

}  // namespace toolkit
