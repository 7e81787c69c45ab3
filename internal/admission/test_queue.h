// Admission control for connectivity tests: a queue in front of a pool of worker threads that
// limits core start-ups and tests in flight separately, and starts tests in the order they came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "internal/admission/limits.h"
#include "internal/base/result.h"

namespace admission {

class TestQueue;

// A running test's place among the start-ups. The test gives it back with Release once its core
// has started (or failed to); the queue takes it back anyway when the test ends.
class StartupSlot {
 public:
  StartupSlot(const StartupSlot&) = delete;
  StartupSlot& operator=(const StartupSlot&) = delete;
  ~StartupSlot() { Release(); }

  // Lets the next waiting test start. Only the first call counts.
  void Release();

 private:
  friend class TestQueue;
  explicit StartupSlot(TestQueue* queue) : queue_(queue) {}
  TestQueue* queue_;
};

class TestQueue {
 public:
  using Job = std::function<void(StartupSlot&)>;

  // How long a worker with nothing to do stays before it ends.
  static constexpr std::chrono::seconds kIdleWorkerLife{10};

  explicit TestQueue(Limits limits);
  // Closes the queue and waits until every worker has ended, running jobs included.
  ~TestQueue();
  TestQueue(const TestQueue&) = delete;
  TestQueue& operator=(const TestQueue&) = delete;

  // Queues `job` behind the jobs already waiting; it runs on a worker thread once fewer than
  // limits().in_flight jobs run and fewer than limits().startups hold their start-up slot. Never
  // blocks. Workers are started on demand, at most limits().in_flight, and inherit the signal
  // mask of the thread that starts them: the caller's, or a worker's. Errors: "host is exiting"
  // after Close, or the system's reason when no worker runs and none can be started (the job is
  // then dropped).
  Result<void> Submit(Job job);

  // Drops every waiting job unrun and refuses further ones; running jobs go on. Never blocks.
  void Close();

  const Limits& limits() const { return limits_; }

  struct Counts {
    int waiting = 0;   // queued, not started
    int running = 0;   // jobs being run
    int starting = 0;  // running jobs that hold their start-up slot
    int workers = 0;   // worker threads, busy or idle
  };
  Counts counts() const;

 private:
  friend class StartupSlot;

  void ReleaseStartup();
  // Starts workers for jobs that could start now but find no idle worker. Holds mu_.
  void AddWorkersLocked();
  void WorkerLoop();
  bool CanStartLocked() const;

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable work_;   // a job can start, or the queue closed
  std::condition_variable ended_;  // a worker ended
  std::deque<Job> waiting_;
  bool closed_ = false;
  int running_ = 0;
  int starting_ = 0;
  int workers_ = 0;
  int idle_ = 0;  // workers waiting for a job, counted from their creation
};

// The host's queue, made on first use with ConfiguredLimits() (which raises the descriptor
// limit); never destroyed, since workers may still run while the process exits.
TestQueue& Tests();

}  // namespace admission
