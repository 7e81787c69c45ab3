// The browsers table on Windows (its registry keys and manifest folders) and the paths of each
// system, checked on every system: nothing here touches the file system or the registry.
#include "internal/register/browsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/register/system_paths.h"

namespace registration {
namespace {

constexpr char kChrome[] = "Software\\Google\\Chrome\\NativeMessagingHosts\\com.wexo.host";
constexpr char kChromium[] = "Software\\Chromium\\NativeMessagingHosts\\com.wexo.host";
constexpr char kEdge[] = "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.wexo.host";
constexpr char kFirefox[] = "Software\\Mozilla\\NativeMessagingHosts\\com.wexo.host";

// Every browser offered on Windows, the keys it looks the host up in (the first is the one we
// write; Chromium and Edge fall back on the others) and the folder its manifest is kept in.
TEST(WindowsBrowsersTest, KeysInTheOrderEachBrowserReadsThem) {
  struct Case {
    const char* browser;
    std::vector<std::string> keys;
    const char* manifest_dir;  // under the install folder
  } cases[] = {
      {"chrome", {kChrome}, "manifests/Google/Chrome"},
      {"chrome-beta", {kChrome}, "manifests/Google/Chrome"},
      {"chrome-dev", {kChrome}, "manifests/Google/Chrome"},
      {"chrome-canary", {kChrome}, "manifests/Google/Chrome"},
      {"chromium", {kChromium, kChrome}, "manifests/Chromium"},
      {"edge", {kEdge, kChromium, kChrome}, "manifests/Microsoft/Edge"},
      {"edge-beta", {kEdge, kChromium, kChrome}, "manifests/Microsoft/Edge"},
      {"edge-dev", {kEdge, kChromium, kChrome}, "manifests/Microsoft/Edge"},
      {"edge-canary", {kEdge, kChromium, kChrome}, "manifests/Microsoft/Edge"},
      {"firefox", {kFirefox}, "manifests/Mozilla"},
  };
  Environment env;
  env.install_dir = "C:/Users/me/AppData/Local/Wexo";
  std::vector<std::string> offered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser);
    offered.push_back(c.browser);
    const Browser* b = FindBrowser(c.browser);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(RegistryKeys(Platform::kWindows, *b, "com.wexo.host"), c.keys);
    EXPECT_EQ(ManifestDir(Platform::kWindows, *b, env), env.install_dir + "/" + c.manifest_dir);
    EXPECT_TRUE(RegistryKeys(Platform::kLinux, *b, "com.wexo.host").empty());
    EXPECT_TRUE(RegistryKeys(Platform::kMacOS, *b, "com.wexo.host").empty());
  }
  std::vector<std::string> keys;
  for (const Browser* b : Browsers(Platform::kWindows)) keys.push_back(std::string(b->key));
  EXPECT_EQ(keys, offered);
  EXPECT_EQ(BrowserKeys(Platform::kWindows),
            "chrome, chrome-beta, chrome-dev, chrome-canary, chromium, edge, edge-beta, "
            "edge-dev, edge-canary, firefox, all");
  // Those with no key a vendor names are not offered.
  for (const char* none :
       {"chrome-for-testing", "brave", "brave-beta", "brave-nightly", "vivaldi"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(HasFolder(Platform::kWindows, *FindBrowser(none)));
    EXPECT_TRUE(RegistryKeys(Platform::kWindows, *FindBrowser(none), "com.wexo.host").empty());
  }
}

TEST(SystemPathsTest, AbsoluteByEachSystemsRules) {
  struct Case {
    const char* path;
    bool posix;
    bool windows;
  } cases[] = {
      {"/usr/bin/v2ray", true, false},  // on Windows the current drive's: relative
      {"C:\\Users\\me", false, true},
      {"c:/Users/me", false, true},
      {"C:", false, false},
      {"C:x.exe", false, false},  // relative to drive C's working folder
      {"\\\\server\\share\\h.exe", false, true},
      {"//server/share/h.exe", true, true},
      {"\\\\\\x", false, false},
      {"\\x", false, false},
      {"bin/h", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsAbsolutePath(Platform::kLinux, c.path), c.posix);
    EXPECT_EQ(IsAbsolutePath(Platform::kMacOS, c.path), c.posix);
    EXPECT_EQ(IsAbsolutePath(Platform::kWindows, c.path), c.windows);
  }
}

TEST(SystemPathsTest, EachSystemsSlashesAndCase) {
  const std::string slashes = "C:/Users/Zo\xc3\xab/AppData/Local/Wexo/bin/wexo-host.exe";
  const std::string native = "C:\\Users\\Zo\xc3\xab\\AppData\\Local\\Wexo\\bin\\wexo-host.exe";
  EXPECT_EQ(NativePath(Platform::kWindows, slashes), native);
  EXPECT_EQ(SlashPath(Platform::kWindows, native), slashes);
  EXPECT_EQ(NativePath(Platform::kLinux, slashes), slashes);
  EXPECT_EQ(SlashPath(Platform::kLinux, native), native);

  EXPECT_TRUE(SamePath(Platform::kWindows, native, slashes));
  EXPECT_TRUE(SamePath(Platform::kWindows,
                       "c:/users/zo\xc3\xab/appdata/local/wexo/bin/WEXO-HOST.EXE", native));
  EXPECT_FALSE(SamePath(Platform::kWindows, slashes, slashes + "x"));
  EXPECT_FALSE(SamePath(Platform::kLinux, native, slashes));
  EXPECT_FALSE(SamePath(Platform::kMacOS, "/A", "/a"));
  EXPECT_TRUE(SamePath(Platform::kLinux, slashes, slashes));
}

}  // namespace
}  // namespace registration
