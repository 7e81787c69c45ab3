// Any request body: whatever decodes encodes to valid JSON that decodes to the same texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/json/reader.h"
#include "internal/messaging/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<messaging::Message> msg = messaging::DecodeMessage(body);
  if (!msg) return 0;
  Result<std::string> out = messaging::EncodeMessage(*msg);
  if (!out || !json::Validate(*out)) __builtin_trap();
  Result<messaging::Message> again = messaging::DecodeMessage(*out);
  if (!again) __builtin_trap();
  if (again->Id != msg->Id || again->Cmd != msg->Cmd || again->Port != msg->Port ||
      again->Status != msg->Status || again->Error != msg->Error ||
      again->Config.empty() != msg->Config.empty() || again->Data.index() != msg->Data.index()) {
    __builtin_trap();
  }
  return 0;
}
