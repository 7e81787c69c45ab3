#include "internal/register/manifest.h"

#include <optional>

#include "internal/json/scanner.h"
#include "internal/json/utf8.h"
#include "internal/json/writer.h"

namespace registration {

namespace {

constexpr std::string_view kOriginScheme = "chrome-extension://";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsGuid(std::string_view s) {
  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

bool IsIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendStringMinimal(out, s);
  return out;
}

// Takes the "path" member of a top-level object: keys at the first level are decoded, a value only
// when its key is "path", and every other string is only checked.
class PathFinder {
 public:
  bool object() const { return object_; }
  const std::optional<std::string>& path() const { return path_; }

  std::string* StringOut(bool key) {
    if (depth_ != 1) return nullptr;
    if (key) {
      key_.clear();
      return &key_;
    }
    if (!path_key_) return nullptr;
    value_.clear();
    return &value_;
  }
  void Key(size_t) {
    if (depth_ == 1) path_key_ = key_ == "path";
  }
  void String(const char*, const char*, size_t) {
    if (depth_ == 1 && path_key_) path_ = value_;
  }
  void Number(const char*, const char*, bool) {}
  void Literal(json::Type, const char*, const char*) {}
  void Open(json::Type t, const char*) {
    if (depth_++ == 0) object_ = t == json::Type::kObject;
  }
  void Close(const char*) { --depth_; }

 private:
  int depth_ = 0;
  bool object_ = false;    // the top-level value is an object
  bool path_key_ = false;  // the member being read at the first level is "path"
  std::string key_, value_;
  std::optional<std::string> path_;  // the last string "path" member
};

}  // namespace

Result<void> CheckName(std::string_view name) {
  if (name.empty()) return Error{"the host name is empty"};
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_')) {
      return Error{"host name " + Quoted(name) + " may hold only a-z, 0-9, '.' and '_'"};
    }
  }
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) {
    return Error{"host name " + Quoted(name) + " has a leading, trailing or doubled dot"};
  }
  return {};
}

Result<std::string> ChromeOrigin(std::string_view id_or_origin) {
  std::string_view id = id_or_origin;
  if (id_or_origin.find('*') != std::string_view::npos) {
    return Error{"extension " + Quoted(id_or_origin) +
                 ": wildcards are not allowed, browsers match origins exactly"};
  }
  if (id.substr(0, kOriginScheme.size()) == kOriginScheme) {
    id.remove_prefix(kOriginScheme.size());
    if (!id.empty() && id.back() == '/') id.remove_suffix(1);
  }
  bool ok = id.size() == 32;
  for (char c : id) ok = ok && c >= 'a' && c <= 'p';
  if (!ok) {
    return Error{"extension id " + Quoted(id_or_origin) + " is not 32 letters a-p"};
  }
  return std::string(kOriginScheme) + std::string(id) + "/";
}

Result<void> CheckFirefoxId(std::string_view id) {
  if (IsGuid(id)) return {};
  size_t at = id.find('@');
  bool ok = at != std::string_view::npos && at + 1 < id.size();
  for (size_t i = 0; ok && i < id.size(); ++i) ok = i == at || IsIdChar(id[i]);
  if (!ok) {
    return Error{"Firefox add-on id " + Quoted(id) + " is neither {GUID} nor name@domain"};
  }
  return {};
}

Result<void> CheckManifest(Family family, const Manifest& m, Platform platform) {
  if (Result<void> r = CheckName(m.name); !r) return r;
  if (m.description.empty()) return Error{"the description is empty"};
  if (!IsValidUtf8(m.description)) return Error{"the description is not valid UTF-8"};
  if (!IsAbsolutePath(platform, m.path)) {
    return Error{"host path " + Quoted(m.path) + " is not absolute"};
  }
  if (!IsValidUtf8(m.path)) return Error{"host path " + Quoted(m.path) + " is not valid UTF-8"};
  if (m.allowed.empty()) {
    return Error{family == Family::kFirefox ? "no Firefox add-on id given"
                                            : "no extension id given"};
  }
  for (const std::string& a : m.allowed) {
    if (family == Family::kFirefox) {
      if (Result<void> r = CheckFirefoxId(a); !r) return r;
    } else {
      Result<std::string> origin = ChromeOrigin(a);
      if (!origin) return origin.error();
      if (*origin != a)
        return Error{"origin " + Quoted(a) + " is not of the exact form " + *origin};
    }
  }
  return {};
}

std::string RenderManifest(Family family, const Manifest& m) {
  std::string out = "{\n  \"name\": ";
  json::AppendStringMinimal(out, m.name);
  out += ",\n  \"description\": ";
  json::AppendStringMinimal(out, m.description);
  out += ",\n  \"path\": ";
  json::AppendStringMinimal(out, m.path);
  out += ",\n  \"type\": \"stdio\",\n  ";
  out += family == Family::kFirefox ? "\"allowed_extensions\": [" : "\"allowed_origins\": [";
  for (size_t i = 0; i < m.allowed.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    json::AppendStringMinimal(out, m.allowed[i]);
  }
  out += m.allowed.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

Result<std::string> ManifestHostPath(std::string_view text) {
  // Strings are taken as written, so that the path names the very file; a \u escape of a lone
  // surrogate stands for no UTF-8 text and makes the manifest unreadable.
  PathFinder finder;
  if (!json::Scanner<PathFinder, json::Strings::kExact>(text, finder).Scan() || !finder.object()) {
    return Error{"not a JSON object"};
  }
  if (!finder.path()) return Error{"no \"path\" string"};
  return *finder.path();
}

bool IsValidUtf8(std::string_view s) { return json::IsValidUtf8(s); }

}  // namespace registration
