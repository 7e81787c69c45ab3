// What each running host keeps on disk about the cores it started, so that the next host can end
// the cores of one that was killed (SIGKILL, a crash) and could not end them itself.
//
// The folder config/hosts under the install directory holds, for each host that has started a
// core, a lock file "<host>.lock" that the host keeps locked (flock) for its whole life and removes
// at an orderly exit, and one record "<host>.core-<pid>" per core it runs. A host whose lock file
// is missing or not locked has ended. Its test cores and their configurations are ended at the
// next host's start-up; its long-lived core stays, serving the browser, until the next START or
// STOP of any host. Anyone able to write in the folder can plant a record there, so a record is
// acted on only when it is a regular file of this user that names a core of this install as the
// host starts one.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/fd.h"
#include "internal/platform/types.h"

namespace xray {

enum class CoreKind { kLongLived, kTest };

// The records of this host in one folder. Thread-safe.
class HostRecords {
 public:
  // Records in the hosts folder of `installDir`'s configuration folder (created with the first
  // record) under a name of this host's own, about cores started as the core manager starts them
  // for `installDir`.
  explicit HostRecords(std::string_view installDir);
  HostRecords(const HostRecords&) = delete;
  HostRecords& operator=(const HostRecords&) = delete;

  // Records the running core `pid`, started with `argv`, together with its start time, so that
  // no later process with the same pid can be taken for it. Takes this host's lock first. A
  // record that cannot be written is left out without a message.
  void Record(platform::ProcessId pid, CoreKind kind, const std::vector<std::string>& argv);
  // Removes the record of `pid`, once it has been ended.
  void Forget(platform::ProcessId pid);

  // Ends the cores of every ended host, of the given kinds: SIGKILL to the core's process group,
  // but only when the record names this install's core with a configuration of its own in the
  // configuration folder (config_run.json for the long-lived core, config_test_<digits>.json for a
  // test core), and the process with the recorded pid still has the recorded start time, command
  // line and group, and so is that core. Removes such records and test configurations, the ended
  // hosts' lock files, and records of this user that name no such core; leaves alone a record
  // that is a link, not a regular file or another user's, and every file of a host whose lock is
  // held or cannot be looked at. Does not wait for the cores to end (they are not this host's
  // children).
  void EndCoresOfEndedHosts(bool long_lived_too);

  // At an orderly exit, once this host's cores have ended: removes its lock file. The lock itself
  // stays held until the process ends, so a host that opened the file before sees it held till
  // then, and one that looks later finds no file, which it takes for an ended host with nothing
  // left to end. Does nothing when this host never took its lock.
  void RemoveLockFile();

  const std::string& dir() const { return dir_; }
  const std::string& host() const { return host_; }

 private:
  bool TakeLock();  // under mu_

  const std::string dir_;
  const std::string core_;        // the core's path, as the manager starts it
  const std::string config_dir_;  // where the cores' configurations are
  const std::string host_;
  std::mutex mu_;
  platform::Fd lock_;
};

// The host's records under `installDir`'s configuration folder, from now on used by the core
// manager, and the test cores of ended hosts ended at once. Called once at start-up.
void UseHostRecords(std::string_view installDir);

// The manager's calls; they do nothing before UseHostRecords.
void RecordCore(platform::ProcessId pid, CoreKind kind, const std::vector<std::string>& argv);
void ForgetCore(platform::ProcessId pid);
void EndCoresOfEndedHosts();
// At an orderly exit, once every core of this host has ended: see HostRecords::RemoveLockFile.
void RemoveHostLockFile();

}  // namespace xray
