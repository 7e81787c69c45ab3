// Stands in for a host in tests: starts the program its arguments name (the first one is its path)
// as the host starts a core, leading a process group of its own (on Windows a job, whose last
// handle this process holds), then runs until killed. Exits with status 1 when the start fails.
#include <chrono>
#include <thread>

#include "internal/platform/spawn.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  platform::SpawnOptions options;
  options.path = argv[1];
  options.argv.assign(argv + 1, argv + argc);
  options.new_process_group = true;
  if (!platform::Spawn(options)) return 1;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
