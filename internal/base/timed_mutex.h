// A mutex with a timed try-lock, built on a condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sys {

// Meets the same requirements as sys::TimedMutex (std::unique_lock takes it). sys::TimedMutex
// waits in pthread_mutex_clocklock, which GCC 12's ThreadSanitizer does not intercept: it then
// takes every unlock after a timed lock for an unlock of an unlocked mutex and fails the process.
// A condition variable's timed wait it does know.
class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    free_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  // Waits up to `wait` for the lock; false when it did not come.
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!free_.wait_for(guard, wait, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace sys
