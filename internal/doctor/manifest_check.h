// The manifest read back the way a browser reads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/register/manifest.h"

namespace doctor {

// What a browser of `family` on `platform` objects to in the manifest text `text` of the file
// called `file_name` (e.g. "com.wexo.host.json"; on Windows, where the name of the registry key
// counts instead, <that name>.json) when an extension with the id `id` (a Chrome extension's
// origin, or a Firefox add-on id) connects: one line for a person per fault, none when the
// browser accepts it. The file system is not looked at: `*path` receives the "path" member when
// it is a string the browser takes (absolute; on Windows also one relative to the manifest's
// folder), as written, for the caller to check, else "".
std::vector<std::string> ManifestProblems(registration::Platform platform,
                                          registration::Family family, std::string_view file_name,
                                          std::string_view text, const std::string& id,
                                          std::string* path);

}  // namespace doctor
