// Admission control for connectivity tests: a queue in front of a pool of worker threads that
// limits core start-ups and tests in flight separately, starts tests in the order they came, and
// starts the tests that wait together in groups, one start for a group. It knows nothing of what
// a core is: `Core` is whatever the group start hands each test (see runner.h for the host's).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/latency/limits.h"

namespace latency {

template <typename Core>
class Queue {
 public:
  // A waiting test: the outbound its core is made for, and what runs, on a worker of its own,
  // once that core has started or failed to; the outbound is handed to it, so that nothing else
  // need keep a copy.
  struct Test {
    std::string outbound;
    std::function<void(std::string_view outbound, Result<Core>)> run;
  };
  // Starts the cores of a group of tests: one result per outbound, in order. Must not throw.
  using StartGroup = std::function<std::vector<Result<Core>>(const std::vector<std::string_view>&)>;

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

// The members, here since they depend on Core.

template <typename Core>
Queue<Core>::Queue(Limits limits, StartGroup start) : limits_(limits), start_(std::move(start)) {}

template <typename Core>
Queue<Core>::~Queue() {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  waiting_.clear();
  work_.notify_all();
  ended_.wait(lock, [this] { return workers_ == 0; });
}

template <typename Core>
Result<void> Queue<Core>::Submit(Test test) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Error{"host is exiting"};
  waiting_.push_back(std::move(test));
  try {
    AddWorkersLocked();
  } catch (const std::system_error& e) {
    if (workers_ == 0) {
      waiting_.pop_back();
      return Error{e.what()};
    }
    // A worker that runs now takes the test later.
  }
  return {};
}

template <typename Core>
void Queue<Core>::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  waiting_.clear();
  work_.notify_all();
}

template <typename Core>
typename Queue<Core>::Counts Queue<Core>::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Counts{static_cast<int>(waiting_.size()), running_, starting_, workers_};
}

template <typename Core>
bool Queue<Core>::CanStartLocked() const {
  return !closed_ && !waiting_.empty() && starting_ < limits_.startups &&
         running_ < limits_.in_flight;
}

template <typename Core>
void Queue<Core>::AddWorkersLocked() {
  int wanted = static_cast<int>(started_.size());
  if (CanStartLocked()) {
    const int group = std::max(limits_.group, 1);
    const int groups = (static_cast<int>(waiting_.size()) + group - 1) / group;
    wanted += std::min(groups, limits_.startups - starting_);
  }
  while (idle_ < wanted && workers_ < limits_.in_flight) {
    std::thread(&Queue<Core>::WorkerLoop, this).detach();
    ++workers_;
    ++idle_;
  }
  work_.notify_all();
}

template <typename Core>
typename Queue<Core>::Started Queue<Core>::StartNextGroup(std::unique_lock<std::mutex>& lock) {
  const size_t size =
      static_cast<size_t>(std::min({static_cast<int>(waiting_.size()), std::max(limits_.group, 1),
                                    limits_.in_flight - running_}));
  std::vector<Test> group;
  group.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    group.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  running_ += static_cast<int>(size);
  ++starting_;
  lock.unlock();

  std::vector<Result<Core>> cores;
  {
    std::vector<std::string_view> outbounds;
    outbounds.reserve(size);
    for (const Test& t : group) outbounds.push_back(t.outbound);
    cores = start_(outbounds);
  }
  std::vector<Started> runs;
  runs.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    // A result missing from a faulty start still ends its test with a reply.
    Result<Core> core = i < cores.size() ? std::move(cores[i]) : Result<Core>(Error{"not started"});
    runs.push_back(Started{Clock::time_point{}, core.has_value(),
                           [run = std::move(group[i].run), outbound = std::move(group[i].outbound),
                            core = std::move(core)]() mutable { run(outbound, std::move(core)); }});
  }

  lock.lock();
  --starting_;
  // The requests of tests whose core runs start limits().spacing apart, the group's as well as
  // the others'.
  const Clock::time_point now = Clock::now();
  for (Started& s : runs) {
    if (!s.paced) continue;
    s.at = std::max(now, next_request_);
    next_request_ = s.at + limits_.spacing;
  }
  for (size_t i = 1; i < size; ++i) started_.push_back(std::move(runs[i]));
  try {
    AddWorkersLocked();
  } catch (const std::system_error&) {
    // The workers that run take the started tests in turn.
  }
  return std::move(runs[0]);
}

template <typename Core>
void Queue<Core>::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const bool woken = work_.wait_for(
        lock, kIdleWorkerLife, [this] { return !started_.empty() || closed_ || CanStartLocked(); });
    Started next;
    if (!started_.empty()) {
      next = std::move(started_.front());
      started_.pop_front();
    } else if (!woken || closed_) {
      break;
    }
    --idle_;
    if (!next.run) next = StartNextGroup(lock);
    // Until the request's turn; at once when the queue closes, since the run ends what it holds.
    work_.wait_until(lock, next.at, [this] { return closed_; });
    lock.unlock();
    // The run and what it holds end before the worker counts as idle again.
    next.run();
    next.run = nullptr;
    lock.lock();
    --running_;
    ++idle_;
  }
  --idle_;
  --workers_;
  ended_.notify_all();
}

}  // namespace latency
