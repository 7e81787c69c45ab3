#include "internal/xray/core_end.h"

#include <unistd.h>

#include "internal/xray/process.h"

namespace xray {

void EndCoreProcess(platform::ProcessId pid, CoreKind kind, const std::string& config_path,
                    bool reaped) {
  if (!reaped) KillAndReap(pid);
  if (kind == CoreKind::kTest) ::unlink(config_path.c_str());
  ForgetCore(pid);
}

}  // namespace xray
