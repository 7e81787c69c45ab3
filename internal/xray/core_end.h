// How a core of this host ends: the one sequence of steps, for the core's owner (RunningCore) and
// for the test-core registry, which ends the cores it takes out.
#pragma once

#include <string>

#include "internal/platform/types.h"
#include "internal/xray/host_records.h"

namespace xray {

// Ends the core `pid` of `kind`: SIGKILL to its process group and reap, unless it has been
// `reaped` already; removes a test core's configuration `config_path` (the long-lived core's
// stays, as it is written anew at each start); forgets its record in config/hosts. Blocks until
// the core is reaped; failures are ignored.
void EndCoreProcess(platform::ProcessId pid, CoreKind kind, const std::string& config_path,
                    bool reaped);

}  // namespace xray
