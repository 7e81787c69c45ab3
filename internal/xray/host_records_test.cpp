// Cores that a host left behind when it was killed, ended by a later host: only those, only
// when the recorded process is still that core.
#include "internal/xray/host_records.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "internal/platform/identity.h"
#include "internal/platform/spawn.h"
#include "internal/platform/sys.h"
#include "internal/xray/core_process.h"
#include "internal/xray/temp_install_test.h"
#include "tests/toolkit/eventually.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/process.h"

namespace xray {
namespace {

class HostRecordsTest : public TempInstallTest {
 protected:
  HostRecordsTest() : dir_(ConfigDir() + "/hosts") {
    InstallCore();
    std::filesystem::create_directories(ConfigDir());
  }
  ~HostRecordsTest() override {
    // Only children not reaped yet: a reaped one's pid may be another process's by now.
    for (pid_t pid : children_) {
      if (!toolkit::Reaped(pid)) KillAndReap(pid);
    }
  }

  // A fake core started as the host starts one, with a child of its own in its group; its
  // configuration file is `config`.
  struct Core {
    pid_t pid = 0;
    pid_t grandchild = 0;
    std::vector<std::string> argv;
  };
  Core StartFakeCore(const std::string& config) {
    Result<int64_t> port = getFreePort();
    EXPECT_TRUE(port);
    toolkit::WriteFile(config, "{\"port\": " + std::to_string(port ? *port : 0) + "}");
    const std::string named = reports_ + "/" + std::filesystem::path(config).filename().string();
    std::filesystem::remove(named + ".grandchild");
    SetMode("fork");
    const std::vector<std::string> argv = {install_ + "/bin/xray", "-c", config};
    Result<pid_t> pid = Spawn(argv[0], argv);
    EXPECT_TRUE(pid) << pid.error().text;
    if (!pid) return {};
    children_.push_back(*pid);
    EXPECT_TRUE(toolkit::Eventually([&] { return toolkit::FileExists(named + ".grandchild"); }));
    return {*pid, std::stoi(toolkit::ReadFile(named + ".grandchild")), argv};
  }

  // A program that is no core at all, in a process group of its own as a core would be.
  pid_t StartSleep() {
    platform::SpawnOptions options;
    options.path = "/bin/sleep";
    options.argv = {options.path, "1000"};
    options.new_process_group = true;
    Result<pid_t> pid = platform::Spawn(options);
    EXPECT_TRUE(pid) << pid.error().text;
    if (pid) children_.push_back(*pid);
    return pid ? *pid : 0;
  }

  // Waits for the child `pid` to end and reaps it; says whether SIGKILL ended it.
  static bool EndsKilled(pid_t pid) {
    int status = 0;
    return platform::WaitPidRetry(pid, &status, 0) == pid && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGKILL;
  }

  std::vector<std::string> Records() const { return toolkit::NamesIn(dir_); }

  const std::string dir_;
  std::vector<pid_t> children_;
};

TEST_F(HostRecordsTest, EndedHostsCoresAreEndedLiveHostsAreNot) {
  enum class Lock {
    kHeld,      // the host runs
    kReleased,  // the host was killed: its lock file stays, unlocked
    kRemoved,   // the host removed its lock file, then ended
    kNotAFile,  // the host ended, but what is at its lock file's name cannot be looked at
  };
  struct Case {
    const char* name;
    Lock lock;
    bool long_lived_too;  // at a START or STOP; else at start-up
    bool test_core_ends;
    bool long_lived_ends;
  } cases[] = {
      {"ended host, next host's start-up", Lock::kReleased, false, true, false},
      {"ended host, next host's START or STOP", Lock::kReleased, true, true, true},
      {"host that removed its lock file", Lock::kRemoved, true, true, true},
      {"host whose lock file cannot be looked at", Lock::kNotAFile, true, false, false},
      {"running host, another host's start-up", Lock::kHeld, false, false, false},
      {"running host, another host's START or STOP", Lock::kHeld, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    auto first = std::make_unique<HostRecords>(install_);
    const Core test = StartFakeCore(TestConfig(1));
    const Core run = StartFakeCore(RunConfig());
    first->Record(test.pid, CoreKind::kTest, test.argv);
    first->Record(run.pid, CoreKind::kLongLived, run.argv);
    const std::string host = first->host();
    const std::string run_record = host + ".core-" + std::to_string(run.pid);
    std::vector<std::string> recorded = {run_record, host + ".core-" + std::to_string(test.pid),
                                         host + ".lock"};
    std::sort(recorded.begin(), recorded.end());
    ASSERT_EQ(Records(), recorded);
    if (c.lock == Lock::kRemoved) {
      first->RemoveLockFile();
      std::erase(recorded, host + ".lock");
      ASSERT_EQ(Records(), recorded);
    }
    if (c.lock != Lock::kHeld) first.reset();  // its lock goes with it, as with a killed process
    if (c.lock == Lock::kNotAFile) {
      std::filesystem::remove(dir_ + "/" + host + ".lock");
      std::filesystem::create_directory(dir_ + "/" + host + ".lock");
    }

    HostRecords next(install_);
    next.EndCoresOfEndedHosts(c.long_lived_too);

    for (const auto& [core, ends] : {std::pair{test, c.test_core_ends}, {run, c.long_lived_ends}}) {
      SCOPED_TRACE(core.argv[2]);
      if (ends) {
        EXPECT_TRUE(EndsKilled(core.pid));
        EXPECT_TRUE(toolkit::Eventually([&] { return !toolkit::Running(core.grandchild); }));
      } else {
        EXPECT_TRUE(toolkit::Running(core.pid));
        EXPECT_TRUE(toolkit::Running(core.grandchild));
      }
    }
    EXPECT_EQ(toolkit::FileExists(TestConfig(1)), !c.test_core_ends);
    EXPECT_TRUE(toolkit::FileExists(RunConfig())) << "the run configuration is never removed";
    std::vector<std::string> left;
    if (!c.test_core_ends) left = recorded;
    if (c.test_core_ends && !c.long_lived_ends) left = {run_record};
    EXPECT_EQ(Records(), left);
    for (const Core& core : {test, run}) {
      if (!toolkit::Reaped(core.pid)) KillAndReap(core.pid);
    }
    std::filesystem::remove_all(dir_);
  }
}

// A record names a pid; by the time a later host reads it, that pid may belong to any process.
TEST_F(HostRecordsTest, RecordThatNoLongerNamesItsCoreKillsNothing) {
  const pid_t sleep = StartSleep();
  Result<platform::ProcessIdentity> sleep_id = platform::IdentityOf(sleep);
  ASSERT_TRUE(sleep_id) << sleep_id.error().text;
  const std::string core = install_ + "/bin/xray";
  const std::string keep = root_ + "/keep.json";
  toolkit::WriteFile(keep, "{}");
  toolkit::WriteFile(TestConfig(2), "{}");
  struct Case {
    const char* name;
    std::string record;
    bool config_removed;  // TestConfig(2)
  } cases[] = {
      {"another start time",
       std::string("test\n1\n") + core + '\0' + "-c" + '\0' + TestConfig(2) + '\0', true},
      {"another command line",
       "test\n" + std::to_string(sleep_id->start_time) + "\n" + core + '\0' + "-c" + '\0' +
           TestConfig(2) + '\0',
       true},
      {"its own command line, which names no core",
       "long-lived\n" + std::to_string(sleep_id->start_time) + "\n/bin/sleep" + '\0' + "1000" +
           '\0',
       false},
      {"not a test configuration to remove", "test\n1\n" + core + '\0' + "-c" + '\0' + keep + '\0',
       false},
      {"garbage", "test\nsoon\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toolkit::MakeDirs(dir_);
    const std::string record = dir_ + "/99-1.core-" + std::to_string(sleep);
    toolkit::WriteFile(record, c.record);
    HostRecords(install_).EndCoresOfEndedHosts(true);
    EXPECT_TRUE(toolkit::Running(sleep));
    EXPECT_FALSE(toolkit::FileExists(record));
    EXPECT_EQ(toolkit::FileExists(TestConfig(2)), !c.config_removed);
    EXPECT_TRUE(toolkit::FileExists(keep));
    toolkit::WriteFile(TestConfig(2), "{}");
  }
}

// Anyone who can write in the hosts folder can plant a record of an "ended host" naming a running
// process of the shape "X -c Y" that leads its own group, exactly as it runs. Only a record of
// this user that names this install's core and one of its configurations is acted on.
TEST_F(HostRecordsTest, PlantedRecordsEndNothingAndRemoveNothingButThisInstallsCores) {
  const std::string core = install_ + "/bin/xray";
  const std::string elsewhere = install_ + "/elsewhere";
  toolkit::MakeDirs(elsewhere);
  toolkit::MakeDirs(dir_);
  enum class Planted { kFile, kOtherUsersFile, kLink };
  struct Case {
    const char* name;
    std::string exe;     // the process's and the record's first argument
    std::string config;  // its configuration, a file that exists
    CoreKind kind;
    Planted planted;
    bool genuine;  // a core of this install: ended, its configuration removed
  } cases[] = {
      {"another executable", elsewhere + "/xray", TestConfig(7), CoreKind::kTest, Planted::kFile,
       false},
      {"a configuration outside the folder", core, elsewhere + "/config_test_7.json",
       CoreKind::kTest, Planted::kFile, false},
      {"\"..\" in the configuration's path", core, ConfigDir() + "/../elsewhere/config_test_7.json",
       CoreKind::kTest, Planted::kFile, false},
      {"a test configuration's name without a port", core, ConfigDir() + "/config_test_7x.json",
       CoreKind::kTest, Planted::kFile, false},
      {"another file of the folder", core, LogFile(), CoreKind::kTest, Planted::kFile, false},
      {"a long-lived core with a test configuration", core, TestConfig(7), CoreKind::kLongLived,
       Planted::kFile, false},
      {"another user's record", core, TestConfig(7), CoreKind::kTest, Planted::kOtherUsersFile,
       false},
      {"a link to a record", core, TestConfig(7), CoreKind::kTest, Planted::kLink, false},
      {"a core of this install", core, TestConfig(7), CoreKind::kTest, Planted::kFile, true},
  };
  SetMode("never");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file away takes root; as any other user the case cannot be set up.
    if (c.planted == Planted::kOtherUsersFile && ::geteuid() != 0) continue;
    toolkit::WriteFile(c.config, "{}");
    platform::SpawnOptions options;
    options.path = toolkit::TestProgram("fake_core");
    options.argv = {c.exe, "-c", c.config};
    options.new_process_group = true;
    Result<pid_t> victim = platform::Spawn(options);
    ASSERT_TRUE(victim) << victim.error().text;
    children_.push_back(*victim);
    // Its command line shows once the program has taken over the new process.
    Result<platform::ProcessIdentity> id = Error{"not looked at"};
    ASSERT_TRUE(toolkit::Eventually([&] {
      id = platform::IdentityOf(*victim);
      return id && id->argv == options.argv;
    }));
    const std::string text = std::string(c.kind == CoreKind::kTest ? "test" : "long-lived") + "\n" +
                             std::to_string(id->start_time) + "\n" + c.exe + '\0' + "-c" + '\0' +
                             c.config + '\0';
    const std::string record = dir_ + "/99-1.core-" + std::to_string(*victim);
    if (c.planted == Planted::kLink) {
      toolkit::WriteFile(root_ + "/planted", text);
      std::filesystem::create_symlink(root_ + "/planted", record);
    } else {
      toolkit::WriteFile(record, text);
      if (c.planted == Planted::kOtherUsersFile) {
        ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
      }
    }

    HostRecords(install_).EndCoresOfEndedHosts(true);

    if (c.genuine) {
      EXPECT_TRUE(EndsKilled(*victim));
      EXPECT_FALSE(toolkit::FileExists(c.config));
    } else {
      EXPECT_TRUE(toolkit::EndedBySigterm(*victim));
      EXPECT_TRUE(toolkit::FileExists(c.config));
    }
    // A record of this user that names no core of this install is of no use to anyone.
    EXPECT_EQ(toolkit::FileExists(record), c.planted != Planted::kFile);
    std::filesystem::remove(record);
  }
}

// Another host's lock file is only ever seen locked: it is taken under another name first.
TEST_F(HostRecordsTest, RecordsAreWrittenWholeUnderTheHostsLock) {
  HostRecords host(install_);
  EXPECT_FALSE(toolkit::FileExists(dir_)) << "nothing is written before a core starts";
  const Core core = StartFakeCore(TestConfig(3));
  host.Record(core.pid, CoreKind::kTest, core.argv);
  const std::string name = host.host() + ".core-" + std::to_string(core.pid);
  EXPECT_EQ(Records(), (std::vector<std::string>{name, host.host() + ".lock"}));
  EXPECT_EQ(toolkit::FileMode(dir_ + "/" + name), 0600u);
  host.Forget(core.pid);
  EXPECT_EQ(Records(), std::vector<std::string>{host.host() + ".lock"});
  KillAndReap(core.pid);
  host.Record(core.pid, CoreKind::kTest, core.argv);  // ended: nothing to record
  EXPECT_EQ(Records(), std::vector<std::string>{host.host() + ".lock"});
}

}  // namespace
}  // namespace xray
