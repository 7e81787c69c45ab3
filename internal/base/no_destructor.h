// A value built in place on first use and never destroyed: the type says that a singleton is
// left for the process's end on purpose, where a bare `new` would read like a leak.
#pragma once

#include <new>
#include <utility>

namespace sys {

// For function-local statics that threads may still use while the process exits: their
// destructors would otherwise run under those threads. Not copyable or movable.
template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace sys
