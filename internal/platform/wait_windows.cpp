// Windows waits for no pipe: an anonymous pipe's handle is never signalled. Standard input is
// therefore read by a thread of its own (stdin_reader.h), whose event a wait sleeps on; other
// pipes and sockets are looked at in short, growing slices; events and processes are waited for.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "internal/platform/stdin_reader.h"
#include "internal/platform/sys.h"
#include "internal/platform/wait.h"
#include "internal/platform/win32.h"

namespace platform {
namespace {

bool IsSocket(HANDLE h) {
  int type = 0;
  int len = sizeof type;
  return ::getsockopt(reinterpret_cast<SOCKET>(h), SOL_SOCKET, SO_TYPE,
                      reinterpret_cast<char*>(&type), &len) == 0;
}

// What a pipe's own end tells of it (FilePipeLocalInformation).
struct PipeLocalInformation {
  ULONG NamedPipeType;
  ULONG NamedPipeConfiguration;
  ULONG MaximumInstances;
  ULONG CurrentInstances;
  ULONG InboundQuota;
  ULONG ReadDataAvailable;
  ULONG OutboundQuota;
  ULONG WriteQuotaAvailable;
  ULONG NamedPipeState;
  ULONG NamedPipeEnd;
};
struct IoStatusBlock {
  union {
    LONG Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using QueryInformationFile = LONG(NTAPI*)(HANDLE, IoStatusBlock*, PVOID, ULONG, ULONG);
constexpr ULONG kFilePipeLocalInformation = 24;
// FILE_PIPE_CLOSING_STATE: the other end has gone (bytes it wrote may still wait).
constexpr ULONG kPipeClosing = 4;

bool QueryPipe(HANDLE h, PipeLocalInformation* info) {
  static const auto query = reinterpret_cast<QueryInformationFile>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  if (query == nullptr) return false;
  IoStatusBlock status{};
  return query(h, &status, info, sizeof *info, kFilePipeLocalInformation) >= 0;
}

bool PipeClosing(HANDLE h) {
  PipeLocalInformation info{};
  return QueryPipe(h, &info) && info.NamedPipeState == kPipeClosing;
}

// Whether the writer's end `h`, which reports no room, holds bytes that its reader has yet to
// take. Windows also reports no room while the reader waits in a read of at least the buffer's
// size, the buffer being empty: the read's size is counted against the room. A write then goes
// straight to the reader, and an output whose reader always waits in a read (a browser's) would
// never be found writable. The two differ in one thing: Windows refuses to make the end
// non-blocking (ERROR_PIPE_BUSY) while written bytes wait in it. When the end cannot be asked,
// or is non-blocking already, its writes do not wait for room to be made: "no".
bool HoldsUnreadBytes(HANDLE h) {
  DWORD mode = 0;
  if (!::GetNamedPipeHandleStateW(h, &mode, nullptr, nullptr, nullptr, nullptr, 0) ||
      (mode & PIPE_NOWAIT) != 0) {
    return false;
  }
  DWORD nowait = mode | PIPE_NOWAIT;
  if (!::SetNamedPipeHandleState(h, &nowait, nullptr, nullptr)) {
    return ::GetLastError() == ERROR_PIPE_BUSY;
  }
  ::SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
  return false;
}

// What a pipe's end shows now: input, room to write, the other end's going.
unsigned LookAtPipe(HANDLE h, unsigned want) {
  PipeLocalInformation info{};
  const bool known = QueryPipe(h, &info);
  const bool closing = known && info.NamedPipeState == kPipeClosing;
  unsigned got = 0;
  DWORD avail = 0;
  if (::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
    if (avail > 0) got |= want & kReadable;
    // The writer has gone with bytes still waiting: a hang-up all the same, as poll(2) tells it.
    if (closing) got |= kHangUp;
  } else {
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) {
      return kHangUp | (want & (kReadable | kWritable));
    }
    if (err == ERROR_INVALID_HANDLE) return kFailed;
    // Otherwise the writer's end, which cannot be peeked at (ERROR_ACCESS_DENIED).
    if (closing) got |= kHangUp;
  }
  if ((want & kWritable) != 0) {
    // A write to an end whose reader has gone fails at once (EPIPE); one to an end that cannot be
    // asked is tried.
    if (closing || !known || info.WriteQuotaAvailable > 0 || !HoldsUnreadBytes(h)) {
      got |= kWritable;
    }
  }
  return got;
}

void AddWaitable(std::vector<HANDLE>* waitable, HANDLE h) {
  // WaitForMultipleObjects fails on a handle named twice.
  if (std::find(waitable->begin(), waitable->end(), h) == waitable->end()) waitable->push_back(h);
}

// What `item` shows now. `waitable` gets a handle that a wait may sleep on, `looked` is set when
// the item can only be looked at again later.
unsigned Look(const WaitItem& item, std::vector<HANDLE>* waitable, bool* looked) {
  if (item.fd == kStandardInput) {
    const win32::InputState state = win32::LookAtStandardInput();
    if (state.bytes && (item.want & kReadable) == 0) {
      // The reader's event stays set while its bytes wait: a wait on it would not sleep.
      *looked = true;
    } else {
      AddWaitable(waitable, win32::StandardInputEvent());
    }
    if (state.bytes) {
      // The reader takes no more until these are read, so it cannot have seen the end yet: the
      // pipe itself tells whether the writer has gone.
      const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
      const bool gone = ::GetFileType(in) == FILE_TYPE_PIPE && PipeClosing(in);
      return (item.want & kReadable) | (gone ? kHangUp : 0);
    }
    if (state.error != 0) return (item.want & kReadable) | kFailed;
    if (state.ended) return (item.want & kReadable) | kHangUp;
    return 0;
  }
  HANDLE h = win32::Native(item.fd);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return kFailed;
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_DISK || type == FILE_TYPE_CHAR) {
    return item.want & (kReadable | kWritable);
  }
  if (type == FILE_TYPE_PIPE && IsSocket(h)) {
    *looked = true;
    WSAPOLLFD p{reinterpret_cast<SOCKET>(h), 0, 0};
    if (item.want & kReadable) p.events |= POLLRDNORM;
    if (item.want & kWritable) p.events |= POLLWRNORM;
    if (::WSAPoll(&p, 1, 0) <= 0) return 0;
    unsigned got = 0;
    if (p.revents & POLLRDNORM) got |= kReadable;
    if (p.revents & POLLWRNORM) got |= kWritable;
    if (p.revents & POLLHUP) got |= kHangUp;
    if (p.revents & (POLLERR | POLLNVAL)) got |= kFailed;
    return got;
  }
  if (type == FILE_TYPE_PIPE) {
    *looked = true;
    return LookAtPipe(h, item.want);
  }
  // An event or a process: signalled or not.
  AddWaitable(waitable, h);
  const DWORD r = ::WaitForSingleObject(h, 0);
  if (r == WAIT_OBJECT_0) return item.want & (kReadable | kHangUp);
  if (r == WAIT_FAILED) return kFailed;
  return 0;
}

}  // namespace

int WaitFor(WaitItem* items, size_t count, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  DWORD slice = 1;
  std::vector<HANDLE> waitable;
  for (;;) {
    waitable.clear();
    bool looked = false;
    int ready = 0;
    for (size_t i = 0; i < count; ++i) {
      items[i].got = 0;
      if (items[i].fd == kNoHandle) continue;
      items[i].got = Look(items[i], &waitable, &looked);
      if (items[i].got != 0) ++ready;
    }
    if (ready > 0 || timeout_ms == 0) return ready;
    DWORD wait = INFINITE;
    if (timeout_ms > 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      wait = static_cast<DWORD>(left);
    }
    // One wait sleeps on 64 handles at most: the others are looked at again after a slice.
    if (waitable.size() > MAXIMUM_WAIT_OBJECTS) {
      waitable.resize(MAXIMUM_WAIT_OBJECTS);
      looked = true;
    }
    if (looked) {
      wait = std::min(wait, slice);
      slice = std::min<DWORD>(slice * 2, 16);
    }
    if (waitable.empty()) {
      ::Sleep(wait == INFINITE ? 1000 : wait);
    } else if (::WaitForMultipleObjects(static_cast<DWORD>(waitable.size()), waitable.data(), FALSE,
                                        wait) == WAIT_FAILED) {
      return win32::FailWithLastError();
    }
  }
}

ByteCount ReadOnce(Handle fd, void* buf, size_t len) { return ReadRetry(fd, buf, len); }

ByteCount WriteOnce(Handle fd, const void* buf, size_t len) {
  HANDLE h = win32::Native(fd);
  // A pipe whose buffer is fuller than `len` would hold the writer until its reader reads: write
  // what fits now. With no room reported, a wait found its reader waiting in a read (see
  // HoldsUnreadBytes), which takes the bytes at once.
  PipeLocalInformation info{};
  if (::GetFileType(h) == FILE_TYPE_PIPE && QueryPipe(h, &info) && info.WriteQuotaAvailable > 0) {
    len = std::min<size_t>(len, info.WriteQuotaAvailable);
  }
  DWORD n = 0;
  const DWORD want = len > MAXDWORD ? MAXDWORD : static_cast<DWORD>(len);
  if (!::WriteFile(h, buf, want, &n, nullptr)) return win32::FailWithLastError();
  return static_cast<ByteCount>(n);
}

size_t PipeAtomicWrite() { return 4096; }

}  // namespace platform
