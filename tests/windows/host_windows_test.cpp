// The Windows host end to end, driven from a Windows program as a browser drives it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/windows/driver.h"

namespace windows_e2e {
namespace {

TEST_F(WindowsHostTest, AnswersPingAndEndsWhenTheBrowserClosesItsPipes) {
  Host host;
  host.SendFrame(R"({"id":"abc","cmd":"PING"})");
  EXPECT_EQ(host.ReadFrame(), R"({"id":"abc","cmd":"PING","status":"pong","data":"pong"})");
  host.CloseStdin();
  // Chromium terminates the host 2 s after it closed the pipes; the host is gone before.
  EXPECT_EQ(host.Wait(kPromptly), 0);
  EXPECT_NE(DiagnosticLog().find("Replying PONG"), std::string::npos) << DiagnosticLog();
}

// A text-mode stream would write each 0x0a of a frame's header as 0x0d 0x0a, and read 0x0d 0x0a
// as 0x0a: among these requests' and replies' headers are both bytes. Each reply is read before
// the next request goes, as a browser reads while it writes.
TEST_F(WindowsHostTest, FramesPassInBinary) {
  Host host;
  for (size_t n = 1; n <= 300; ++n) {
    const std::string id(n, 'a');
    host.SendFrame(R"({"id":")" + id + R"(","cmd":"PING"})");
    ASSERT_EQ(host.ReadFrame(),
              R"({"id":")" + id + R"(","cmd":"PING","status":"pong","data":"pong"})");
  }
  host.CloseStdin();
  EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
}  // namespace windows_e2e
