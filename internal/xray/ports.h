// Ports that this process's cores hold or are about to bind, so that no two of them get the same.
#pragma once

#include <cstdint>

#include "internal/base/result.h"

namespace xray {

// One port reserved for one core. getFreePort only probes: once its socket is closed the system
// may hand the same port out again before the first core has bound it, and two cores started at
// once would then share a port and a configuration file name.
class PortReservation {
 public:
  // A port from getFreePort that no other reservation holds, probing again while it is held.
  // Errors as getFreePort's.
  static Result<PortReservation> Take();

  PortReservation(PortReservation&& other) noexcept;
  PortReservation& operator=(PortReservation&&) = delete;
  ~PortReservation();  // releases the port

  int64_t port() const { return port_; }

 private:
  explicit PortReservation(int64_t port) : port_(port) {}
  int64_t port_;
};

}  // namespace xray
