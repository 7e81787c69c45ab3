// Starting programs, and looking at processes: their command lines, their open descriptors, their
// peak memory.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace toolkit {

// Starts `args` (args[0] is the program's path) with exactly the environment `env` ("NAME=value"
// each), its descriptors arranged by `actions`. The child's pid, or an error that names the
// program.
Result<pid_t> Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const posix_spawn_file_actions_t* actions);

// What a program that ran to its end left: its exit status (-1 when a signal ended it) and what
// it wrote to standard output and standard error.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `args` with exactly the environment `env` to its end, standard input read from the file
// `input` (the null device when empty), its output kept in files under the folder `io`. A program
// that cannot be started fails the calling test and gives status -1.
Finished RunToEnd(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& io, const std::string& input = "");

// Processes whose command line (arguments joined by spaces) contains `needle`, with their pids.
std::vector<std::pair<pid_t, std::string>> ProcessesMentioning(const std::string& needle);

// What each open descriptor of `pid` refers to: a file by its real path, a pipe or socket by a
// name that is the same in every process that holds it ("pipe:[N]", "socket:[N]"). Empty when
// the process cannot be looked at.
std::map<int, std::string> OpenDescriptors(pid_t pid);

// Whether `pid` is no child of this process any more, i.e. it has been reaped.
bool Reaped(pid_t pid);

// Ends the child `pid` with SIGTERM and reaps it; says whether that SIGTERM ended it, and so
// whether it was still running: a SIGKILL sent to it before, though it may not have taken effect
// yet, ends it first.
bool EndedBySigterm(pid_t pid);

// Whether a process `pid` exists and has not ended: a zombie, which nobody may ever reap when its
// parent has gone, counts as ended.
bool Running(pid_t pid);

// How many descriptors this process has open (of the first 4096).
int OpenDescriptorCount();

// The peak resident set size in `usage`, in KiB.
long MaxResidentKiB(const rusage& usage);

}  // namespace toolkit
