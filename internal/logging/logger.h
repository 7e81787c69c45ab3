// The host's one line logger: "YYYY/MM/DD hh:mm:ss " and the message, one write per record.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/types.h"

namespace logging {

// Sends records to `fd` from now on (standard error until then). The caller keeps ownership.
void SetDestination(platform::Handle fd);

// Writes one record: local time, a space, `message`, and a line feed unless `message` already
// ends in one. Records from concurrent callers never interleave; a failed write is ignored.
void Log(std::string_view message);

// The record for `message` logged at `when` (local time).
std::string FormatRecord(std::time_t when, std::string_view message);

// A list of texts as "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

}  // namespace logging
