#include "tests/toolkit/frames.h"

#include <gtest/gtest.h>

#include "internal/messaging/native.h"
#include "internal/messaging/record.h"

namespace toolkit {

std::string Frame(std::string_view body) {
  char header[4];
  messaging::EncodeFixed32(header, static_cast<uint32_t>(body.size()));
  return std::string(header, 4) + std::string(body);
}

std::string Request(const std::string& id, const std::string& cmd, const std::string& config) {
  std::string body = R"({"id":")" + id + R"(","cmd":")" + cmd + '"';
  if (!config.empty()) body += R"(,"config":)" + config;
  return body + "}";
}

messaging::Message Decode(const std::optional<std::string>& body) {
  if (!body) {
    ADD_FAILURE() << "no reply";
    return {};
  }
  Result<messaging::Message> m = messaging::DecodeMessage(*body);
  EXPECT_TRUE(m) << *body;
  return m ? *m : messaging::Message{};
}

int64_t DataInt(const messaging::Message& m) {
  if (const int64_t* v = std::get_if<int64_t>(&m.Data)) return *v;
  // A reply read back holds its data as JSON text.
  if (const auto* raw = std::get_if<messaging::RawJson>(&m.Data)) return std::stoll(raw->bytes);
  return -1;
}

}  // namespace toolkit
