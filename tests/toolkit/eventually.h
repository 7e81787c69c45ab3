// Waiting in tests for something another process or thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace toolkit {

// Polls `done` until it holds or `bound` has passed, and returns its last answer. The bound only
// ends a test that is failing anyway, so it is generous: a loaded machine may be slow.
template <typename Pred>
bool Eventually(Pred done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace toolkit
