#include "internal/latency/queue.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace latency {

Queue::Queue(Limits limits, StartGroup start) : limits_(limits), start_(std::move(start)) {}

Queue::~Queue() {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  waiting_.clear();
  work_.notify_all();
  ended_.wait(lock, [this] { return workers_ == 0; });
}

Result<void> Queue::Submit(Test test) {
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

void Queue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  waiting_.clear();
  work_.notify_all();
}

Queue::Counts Queue::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Counts{static_cast<int>(waiting_.size()), running_, starting_, workers_};
}

bool Queue::CanStartLocked() const {
  return !closed_ && !waiting_.empty() && starting_ < limits_.startups &&
         running_ < limits_.in_flight;
}

void Queue::AddWorkersLocked() {
  int wanted = static_cast<int>(started_.size());
  if (CanStartLocked()) {
    const int group = std::max(limits_.group, 1);
    const int groups = (static_cast<int>(waiting_.size()) + group - 1) / group;
    wanted += std::min(groups, limits_.startups - starting_);
  }
  while (idle_ < wanted && workers_ < limits_.in_flight) {
    std::thread(&Queue::WorkerLoop, this).detach();
    ++workers_;
    ++idle_;
  }
  work_.notify_all();
}

Queue::Started Queue::StartNextGroup(std::unique_lock<std::mutex>& lock) {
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

  std::vector<Result<xray::TestCore>> cores;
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
    Result<xray::TestCore> core =
        i < cores.size() ? std::move(cores[i]) : Result<xray::TestCore>(Error{"not started"});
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

void Queue::WorkerLoop() {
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
