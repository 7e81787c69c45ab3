// Windows waits for no pipe: an anonymous pipe's handle is never signalled. Standard input is
// therefore read by a thread of its own (stdin_reader.h), whose event a wait sleeps on; other
// pipes and sockets are looked at in short, growing slices; events and processes are waited for.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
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

// What a pipe's own end tells of its buffer: how many bytes a write may add without waiting.
// Nothing when the system does not say.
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

constexpr ULONG kPipeClosing = 4;  // FILE_PIPE_CLOSING_STATE: the other end has gone

std::optional<PipeLocalInformation> QueryPipe(HANDLE h) {
  static const auto query = reinterpret_cast<QueryInformationFile>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  if (query == nullptr) return std::nullopt;
  IoStatusBlock status{};
  PipeLocalInformation info{};
  if (query(h, &status, &info, sizeof info, kFilePipeLocalInformation) < 0) return std::nullopt;
  return info;
}

// How many bytes a write to the pipe may add without waiting for its reader; nothing when the
// system does not tell (wine reports 0 always: there a write may wait).
std::optional<size_t> WriteRoom(const std::optional<PipeLocalInformation>& info) {
  if (!info || win32::IsWine()) return std::nullopt;
  return info->WriteQuotaAvailable;
}

// What `item` shows now. `waitable` gets a handle that a wait may sleep on, `looked` is set when
// the item can only be looked at again later.
unsigned Look(const WaitItem& item, std::vector<HANDLE>* waitable, bool* looked) {
  if (item.fd == kStandardInput) {
    waitable->push_back(win32::StandardInputEvent());
    const win32::InputState state = win32::LookAtStandardInput();
    if (state.bytes) return item.want & kReadable;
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
    const std::optional<PipeLocalInformation> info = QueryPipe(h);
    unsigned got = info && info->NamedPipeState == kPipeClosing ? kHangUp : 0;
    DWORD avail = 0;
    if (::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
      if (avail > 0) got |= item.want & kReadable;
    } else {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) {
        got |= kHangUp;
      } else if (err == ERROR_INVALID_HANDLE) {
        got |= kFailed;
      }
    }
    // After a hang-up a read finds the end and a write fails: both tell what is wrong.
    if (got & kHangUp) got |= item.want & (kReadable | kWritable);
    if (item.want & kWritable) {
      const std::optional<size_t> room = WriteRoom(info);
      if (!room || *room > 0) got |= kWritable;
    }
    return got;
  }
  // An event or a process: signalled or not.
  waitable->push_back(h);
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
    if (looked) {
      wait = std::min(wait, slice);
      slice = std::min<DWORD>(slice * 2, 16);
    }
    if (waitable.empty()) {
      ::Sleep(wait == INFINITE ? 1000 : wait);
    } else {
      if (waitable.size() > MAXIMUM_WAIT_OBJECTS) waitable.resize(MAXIMUM_WAIT_OBJECTS);
      ::WaitForMultipleObjects(static_cast<DWORD>(waitable.size()), waitable.data(), FALSE, wait);
    }
  }
}

ByteCount ReadOnce(Handle fd, void* buf, size_t len) { return ReadRetry(fd, buf, len); }

ByteCount WriteOnce(Handle fd, const void* buf, size_t len) {
  HANDLE h = win32::Native(fd);
  // A pipe whose buffer is fuller than `len` would hold the writer until its reader reads: write
  // what fits now.
  if (::GetFileType(h) == FILE_TYPE_PIPE) {
    const std::optional<size_t> room = WriteRoom(QueryPipe(h));
    if (room && *room > 0) len = std::min(len, *room);
  }
  DWORD n = 0;
  const DWORD want = len > MAXDWORD ? MAXDWORD : static_cast<DWORD>(len);
  if (!::WriteFile(h, buf, want, &n, nullptr)) return win32::FailWithLastError();
  return static_cast<ByteCount>(n);
}

size_t PipeAtomicWrite() { return 4096; }

}  // namespace platform
