// Starting a child process with posix_spawn (CreateProcessW on Windows): its standard streams,
// the descriptors it inherits and its signal state.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/types.h"

namespace platform {

// Where one standard stream of a child comes from.
struct ChildStream {
  enum class Kind {
    kInherit,     // the caller's descriptor of the same number, as it is
    kNullDevice,  // /dev/null (NUL), opened for reading (stdin) or writing (stdout, stderr)
    kDescriptor,  // a duplicate of `fd`; the caller keeps and closes its own `fd`
    kFile,        // `path` opened with `flags` and, for a file it creates, `mode`
  };
  Kind kind = Kind::kNullDevice;
  Handle fd = kNoHandle;
  std::string path;
  int flags = 0;
  FileMode mode = 0;

  static ChildStream Inherit() { return Of(Kind::kInherit); }
  static ChildStream NullDevice() { return Of(Kind::kNullDevice); }
  static ChildStream Descriptor(Handle fd) {
    ChildStream s = Of(Kind::kDescriptor);
    s.fd = fd;
    return s;
  }
  static ChildStream File(std::string path, int flags, FileMode mode = 0644) {
    ChildStream s = Of(Kind::kFile);
    s.path = std::move(path);
    s.flags = flags;
    s.mode = mode;
    return s;
  }

 private:
  static ChildStream Of(Kind kind) {
    ChildStream s;
    s.kind = kind;
    return s;
  }
};

struct SpawnOptions {
  std::string path;               // the executable: no shell, no PATH search
  std::vector<std::string> argv;  // argv[0] included
  ChildStream stdin_stream;       // descriptor 0; by default the null device
  ChildStream stdout_stream;      // descriptor 1; by default the null device
  ChildStream stderr_stream;      // descriptor 2; by default the null device
  // The child gets descriptors 0, 1 and 2 and no other, also none of those the caller holds
  // without close-on-exec. When false it also inherits those. Windows: always so, the child
  // inherits its three standard handles alone.
  bool close_other_descriptors = true;
  // Every signal at its default action and none blocked in the child, whatever the caller
  // ignores, handles or blocks. When false the child inherits the ignored signals and the mask.
  // Windows has no signals: nothing to ask for.
  bool default_signals = true;
  // The child's working directory; empty: the caller's.
  std::string working_dir;
  // The child leads a new process group of its own (its pgid is its pid), so that it and every
  // process it starts can be ended together with kill(-pid, ...). When false it stays in the
  // caller's group. Windows: the child starts in a job object of its own, which takes in every
  // process it starts, and whose processes all die when the caller's last handle to it closes,
  // so also when the caller dies (see child_group.h).
  bool new_process_group = false;
};

// Starts `options.path` with the caller's environment and working directory. The duplications
// of descriptors are set up before the opens, stdout's and stderr's before stdin's, so that a
// descriptor given for stdout or stderr may be 0. Returns the child's pid, which the caller
// reaps; every failure, of a set-up step or of the start itself, as "posix_spawn <path>:
// <reason>" ("CreateProcess <path>: <reason>" on Windows). Does not block beyond the start
// itself.
//
// Windows: `path` is the executable's whole name, ".exe" included. The arguments travel as one
// command line, quoted so that the child's C runtime (and CommandLineToArgvW) split it into
// `argv` again; argv[0] may hold no quote and no argument a NUL (EINVAL). The child gets no
// console window. Until it is reaped (Reap, ReapIfEnded, Child) the platform keeps its process
// handle, so that its pid names no other process meanwhile.
Result<ProcessId> Spawn(const SpawnOptions& options);

}  // namespace platform
