#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/no_destructor.h"
#include "internal/platform/stdin_reader.h"

namespace platform::win32 {
namespace {

constexpr size_t kChunk = size_t{64} * 1024;

// Reads one chunk at a time: the next read starts once the chunk has been taken, so at most
// kChunk bytes wait here. The thread lives as long as the process: a read blocked in the system
// cannot be called off (also not under wine).
class Reader {
 public:
  Reader() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    std::thread([this] { Run(); }).detach();
  }

  InputState Look() {
    std::lock_guard<std::mutex> lock(mu_);
    return InputState{pos_ < chunk_.size(), ended_, error_};
  }
  HANDLE event() const { return event_; }

  ByteCount Read(void* buf, size_t len) {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [this] { return pos_ < chunk_.size() || ended_ || error_ != 0; });
    if (pos_ < chunk_.size()) {
      const size_t n = std::min(len, chunk_.size() - pos_);
      std::memcpy(buf, chunk_.data() + pos_, n);
      pos_ += n;
      if (pos_ == chunk_.size()) {
        chunk_.clear();
        pos_ = 0;
        if (!ended_ && error_ == 0) ::ResetEvent(event_);
        taken_.notify_one();
      }
      return static_cast<ByteCount>(n);
    }
    if (error_ != 0) {
      errno = error_;
      return -1;
    }
    return 0;
  }

  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    ::SetEvent(event_);
    ready_.notify_all();
    taken_.notify_all();
  }

 private:
  void Run() {
    std::string buf(kChunk, '\0');
    for (;;) {
      DWORD n = 0;
      const BOOL ok = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf.data(),
                                 static_cast<DWORD>(buf.size()), &n, nullptr);
      const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
      std::unique_lock<std::mutex> lock(mu_);
      if (ended_) return;  // the input was ended meanwhile: what came late is dropped
      if (ok && n > 0) {
        chunk_.assign(buf.data(), n);
        pos_ = 0;
      } else if (ok || err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF ||
                 err == ERROR_PIPE_NOT_CONNECTED) {
        ended_ = true;
      } else {
        error_ = ErrnoOf(err);
      }
      ::SetEvent(event_);
      ready_.notify_all();
      if (ended_ || error_ != 0) return;
      taken_.wait(lock, [this] { return chunk_.empty() || ended_; });
      if (ended_) return;
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;  // bytes, the end or an error are in
  std::condition_variable taken_;  // the chunk has been taken
  std::string chunk_;
  size_t pos_ = 0;
  bool ended_ = false;
  int error_ = 0;
  HANDLE event_;
};

Reader& TheReader() {
  static sys::NoDestructor<Reader> reader;
  return *reader;
}

}  // namespace

InputState LookAtStandardInput() { return TheReader().Look(); }
HANDLE StandardInputEvent() { return TheReader().event(); }
ByteCount ReadStandardInput(void* buf, size_t len) { return TheReader().Read(buf, len); }
void EndStandardInput() { TheReader().End(); }

}  // namespace platform::win32
