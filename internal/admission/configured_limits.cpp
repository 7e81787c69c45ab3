#include "internal/admission/limits.h"

namespace admission {

Limits ConfiguredLimits() { return DefaultLimits(CpuCount(), RaiseDescriptorLimit()); }

}  // namespace admission
