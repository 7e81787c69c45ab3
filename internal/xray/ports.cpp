#include "internal/xray/ports.h"

#include <mutex>
#include <set>
#include <utility>

#include "internal/base/no_destructor.h"
#include "internal/xray/core_process.h"

namespace xray {
namespace {

std::mutex reserved_mu;
std::set<int64_t>& Reserved() {
  static sys::NoDestructor<std::set<int64_t>> ports;  // workers may run while the host exits
  return *ports;
}

}  // namespace

Result<PortReservation> PortReservation::Take() {
  // A repeat is rare (about one in a hundred for twenty cores at once), so a few probes suffice.
  constexpr int kProbes = 16;
  for (int i = 0; i < kProbes; ++i) {
    Result<int64_t> port = getFreePort();
    if (!port) return port.error();
    std::lock_guard<std::mutex> lock(reserved_mu);
    if (Reserved().insert(*port).second) return PortReservation(*port);
  }
  return Error{"every probed port is held by another core"};
}

PortReservation::PortReservation(PortReservation&& other) noexcept
    : port_(std::exchange(other.port_, 0)) {}

PortReservation::~PortReservation() {
  if (port_ == 0) return;  // moved away
  std::lock_guard<std::mutex> lock(reserved_mu);
  Reserved().erase(port_);
}

}  // namespace xray
