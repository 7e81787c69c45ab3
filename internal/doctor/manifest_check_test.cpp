#include "internal/doctor/manifest_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace doctor {
namespace {

using registration::Family;
using registration::Platform;

// A manifest as the browser reads it: the faults, each one line, and the path handed back, also
// by Windows' rules, under which a relative path is the manifest folder's and the name is the
// registry key's.
TEST(ManifestProblemsTest, WhatABrowserObjectsTo) {
  const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  auto chrome = [&](const std::string& members) {
    return R"({"name":"com.wexo.host","description":"d","path":"/h","type":"stdio",)" + members +
           "}";
  };
  // A healthy Chrome manifest whose "path" is `json_path`, as JSON writes it.
  auto windows = [&](const std::string& json_path) {
    return R"({"name":"com.wexo.host","description":"d","path":")" + json_path +
           R"(","type":"stdio","allowed_origins":[")" + origin + R"("]})";
  };
  struct Case {
    const char* name;
    Family family;
    std::string text;
    std::vector<std::string> problems;
    std::string path;
    Platform platform = Platform::kLinux;
  } cases[] = {
      {"healthy",
       Family::kChromium,
       chrome(R"("allowed_origins":[")" + origin + R"("])"),
       {},
       "/h"},
      {"healthy Firefox",
       Family::kFirefox,
       R"({"name":"com.wexo.host","description":"d","path":"/h","type":"stdio",)"
       R"("allowed_extensions":["a@b","wexo@wexo.app"]})",
       {},
       "/h"},
      {"not JSON",
       Family::kChromium,
       "{\"name\":",
       {"it is not valid JSON: unexpected end of JSON input"},
       ""},
      {"not UTF-8", Family::kChromium, "{\"name\":\"\xff\"}", {"it is not valid UTF-8"}, ""},
      {"not an object", Family::kChromium, "[]", {"it is not a JSON object"}, ""},
      {"empty object",
       Family::kChromium,
       "{}",
       {"it has no \"name\"", "its \"description\" is empty", "it has no \"path\"",
        "its \"type\" is missing, not \"stdio\"", "it has no \"allowed_origins\" list"},
       ""},
      {"the last of repeated members counts",
       Family::kChromium,
       chrome(R"("allowed_origins":[")" + origin + R"("],"path":"rel","name":"com.wexo.host")"),
       {"its \"path\" \"rel\" is not absolute"},
       ""},
      {"an origin without its slash, and a number",
       Family::kChromium,
       chrome(R"("allowed_origins":[")" + origin.substr(0, origin.size() - 1) + R"(",7])"),
       {"\"allowed_origins\": origin \"" + origin.substr(0, origin.size() - 1) +
            "\" is not of the exact form " + origin,
        "\"allowed_origins\" holds something that is not a string",
        "\"allowed_origins\" does not list " + origin +
            " (the browser reports \"Access to the specified native messaging host is "
            "forbidden.\")"},
       "/h"},
      {"Firefox reads allowed_extensions only",
       Family::kFirefox,
       chrome(R"("allowed_origins":["wexo@wexo.app"])"),
       {"it has no \"allowed_extensions\" list"},
       "/h"},
      {"a name that is not the file's",
       Family::kChromium,
       R"({"name":"com.wexo.Host","description":"d","path":"/h","type":"stdio",)"
       R"("allowed_origins":[")" +
           origin + R"("]})",
       {"its \"name\" \"com.wexo.Host\" differs from its file name com.wexo.host.json"},
       "/h"},
      {"Windows: a path relative to the manifest's folder",
       Family::kChromium,
       windows(R"(wexo-host.exe)"),
       {},
       "wexo-host.exe",
       Platform::kWindows},
      {"Windows: a drive's path",
       Family::kChromium,
       windows(R"(C:\\Wexo\\bin\\wexo-host.exe)"),
       {},
       R"(C:\Wexo\bin\wexo-host.exe)",
       Platform::kWindows},
      {"Linux: a Windows path is relative",
       Family::kChromium,
       windows(R"(C:\\h)"),
       {R"(its "path" "C:\\h" is not absolute)"},
       ""},
      {"Windows: the name is the registry key's",
       Family::kFirefox,
       R"({"name":"com.wexo.Host","description":"d","path":"C:\\h","type":"stdio",)"
       R"("allowed_extensions":["wexo@wexo.app"]})",
       {"its \"name\" \"com.wexo.Host\" differs from the name of its registry key, com.wexo.host"},
       R"(C:\h)",
       Platform::kWindows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "unchanged";
    std::string id = c.family == Family::kFirefox ? "wexo@wexo.app" : origin;
    EXPECT_EQ(ManifestProblems(c.platform, c.family, "com.wexo.host.json", c.text, id, &path),
              c.problems);
    EXPECT_EQ(path, c.path);
  }
}

}  // namespace
}  // namespace doctor
