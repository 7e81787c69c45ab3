#include "internal/latency/runner.h"

#include <atomic>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/no_destructor.h"
#include "internal/base/result.h"
#include "internal/latency/limits.h"
#include "internal/latency/measure.h"
#include "internal/latency/queue.h"
#include "internal/latency/reply.h"
#include "internal/xray/manager.h"

namespace latency {
namespace {

using messaging::Message;
using HostQueue = Queue<xray::TestCore>;

// The queue once the first TEST has made it; read by CloseTests.
std::atomic<HostQueue*> host_queue{nullptr};

// Measures one test on its started core and hands its reply to `sink`. A failure that nothing
// expected (say, memory running out) becomes the test's error reply: a test never ends the host.
// On a worker of the queue.
void RunTest(const std::string& installDir, const Message& msg, std::string_view outbound,
             Result<xray::TestCore> core, const ReplySink& sink) {
  Message reply;
  reply.Id = msg.Id;
  reply.Cmd = msg.Cmd;
  std::function<void()> cleanup;
  try {
    if (core) {
      cleanup = core->cleanup;
      ReplyWith(Measure(installDir, outbound, *core, cleanup), reply);
    } else {
      reply.Status = "error";
      reply.Error = core.error().text;
    }
  } catch (const std::exception& e) {
    reply.Status = "error";
    reply.Error = std::string("test failed: ") + e.what();
  }
  sink(reply);
  if (cleanup) cleanup();
}

// Starts the cores of a group of tests for the queue; an unexpected failure becomes each test's
// error.
std::vector<Result<xray::TestCore>> StartTestGroup(const std::string& installDir,
                                                   const std::vector<std::string_view>& outbounds) {
  try {
    return xray::StartTests(installDir, outbounds);
  } catch (const std::exception& e) {
    return std::vector<Result<xray::TestCore>>(outbounds.size(),
                                               Error{std::string("test failed: ") + e.what()});
  }
}

HostQueue& Tests(const std::string& installDir) {
  // Its workers may still run while the process exits.
  static sys::NoDestructor<HostQueue> queue(
      ConfiguredLimits(), [installDir](const std::vector<std::string_view>& outbounds) {
        return StartTestGroup(installDir, outbounds);
      });
  host_queue = queue.get();
  return *queue;
}

}  // namespace

bool Submit(const std::string& installDir, Message& msg, Message& resp, ReplySink sink) {
  if (msg.Config.empty()) {
    resp.Status = "error";
    resp.Error = "Config is missing";
    return false;
  }
  // The outbound goes to the queue, which hands it back to the run: one copy of it, however large.
  std::string outbound = std::move(msg.Config);
  msg.Config.clear();
  Result<void> queued =
      Tests(installDir)
          .Submit(HostQueue::Test{std::move(outbound),
                                  [installDir, sink = std::move(sink), test = std::move(msg)](
                                      std::string_view config, Result<xray::TestCore> core) {
                                    RunTest(installDir, test, config, std::move(core), sink);
                                  }});
  if (!queued) {
    resp.Status = "error";
    resp.Error = "cannot start test: " + queued.error().text;
  }
  return queued.has_value();
}

void CloseTests() {
  if (HostQueue* tests = host_queue) tests->Close();
}

}  // namespace latency
