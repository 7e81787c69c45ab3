#include "internal/latency/reply.h"

#include <string>

namespace latency {

void ReplyWith(const Result<check::Response>& resp, messaging::Message& reply) {
  if (!resp) {
    reply.Status = "error";
    reply.Error = resp.error().text;
  } else if (resp->status == 204 || resp->status == 200) {
    reply.Status = "ok";
    reply.Data = resp->latency_ms;
  } else {
    reply.Status = "error";
    reply.Error = "HTTP " + std::to_string(resp->status);
  }
}

}  // namespace latency
