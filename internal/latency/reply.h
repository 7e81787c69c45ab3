// The reply of one TEST, built from what its check found.
#pragma once

#include "internal/base/result.h"
#include "internal/check/http_check.h"
#include "internal/messaging/message.h"

namespace latency {

// Sets `reply`'s Status and Data or Error from the check's result: "ok" with the latency in
// whole milliseconds as Data for HTTP 204 and 200; "error" with "HTTP <status>" for any other
// final status, and with the check's own text when no response came. Leaves Id and Cmd alone.
void ReplyWith(const Result<check::Response>& resp, messaging::Message& reply);

}  // namespace latency
