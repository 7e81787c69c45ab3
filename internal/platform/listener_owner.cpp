#include "internal/platform/listener_owner.h"

namespace platform {

Listener JudgeListeners(const std::vector<ListeningSocket>& listeners, const GroupSockets& group,
                        uint32_t uid) {
  if (listeners.empty()) return Listener::kStranger;
  for (const ListeningSocket& l : listeners) {
    if (group.ids.count(l.id) != 0) continue;
    if (!group.unknown || l.uid != uid) return Listener::kStranger;
  }
  return Listener::kChild;
}

}  // namespace platform
