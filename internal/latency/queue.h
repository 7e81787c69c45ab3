// Admission control for connectivity tests: a queue in front of a pool of worker threads that
// limits core start-ups and tests in flight separately, starts tests in the order they came, and
// starts the tests that wait together in groups, one start for a group.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/latency/limits.h"
#include "internal/xray/manager.h"

namespace latency {

class Queue {
 public:
  // A waiting test: the outbound its core is made for, and what runs, on a worker of its own,
  // once that core has started or failed to; the outbound is handed to it, so that nothing else
  // need keep a copy.
  struct Test {
    std::string outbound;
    std::function<void(std::string_view outbound, Result<xray::TestCore>)> run;
  };
  // Starts the cores of a group of tests: one result per outbound, in order. Must not throw.
  using StartGroup =
      std::function<std::vector<Result<xray::TestCore>>(const std::vector<std::string_view>&)>;

  // How long a worker with nothing to do stays before it ends.
  static constexpr std::chrono::seconds kIdleWorkerLife{10};

  Queue(Limits limits, StartGroup start);
  // Closes the queue and waits until every worker has ended, running tests included.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues `test` behind the tests already waiting. A worker takes the waiting tests in order, up
  // to limits().group at once, when fewer than limits().startups groups are starting and fewer
  // than limits().in_flight tests run (the group is cut to fit). It starts their cores as one
  // group, and then each test runs on a worker of its own. Never blocks. Workers are started on
  // demand, at most limits().in_flight, and inherit the signal mask of the thread that starts
  // them: the caller's, or a worker's. Errors: "host is exiting" after Close, or the system's
  // reason when no worker runs and none can be started (the test is then dropped).
  Result<void> Submit(Test test);

  // Drops every waiting test unrun and refuses further ones. Tests whose group has started still
  // run: what they hold is theirs to end. Never blocks.
  void Close();

  const Limits& limits() const { return limits_; }

  struct Counts {
    int waiting = 0;   // queued, not taken
    int running = 0;   // taken: in a group that starts, or running
    int starting = 0;  // groups whose cores start
    int workers = 0;   // worker threads, busy or idle
  };
  Counts counts() const;

 private:
  // Starts workers for work that could be taken now but finds no idle worker. Holds mu_.
  void AddWorkersLocked();
  void WorkerLoop();
  bool CanStartLocked() const;
  using Clock = std::chrono::steady_clock;
  // A test whose group has started: its run, and when its request may start.
  struct Started {
    Clock::time_point at;
    bool paced = false;  // its core runs: it makes a request
    std::function<void()> run;
  };
  // Takes the next group, starts it, and leaves its tests but the first for other workers;
  // returns the first one. Called and returns with `lock` held.
  Started StartNextGroup(std::unique_lock<std::mutex>& lock);

  const Limits limits_;
  const StartGroup start_;
  mutable std::mutex mu_;
  std::condition_variable work_;   // work can be taken, or the queue closed
  std::condition_variable ended_;  // a worker ended
  std::deque<Test> waiting_;
  std::deque<Started> started_;       // started tests without a worker yet
  Clock::time_point next_request_{};  // the earliest start of the next request
  bool closed_ = false;
  int running_ = 0;
  int starting_ = 0;
  int workers_ = 0;
  int idle_ = 0;  // workers waiting for work, counted from their creation
};

}  // namespace latency
