// Which browsers seem installed on Windows, from the folders under a scratch %LOCALAPPDATA%,
// %APPDATA% and Program Files: the logic runs on every system, with its paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/register/browsers.h"
#include "tests/toolkit/files.h"

namespace registration {
namespace {

TEST(DetectOnWindowsTest, UserDataOrAnInstalledProgram) {
  toolkit::TempDir root;
  Environment env;
  env.local_app_data = root / "Local";
  env.app_data = root / "Roaming";
  env.program_files = {root / "Program Files", root / "Program Files (x86)"};
  env.install_dir = env.local_app_data + "/Wexo";
  struct Case {
    const char* browser;
    const char* made;      // a folder under root, or "" for none
    const char* evidence;  // what shows it, under root; "" when it is not found
  } cases[] = {
      {"chrome", "", ""},
      {"chrome", "Local/Google/Chrome/User Data", ""},  // an empty user data folder
      {"chrome", "Local/Google/Chrome/User Data/Default", "Local/Google/Chrome/User Data"},
      {"chrome-canary", "Local/Google/Chrome SxS/Application",
       "Local/Google/Chrome SxS/Application"},
      {"chromium", "Program Files/Chromium/Application", "Program Files/Chromium/Application"},
      {"edge", "Program Files (x86)/Microsoft/Edge/Application",
       "Program Files (x86)/Microsoft/Edge/Application"},
      {"edge-dev", "Local/Microsoft/Edge Dev/User Data/Default",
       "Local/Microsoft/Edge Dev/User Data"},
      {"firefox", "Roaming/Mozilla/Firefox/Profiles", "Roaming/Mozilla/Firefox"},
      {"firefox", "Program Files/Mozilla Firefox", "Program Files/Mozilla Firefox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.browser) + " with " + c.made);
    for (const char* top : {"Local", "Roaming", "Program Files", "Program Files (x86)"}) {
      std::filesystem::remove_all(root / top);
    }
    if (*c.made != '\0') toolkit::MakeDirs(root / c.made);
    Detection d = Detect(Platform::kWindows, *FindBrowser(c.browser), env);
    if (*c.evidence == '\0') {
      EXPECT_EQ(d.kind, Detection::kAbsent) << d.evidence;
    } else {
      EXPECT_EQ(d.kind, Detection::kInstalled);
      EXPECT_EQ(d.evidence, NativePath(Platform::kWindows, root / c.evidence));
    }
  }
}

}  // namespace
}  // namespace registration
