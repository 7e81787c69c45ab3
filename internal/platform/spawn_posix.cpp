#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "internal/platform/spawn.h"
#include "internal/platform/sys.h"

extern char** environ;

namespace platform {
namespace {

using Kind = ChildStream::Kind;

// posix_spawn's two set-up objects, destroyed with this one.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (attr_made_) posix_spawnattr_destroy(&attr);
    if (actions_made_) posix_spawn_file_actions_destroy(&actions);
  }

  // Returns 0 or the error number of the failed initialisation.
  int Init() {
    int err = posix_spawn_file_actions_init(&actions);
    if (err != 0) return err;
    actions_made_ = true;
    err = posix_spawnattr_init(&attr);
    attr_made_ = err == 0;
    return err;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

 private:
  bool actions_made_ = false;
  bool attr_made_ = false;
};

// Whether the child takes descriptor `target` over from the caller as it is.
bool Inherits(const ChildStream& stream, int target) {
  return stream.kind == Kind::kInherit || (stream.kind == Kind::kDescriptor && stream.fd == target);
}

// The file actions for the three standard streams (streams[i] is descriptor i): duplications
// first, so that none of them reads a descriptor that an earlier action has replaced (outputs
// before input, for a source descriptor 0), then the opens. Adds the inherited ones' numbers to
// `inherited`. Returns 0 or the error number of the failed step.
int AddStreamActions(posix_spawn_file_actions_t* actions, const ChildStream* const streams[3],
                     std::vector<int>* inherited) {
  constexpr int kOrder[] = {1, 2, 0};
  for (int target : kOrder) {
    const ChildStream& s = *streams[target];
    if (s.kind != Kind::kDescriptor || Inherits(s, target)) continue;
    if (int err = posix_spawn_file_actions_adddup2(actions, s.fd, target); err != 0) return err;
  }
  for (int target : kOrder) {
    const ChildStream& s = *streams[target];
    int err = 0;
    if (s.kind == Kind::kNullDevice) {
      err = posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (s.kind == Kind::kFile) {
      err = posix_spawn_file_actions_addopen(actions, target, s.path.c_str(), s.flags, s.mode);
    } else if (Inherits(s, target)) {
      inherited->push_back(target);
    }
    if (err != 0) return err;
  }
  return 0;
}

// Leaves the child only the descriptors that the file actions set up and the `inherited` ones,
// also where the caller holds others without close-on-exec (a browser may hand the host more
// than the three standard ones).
int CloseOtherDescriptors(posix_spawn_file_actions_t* actions, short* flags,
                          const std::vector<int>& inherited) {
#if defined(__APPLE__)
  // Everything that no file action names is closed.
  for (int fd : inherited) {
    if (int err = posix_spawn_file_actions_addinherit_np(actions, fd); err != 0) return err;
  }
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
#else
  // Only the descriptors from 3 on are closed.
  (void)flags;
  (void)inherited;
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#endif
}

// Every signal at its default action, whatever the caller ignores or handles, and none blocked.
int SetDefaultSignals(posix_spawnattr_t* attr, short* flags) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  *flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  int err = posix_spawnattr_setsigdefault(attr, &all);
  if (err == 0) err = posix_spawnattr_setsigmask(attr, &none);
  return err;
}

}  // namespace

Result<pid_t> Spawn(const SpawnOptions& options) {
  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const ChildStream* const streams[3] = {&options.stdin_stream, &options.stdout_stream,
                                         &options.stderr_stream};

  SpawnSetup setup;
  std::vector<int> inherited;
  short flags = 0;
  int err = setup.Init();
  if (err == 0) err = AddStreamActions(&setup.actions, streams, &inherited);
  if (err == 0 && options.close_other_descriptors) {
    err = CloseOtherDescriptors(&setup.actions, &flags, inherited);
  }
  if (err == 0 && !options.working_dir.empty()) {
    err = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir.c_str());
  }
  if (err == 0 && options.default_signals) err = SetDefaultSignals(&setup.attr, &flags);
  if (err == 0 && options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    err = posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  if (err == 0) err = posix_spawnattr_setflags(&setup.attr, flags);
  pid_t pid = 0;
  // posix_spawn returns its error number and leaves errno alone.
  if (err == 0) {
    err =
        posix_spawn(&pid, options.path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  }
  if (err != 0) return SysError("posix_spawn", options.path, err);
  return pid;
}

}  // namespace platform
