#include "internal/platform/loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "internal/platform/fd.h"
#include "internal/platform/sys.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace platform {
namespace {

using std::chrono::milliseconds;

// A listener on 127.0.0.1:`port` made as a core makes its own (no address reuse); holds none
// when the port cannot be had.
Fd ListenOn(int64_t port) {
  Fd fd(SocketCloexec(AF_INET, SOCK_STREAM, 0));
  if (!fd.valid()) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#if defined(_WIN32)
  const auto s = static_cast<SOCKET>(fd.get());
#else
  const int s = fd.get();
#endif
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0) {
    fd.reset();
  }
  return fd;
}

TEST(LoopbackTest, AProbedPortBindsAndAListenerThereAccepts) {
  Result<int64_t> port = FreeLoopbackPort();
  ASSERT_TRUE(port) << port.error().text;
  EXPECT_GT(*port, 0);
  EXPECT_LE(*port, 65535);
  const Fd listener = ListenOn(*port);
  ASSERT_TRUE(listener.valid()) << "the probe left port " << *port << " taken";
  Result<bool> accepts = LoopbackAccepts(*port, milliseconds(5000));
  ASSERT_TRUE(accepts) << accepts.error().text;
  EXPECT_TRUE(*accepts);
}

// A port where nobody listens is refused at once, well within the wait (Windows sends a refused
// connection's first packet twice more, for about two seconds, unless told not to).
TEST(LoopbackTest, AClosedPortAnswersNoWithoutWaitingOutTheBound) {
  Result<int64_t> port = FreeLoopbackPort();
  ASSERT_TRUE(port) << port.error().text;
  const auto start = std::chrono::steady_clock::now();
  Result<bool> accepts = LoopbackAccepts(*port, milliseconds(20000));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(accepts) << accepts.error().text;
  EXPECT_FALSE(*accepts);
  EXPECT_LT(took, milliseconds(1500));
}

}  // namespace
}  // namespace platform
