#include "internal/latency/reply.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/messaging/record.h"

namespace latency {
namespace {

// check::Get's text when no response came in time.
const char kTimedOut[] =
    "Get \"http://www.gstatic.com/generate_204\": Operation timed out after 5000 milliseconds "
    "with 0 bytes received";

// The reply's frame body, as the browser reads it.
std::string Frame(const Result<check::Response>& resp) {
  messaging::Message reply;
  reply.Id = "7";
  reply.Cmd = "TEST";
  ReplyWith(resp, reply);
  Result<std::string> body = messaging::EncodeMessage(reply);
  return body ? *body : "encoding failed: " + body.error().text;
}

// Only 204 and 200 are a latency; any other final status, and no response at all, are errors
// with no "data".
TEST(ReplyWithTest, ResultsAsReplies) {
  struct Case {
    const char* name;
    Result<check::Response> resp;
    std::string frame;
  } cases[] = {
      {"204", check::Response{204, 42}, R"({"id":"7","cmd":"TEST","status":"ok","data":42})"},
      {"200", check::Response{200, 0}, R"({"id":"7","cmd":"TEST","status":"ok","data":0})"},
      {"301 as the final status", check::Response{301, 42},
       R"({"id":"7","cmd":"TEST","status":"error","error":"HTTP 301"})"},
      {"500", check::Response{500, 42},
       R"({"id":"7","cmd":"TEST","status":"error","error":"HTTP 500"})"},
      {"transport error", Error{kTimedOut},
       R"({"id":"7","cmd":"TEST","status":"error","error":"Get \"http://www.gstatic.com/)"
       R"(generate_204\": Operation timed out after 5000 milliseconds with 0 bytes received"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Frame(c.resp), c.frame);
  }
}

}  // namespace
}  // namespace latency
