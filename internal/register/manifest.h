// Native-messaging host manifests: the checks browsers apply to their fields, the text we write
// for each browser family, and the one member we read back from a manifest on disk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/register/system_paths.h"

namespace registration {

// The most of a manifest file that is read back: ours take a few hundred bytes.
inline constexpr size_t kMaxManifestSize = size_t{1} << 20;

// Chrome, Chromium, Edge, Brave and Vivaldi read one manifest form, Firefox another.
enum class Family { kChromium, kFirefox };

struct Manifest {
  std::string name;
  std::string description;
  std::string path;                  // absolute path of the host executable, in the system's form
  std::vector<std::string> allowed;  // origins (Chromium family) or add-on ids (Firefox)
};

// A host name as browsers accept it: [a-z0-9._]+ without a leading, trailing or doubled dot.
Result<void> CheckName(std::string_view name);

// Turns an extension id ("abcdefghijklmnopabcdefghijklmnop") or its origin
// ("chrome-extension://<id>/", the trailing slash optional) into the exact origin with the
// trailing slash. Fails for anything else: wildcards, ids that are not 32 letters a-p.
Result<std::string> ChromeOrigin(std::string_view id_or_origin);

// A Firefox add-on id: "{8-4-4-4-12 hex digits}" or an e-mail-like "name@domain".
Result<void> CheckFirefoxId(std::string_view id);

// Checks every field of `m` for `family` on `platform`: the name, a non-empty description, an
// absolute path (IsAbsolutePath), a non-empty list of well-formed origins or add-on ids, valid
// UTF-8 throughout.
Result<void> CheckManifest(Family family, const Manifest& m, Platform platform);

// The manifest text: a JSON object indented by two spaces, keys in the order name, description,
// path, type, allowed_origins (or allowed_extensions), ending with a newline. Does not check.
std::string RenderManifest(Family family, const Manifest& m);

// The "path" member of the top-level object of the manifest text `text`, as written. Fails when
// the text is not one JSON object, holds a \u escape of a lone surrogate, or has no string "path".
Result<std::string> ManifestHostPath(std::string_view text);

// Whether `s` is valid UTF-8, as browsers require of a manifest's text.
bool IsValidUtf8(std::string_view s);

}  // namespace registration
