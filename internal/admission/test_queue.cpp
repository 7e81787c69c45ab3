#include "internal/admission/test_queue.h"

#include <system_error>
#include <thread>
#include <utility>

namespace admission {

void StartupSlot::Release() {
  if (queue_ != nullptr) std::exchange(queue_, nullptr)->ReleaseStartup();
}

TestQueue::TestQueue(Limits limits) : limits_(limits) {}

TestQueue::~TestQueue() {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  waiting_.clear();
  work_.notify_all();
  ended_.wait(lock, [this] { return workers_ == 0; });
}

Result<void> TestQueue::Submit(Job job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Error{"host is exiting"};
  waiting_.push_back(std::move(job));
  try {
    AddWorkersLocked();
  } catch (const std::system_error& e) {
    if (workers_ == 0) {
      waiting_.pop_back();
      return Error{e.what()};
    }
    // A worker that runs now takes the job later.
  }
  return {};
}

void TestQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  waiting_.clear();
  work_.notify_all();
}

TestQueue::Counts TestQueue::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Counts{static_cast<int>(waiting_.size()), running_, starting_, workers_};
}

void TestQueue::ReleaseStartup() {
  std::lock_guard<std::mutex> lock(mu_);
  --starting_;
  try {
    AddWorkersLocked();
  } catch (const std::system_error&) {
    // The workers that run take the waiting jobs in turn.
  }
}

bool TestQueue::CanStartLocked() const {
  return !closed_ && !waiting_.empty() && starting_ < limits_.startups;
}

void TestQueue::AddWorkersLocked() {
  if (!CanStartLocked()) return;
  const int startable = std::min(static_cast<int>(waiting_.size()), limits_.startups - starting_);
  while (idle_ < startable && workers_ < limits_.in_flight) {
    std::thread(&TestQueue::WorkerLoop, this).detach();
    ++workers_;
    ++idle_;
  }
  work_.notify_all();
}

void TestQueue::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!work_.wait_for(lock, kIdleWorkerLife, [this] { return closed_ || CanStartLocked(); }) ||
        closed_) {
      break;
    }
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    --idle_;
    ++running_;
    ++starting_;
    lock.unlock();
    {
      StartupSlot slot(this);
      job(slot);
      // The job and what it holds end before the worker counts as idle again.
      job = nullptr;
    }
    lock.lock();
    --running_;
    ++idle_;
  }
  --idle_;
  --workers_;
  ended_.notify_all();
}

TestQueue& Tests() {
  static TestQueue* queue = new TestQueue(ConfiguredLimits());
  return *queue;
}

}  // namespace admission
