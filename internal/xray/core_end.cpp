#include "internal/xray/core_end.h"

#include "internal/platform/file_system.h"
#include "internal/xray/core_process.h"

namespace xray {

void EndCoreProcess(platform::ProcessId pid, CoreKind kind, const std::string& config_path,
                    bool reaped) {
  if (!reaped) KillAndReap(pid);
  if (kind == CoreKind::kTest) (void)platform::RemoveFile(config_path);
  ForgetCore(pid);
}

}  // namespace xray
