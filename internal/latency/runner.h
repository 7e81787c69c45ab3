// The host's TEST: the one queue of tests of the process, the start of their cores, the measured
// request and the reply, which goes out through a sink the caller hands in.
#pragma once

#include <functional>
#include <string>

#include "internal/messaging/message.h"

namespace latency {

// Writes the reply of one test; called once per queued test, on its worker.
using ReplySink = std::function<void(const messaging::Message& reply)>;

// Queues the TEST `msg` for a worker, which starts its core (grouped with other waiting tests),
// measures (Measure), hands the reply (ReplyWith, or the core's start error, or "test failed:
// <what>" for a failure that nothing expected) to `sink`, and then ends the core. The outbound is
// moved out of msg.Config. The wait in the queue does not count in the figure. Returns false, with
// the reply the caller must write itself in `resp` (Id and Cmd left to the caller), on "Config is
// missing" or "cannot start test: <Queue::Submit's error>". Never blocks. The first call makes
// the queue with ConfiguredLimits; `installDir` must be the same on every call. Workers inherit
// the caller's signal mask. Called from one thread only.
bool Submit(const std::string& installDir, messaging::Message& msg, messaging::Message& resp,
            ReplySink sink);

// Drops the tests that wait, unanswered, and refuses further ones; tests whose cores have started
// still run and reply. Never blocks; nothing to do before the first Submit. For the host's exit.
void CloseTests();

}  // namespace latency
