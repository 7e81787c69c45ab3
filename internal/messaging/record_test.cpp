#include "internal/messaging/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace messaging {
namespace {

// The expected records name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct RecordCase {
  std::string name;
  std::string body;
  Message want;
};

TEST(DecodeMessageTest, Fields) {
  const RecordCase cases[] = {
      {"header-less body", R"({"Cmd":"PING","ID":"a"})", {.Id = "a", .Cmd = "PING"}},
      {"all fields",
       R"({"id":"1","cmd":"TEST","config":{},"port":8080,"status":"ok","error":"e","data":7})",
       {.Id = "1",
        .Cmd = "TEST",
        .Config = "{}",
        .Port = 8080,
        .Status = "ok",
        .Error = "e",
        .Data = RawJson{"7"}}},
      {"last duplicate wins", R"({"cmd":"STOP","Cmd":"PING"})", {.Cmd = "PING"}},
      {"escapes in a value",
       R"({"cmd":"P\u0049NG","id":"\uD800\ud83d\ude00\t"})",
       {.Id = "\xEF\xBF\xBD\xF0\x9F\x98\x80\t", .Cmd = "PING"}},
      {"invalid UTF-8 in a value", "{\"cmd\":\"a\xFF\"}", {.Cmd = "a\xEF\xBF\xBD"}},
      {"empty string", R"({"cmd":""})", {}},
      {"null keeps a string field", R"({"id":"a","id":null,"cmd":null})", {.Id = "a"}},
      {"config null", R"({"cmd":"START","config":null})", {.Cmd = "START", .Config = "null"}},
      {"config bytes as sent",
       R"({"cmd":"START","config":  {"a": 1}})",
       {.Cmd = "START", .Config = R"({"a": 1})"}},
      {"config string as sent", "{\"config\" : \"\\u00e9\xFF\" }", {.Config = "\"\\u00e9\xFF\""}},
      {"config last wins", R"({"config":{"a":1},"config":[2 ,3]})", {.Config = "[2 ,3]"}},
      {"config keeps big numbers", R"({"config":[1e400]})", {.Config = "[1e400]"}},
      {"unknown keys skipped",
       R"({"cmd":"PING","extra":[1,{"x":2}],"x":{"cmd":"NO"},"y":1e999})",
       {.Cmd = "PING"}},
      {"nested keys select nothing",
       R"({"data":{"cmd":"X","port":"y"}})",
       {.Data = RawJson{R"({"cmd":"X","port":"y"})"}}},
      {"port", R"({"port":-5})", {.Port = -5}},
      {"port minus zero", R"({"port":-0})", {}},
      {"port limits",
       R"({"port":-9223372036854775808,"port":9223372036854775807})",
       {.Port = 9223372036854775807}},
      {"port null keeps", R"({"port":5,"port":null})", {.Port = 5}},
      {"data string", R"({"data":"x\n"})", {.Data = RawJson{R"("x\n")"}}},
      {"data false", R"({"data": false })", {.Data = RawJson{"false"}}},
      {"data array as sent",
       R"({"data": [1, {"a" : 2}] })",
       {.Data = RawJson{R"([1, {"a" : 2}])"}}},
      {"data underflow", R"({"data":[1e-400,-1e-400]})", {.Data = RawJson{"[1e-400,-1e-400]"}}},
      {"data null", R"({"data":null})", {}},
      {"data null resets", R"({"data":1,"data":null})", {}},
      {"body null", "null", {}},
      {"body null with spaces", " \nnull\t", {}},
      {"empty object", "{}", {}},
      {"newline after body", "{\"cmd\":\"PING\"}\n", {.Cmd = "PING"}},
      {"keys in any case",
       R"({"CMD":"a","Id":"b","STATUS":"c","eRRor":"d","Port":1,"DATA":2,"Config":3})",
       {.Id = "b",
        .Cmd = "a",
        .Config = "3",
        .Port = 1,
        .Status = "c",
        .Error = "d",
        .Data = RawJson{"2"}}},
      {"escaped key", R"({"\u0063md":"PING","\u0049\u0044":"x"})", {.Id = "x", .Cmd = "PING"}},
      {"long s selects status", "{\"\xC5\xBFtatu\xC5\xBF\":\"ok\"}", {.Status = "ok"}},
      {"escaped long s", R"({"\u017Ftatus":"ok"})", {.Status = "ok"}},
      // U+212A folds to 'k', which no field key holds: such keys select nothing, and the sign is
      // not dropped on the way.
      {"Kelvin sign", R"({"cmd":"PING","cmd\u212A":"X","\u212Aid":"Y"})", {.Cmd = "PING"}},
      {"other non-ASCII selects nothing",
       "{\"cmd\":\"a\",\"\xC4\xB0"
       "d\":\"x\",\"\xC4\xB1"
       "d\":\"y\",\"\xEF\xBD\x83md\":\"z\","
       "\"cmd\xFF\":\"w\",\"cmdcmd\":\"v\",\"cmd \":\"u\"}",
       {.Cmd = "a"}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Message> got = DecodeMessage(c.body);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->Id, c.want.Id);
    EXPECT_EQ(got->Cmd, c.want.Cmd);
    EXPECT_EQ(got->Config, c.want.Config);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->Status, c.want.Status);
    EXPECT_EQ(got->Error, c.want.Error);
    EXPECT_TRUE(got->Data == c.want.Data) << "data index " << got->Data.index();
  }
}

TEST(DecodeMessageTest, Errors) {
  struct Case {
    std::string name, body, error;
  } cases[] = {
      {"port string", R"({"cmd":"PING","port":"1"})",
       "cannot unmarshal string into field port of type int64"},
      {"port fraction", R"({"cmd":"PING","port":1.5})",
       "cannot unmarshal number 1.5 into field port of type int64"},
      {"port integral fraction", R"({"port":8080.0})",
       "cannot unmarshal number 8080.0 into field port of type int64"},
      {"port exponent", R"({"port":8.08e3})",
       "cannot unmarshal number 8.08e3 into field port of type int64"},
      {"port too big", R"({"port":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into field port of type int64"},
      {"port bool", R"({"port":true})", "cannot unmarshal bool into field port of type int64"},
      {"port object", R"({"port":{"a":1}})",
       "cannot unmarshal object into field port of type int64"},
      {"port array", R"({"port":[1]})", "cannot unmarshal array into field port of type int64"},
      {"status number", R"({"cmd":"PING","status":5})",
       "cannot unmarshal number into field status of type string"},
      {"id number", R"({"id":7})", "cannot unmarshal number into field id of type string"},
      {"cmd bool", R"({"cmd":false})", "cannot unmarshal bool into field cmd of type string"},
      {"error object", R"({"error":{}})",
       "cannot unmarshal object into field error of type string"},
      {"data overflow", R"({"data":-1e400})",
       "cannot unmarshal number -1e400 into field data of type float64"},
      {"data overflow nested", R"({"data":[1,{"a":[2e308]}]})",
       "cannot unmarshal number 2e308 into field data of type float64"},
      {"body array", "[]", "cannot unmarshal array into message"},
      {"body string", R"("PING")", "cannot unmarshal string into message"},
      {"body number", "5", "cannot unmarshal number into message"},
      {"body bool", "true", "cannot unmarshal bool into message"},
      {"first type error wins", R"({"port":"x","status":5})",
       "cannot unmarshal string into field port of type int64"},
      {"first type error wins in data", R"({"data":[2e308],"port":"x"})",
       "cannot unmarshal number 2e308 into field data of type float64"},
      {"syntax error after a type error", R"({"port":"x","a":tru})",
       "invalid character '}' in literal true (expecting 'e')"},
      {"syntax error after a good record", R"({"cmd":"PING"} x)",
       "invalid character 'x' after top-level value"},
      {"empty body", "", "unexpected end of JSON input"},
      {"cut body", R"({"cmd":"PI)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Message> got = DecodeMessage(c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.error);
  }
}

TEST(EncodeMessageTest, Records) {
  auto with = [](auto change) {
    Message m;
    change(m);
    return m;
  };
  struct Case {
    const char* name;
    Message msg;
    std::string want;
  } cases[] = {
      {"empty record", Message{}, R"({"cmd":""})"},
      {"ping", with([](Message& m) { m.Cmd = "PING"; }), R"({"cmd":"PING"})"},
      {"stop reply", with([](Message& m) {
         m.Id = "7";
         m.Cmd = "STOP";
         m.Status = "ok";
       }),
       R"({"id":"7","cmd":"STOP","status":"ok"})"},
      {"data integer 0 written", with([](Message& m) {
         m.Id = "3";
         m.Cmd = "TEST";
         m.Status = "ok";
         m.Data = int64_t{0};
       }),
       R"({"id":"3","cmd":"TEST","status":"ok","data":0})"},
      {"data empty text written", with([](Message& m) { m.Data = std::string(); }),
       R"({"cmd":"","data":""})"},
      {"data negative integer",
       with([](Message& m) { m.Data = int64_t{-9223372036854775807 - 1}; }),
       R"({"cmd":"","data":-9223372036854775808})"},
      {"data raw JSON compacted",
       with([](Message& m) { m.Data = RawJson{"[ 1, {\"a\" : \"<\"} ]"}; }),
       R"({"cmd":"","data":[1,{"a":"\u003c"}]})"},
      {"port 0 left out", with([](Message& m) { m.Port = 0; }), R"({"cmd":""})"},
      {"every member in order", with([](Message& m) {
         m.Error = "e";
         m.Status = "s";
         m.Port = 1080;
         m.Config = "{}";
         m.Cmd = "START";
         m.Id = "1";
         m.Data = std::string("d");
       }),
       R"({"id":"1","cmd":"START","config":{},"port":1080,"status":"s","error":"e","data":"d"})"},
      {"negative port", with([](Message& m) { m.Port = -1; }), R"({"cmd":"","port":-1})"},
      {"config compacted", with([](Message& m) { m.Config = "{\"a\": 1}"; }),
       R"({"cmd":"","config":{"a":1}})"},
      {"config escaped for HTML", with([](Message& m) { m.Config = R"({"a": "<"})"; }),
       R"({"cmd":"","config":{"a":"\u003c"}})"},
      {"config null", with([](Message& m) { m.Config = "null"; }), R"({"cmd":"","config":null})"},
      {"texts escaped", with([](Message& m) {
         m.Cmd = "a<b&c>d";
         m.Error = "caf\xc3\xa9 \"x\"\n\xff";
       }),
       "{\"cmd\":\"a\\u003cb\\u0026c\\u003ed\",\"error\":\"caf\xc3\xa9 \\\"x\\\"\\n\\ufffd\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> body = EncodeMessage(c.msg);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, c.want);
  }
}

TEST(EncodeMessageTest, FrameExampleSizes) {
  Message ping;
  ping.Cmd = "PING";
  Message test;
  test.Id = "3";
  test.Cmd = "TEST";
  test.Status = "ok";
  test.Data = int64_t{0};
  EXPECT_EQ(EncodeMessage(ping)->size(), 14u);
  EXPECT_EQ(EncodeMessage(test)->size(), 46u);
}

TEST(EncodeMessageTest, InvalidRawJsonFails) {
  auto config = [](std::string c) {
    Message m;
    m.Cmd = "START";
    m.Config = std::move(c);
    return m;
  };
  auto data = [](std::string d) {
    Message m;
    m.Cmd = "TEST";
    m.Data = RawJson{std::move(d)};
    return m;
  };
  struct Case {
    const char* name;
    Message msg;
  } cases[] = {
      {"config cut short", config("{\"a\":")},
      {"config with trailing garbage", config("{} x")},
      {"data raw JSON invalid", data("[1,")},
      {"data raw JSON empty", data("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> body = EncodeMessage(c.msg);
    ASSERT_FALSE(body);
    EXPECT_FALSE(body.error().text.empty());
  }
}

}  // namespace
}  // namespace messaging
