#include "internal/register/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace registration {
namespace {

TEST(RenderManifestTest, EscapesTextAndKeepsKeyOrder) {
  Manifest m{"a.b", "say \"hi\"\\\n\x01", "/p/with space/h", {"x@y", "{z}"}};
  EXPECT_EQ(RenderManifest(Family::kFirefox, m),
            "{\n"
            "  \"name\": \"a.b\",\n"
            "  \"description\": \"say \\\"hi\\\"\\\\\\n\\u0001\",\n"
            "  \"path\": \"/p/with space/h\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_extensions\": [\n"
            "    \"x@y\",\n"
            "    \"{z}\"\n"
            "  ]\n"
            "}\n");
  m.allowed = {"chrome-extension://o/"};
  EXPECT_NE(RenderManifest(Family::kChromium, m)
                .find("\"allowed_origins\": [\n    \"chrome-extension://o/\"\n  ]"),
            std::string::npos);
}

TEST(CheckNameTest, AcceptsWhatBrowsersAccept) {
  for (const char* good : {"com.wexo.host", "a", "a_b.c9", "_x_", "0.1"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(CheckName(good));
  }
  for (const char* bad : {"", ".a", "a.", "a..b", "Com.wexo", "a-b", "a b", "a/b", "é"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CheckName(bad));
  }
}

TEST(ChromeOriginTest, IdsAndOrigins) {
  const std::string id = "abcdefghijklmnopabcdefghijklmnop";
  const std::string origin = "chrome-extension://" + id + "/";
  struct Case {
    std::string in;
    bool ok;
    const char* error_part;
  } cases[] = {
      {id, true, ""},
      {origin, true, ""},
      {"chrome-extension://" + id, true, ""},
      {"chrome-extension://*/", false, "wildcard"},
      {"*", false, "wildcard"},
      {id.substr(0, 31) + "*", false, "wildcard"},
      {id.substr(0, 31), false, "32 letters"},
      {id + "a", false, "32 letters"},
      {id.substr(0, 31) + "q", false, "32 letters"},
      {"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", false, "32 letters"},
      {"moz-extension://" + id + "/", false, "32 letters"},
      {origin + "/", false, "32 letters"},
      {"", false, "32 letters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> r = ChromeOrigin(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, origin);
    } else {
      EXPECT_NE(r.error().text.find(c.error_part), std::string::npos) << r.error().text;
    }
  }
}

TEST(CheckFirefoxIdTest, GuidOrEmailLike) {
  for (const char* good :
       {"wexo@wexo.app", "@x", "a.b-c_d@e.f", "{01234567-89ab-cdef-0123-456789ABCDEF}"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(CheckFirefoxId(good));
  }
  for (const char* bad : {"", "wexo", "wexo@", "a@b@c", "a b@c", "*@x", "{0123-4567}",
                          "{01234567-89ab-cdef-0123-456789abcdeg}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CheckFirefoxId(bad));
  }
}

TEST(CheckManifestTest, RefusesWhatBrowsersIgnore) {
  const Manifest good{"n", "d", "/h", {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}};
  EXPECT_TRUE(CheckManifest(Family::kChromium, good, Platform::kLinux));
  struct Case {
    const char* name;
    Family family;
    void (*change)(Manifest&);
  } cases[] = {
      {"bad name", Family::kChromium, [](Manifest& m) { m.name = "a..b"; }},
      {"empty description", Family::kChromium, [](Manifest& m) { m.description = ""; }},
      {"description not UTF-8", Family::kChromium,
       [](Manifest& m) { m.description.assign(1, '\xff'); }},
      {"relative path", Family::kChromium, [](Manifest& m) { m.path = "bin/h"; }},
      {"empty path", Family::kChromium, [](Manifest& m) { m.path = ""; }},
      {"path not UTF-8", Family::kChromium, [](Manifest& m) { m.path = "/h\xc3"; }},
      {"no origins", Family::kChromium, [](Manifest& m) { m.allowed.clear(); }},
      {"bare id as origin", Family::kChromium,
       [](Manifest& m) { m.allowed = {"abcdefghijklmnopabcdefghijklmnop"}; }},
      {"origin without slash", Family::kChromium,
       [](Manifest& m) { m.allowed = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop"}; }},
      {"no Firefox ids", Family::kFirefox, [](Manifest& m) { m.allowed.clear(); }},
      {"bad Firefox id", Family::kFirefox,
       [](Manifest& m) {
         m.allowed = {"x@y", "nope"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = good;
    if (c.family == Family::kFirefox) m.allowed = {"x@y"};
    EXPECT_TRUE(CheckManifest(c.family, m, Platform::kLinux));
    c.change(m);
    EXPECT_FALSE(CheckManifest(c.family, m, Platform::kLinux));
  }
  // The path is absolute by the rules of the platform it is written for.
  Manifest windows = good;
  windows.path = "C:\\Users\\me\\AppData\\Local\\Wexo\\bin\\wexo-host.exe";
  EXPECT_TRUE(CheckManifest(Family::kChromium, windows, Platform::kWindows));
  EXPECT_FALSE(CheckManifest(Family::kChromium, windows, Platform::kLinux));
  EXPECT_FALSE(CheckManifest(Family::kChromium, good, Platform::kWindows));
}

TEST(ManifestHostPathTest, ReadsThePathMember) {
  struct Case {
    const char* json;
    const char* path;  // nullptr: an error
  } cases[] = {
      {R"({"path":"/a b/h"})", "/a b/h"},
      {" {\n \"name\": \"x\", \"path\" : \"/h\" } \n", "/h"},
      {R"({"x":{"path":"/no"},"y":[1,{"a":"]"},true,null,-1.5e3],"path":"/yes"})", "/yes"},
      {R"({"path":"\/a\u0020\"q\"\\\u00e9\ud83d\ude00"})", "/a \"q\"\\\xc3\xa9\xf0\x9f\x98\x80"},
      {R"({"path":"/first","path":"/last"})", "/last"},
      {R"({})", nullptr},
      {R"({"name":"x"})", nullptr},
      {R"({"path":1})", nullptr},
      {R"(["path","/h"])", nullptr},
      {R"({"path":"/h"} x)", nullptr},
      {R"({"path":"/h")", nullptr},
      {R"({"path":"/h\q"})", nullptr},
      {R"({"path":"/h\ud800"})", nullptr},
      {"{\"path\":\"/h\n\"}", nullptr},
      {R"({"a":[[[}]]],"path":"/h"})", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<std::string> r = ManifestHostPath(c.json);
    ASSERT_EQ(r.has_value(), c.path != nullptr) << (r ? *r : r.error().text);
    if (c.path) {
      EXPECT_EQ(*r, c.path);
    }
  }
  Manifest m{"n", "d", "/x \"y\"\\z", {"x@y"}};
  EXPECT_EQ(*ManifestHostPath(RenderManifest(Family::kFirefox, m)), m.path);
}

TEST(IsValidUtf8Test, Sequences) {
  for (const char* good : {"", "abc", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(IsValidUtf8(good));
  }
  // Truncated, stray continuation, overlong, surrogate, above U+10FFFF, invalid lead bytes.
  for (const char* bad : {"\xc3", "a\xe2\x82", "\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xff", "\xf8\x88\x80\x80\x80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsValidUtf8(bad));
  }
}

}  // namespace
}  // namespace registration
