#include "internal/register/manifest.h"

#include <cstdint>
#include <cstdio>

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
  AppendJsonString(out, s);
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Just enough of a JSON reader to find one string member of the top-level object; every other
// value is skipped without being decoded, nesting without recursion.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool Consume(char c) {
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    SkipSpace();
    return i_ == s_.size();
  }
  bool Peek(char c) {
    SkipSpace();
    return i_ < s_.size() && s_[i_] == c;
  }

  // Reads a string at the current position into `out`.
  bool String(std::string* out) {
    if (!Consume('"')) return false;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) *out += c;
        continue;
      }
      if (!Escape(out)) return false;
    }
    return false;
  }

  bool SkipValue() {
    int depth = 0;
    do {
      SkipSpace();
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == '"') {
        if (!String(nullptr)) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++i_;
      } else if (c == '}' || c == ']') {
        if (--depth < 0) return false;
        ++i_;
      } else if (c == ',' || c == ':') {
        if (depth == 0) return false;
        ++i_;
      } else {
        size_t start = i_;
        while (i_ < s_.size() && (IsIdChar(s_[i_]) || s_[i_] == '+')) ++i_;
        if (i_ == start) return false;
      }
    } while (depth > 0);
    return true;
  }

 private:
  bool Hex4(uint32_t* v) {
    if (s_.size() - i_ < 4) return false;
    *v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      if (!IsHex(c)) return false;
      *v = *v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return true;
  }

  bool Escape(std::string* out) {
    if (i_ >= s_.size()) return false;
    char c = s_[i_++];
    std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
    if (size_t k = from.find(c); k != std::string_view::npos) {
      if (out) *out += to[k];
      return true;
    }
    uint32_t cp;
    if (c != 'u' || !Hex4(&cp)) return false;
    if (cp >= 0xD800 && cp < 0xDC00) {
      uint32_t lo;
      if (s_.substr(i_, 2) != "\\u") return false;
      i_ += 2;
      if (!Hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      return false;
    }
    if (out) AppendUtf8(*out, cp);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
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

Result<void> CheckManifest(Family family, const Manifest& m) {
  if (Result<void> r = CheckName(m.name); !r) return r;
  if (m.description.empty()) return Error{"the description is empty"};
  if (!IsValidUtf8(m.description)) return Error{"the description is not valid UTF-8"};
  if (m.path.empty() || m.path.front() != '/') {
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
  AppendJsonString(out, m.name);
  out += ",\n  \"description\": ";
  AppendJsonString(out, m.description);
  out += ",\n  \"path\": ";
  AppendJsonString(out, m.path);
  out += ",\n  \"type\": \"stdio\",\n  ";
  out += family == Family::kFirefox ? "\"allowed_extensions\": [" : "\"allowed_origins\": [";
  for (size_t i = 0; i < m.allowed.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    AppendJsonString(out, m.allowed[i]);
  }
  out += m.allowed.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

Result<std::string> ManifestHostPath(std::string_view json) {
  Scanner sc(json);
  if (!sc.Consume('{')) return Error{"not a JSON object"};
  std::string path;
  bool found = false;
  if (!sc.Consume('}')) {
    do {
      std::string key;
      if (!sc.String(&key) || !sc.Consume(':')) return Error{"not a JSON object"};
      if (key == "path" && sc.Peek('"')) {
        path.clear();
        if (!sc.String(&path)) return Error{"not a JSON object"};
        found = true;
      } else if (!sc.SkipValue()) {
        return Error{"not a JSON object"};
      }
    } while (sc.Consume(','));
    if (!sc.Consume('}')) return Error{"not a JSON object"};
  }
  if (!sc.AtEnd()) return Error{"not a JSON object"};
  if (!found) return Error{"no \"path\" string"};
  return path;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    if (n == 4 || (n > 0 && i + n >= s.size())) return false;
    uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace registration
