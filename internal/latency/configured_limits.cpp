/*
 * Feeds the CPU count and the freshly raised descriptor limit to DefaultLimits.
 */
#include "internal/latency/limits.h"

namespace latency {

Limits ConfiguredLimits() { return DefaultLimits(CpuCount(), RaiseDescriptorLimit()); }

}  // namespace latency
