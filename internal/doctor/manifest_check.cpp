#include "internal/doctor/manifest_check.h"

#include <optional>

#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/register/manifest.h"

namespace doctor {

using registration::CheckFirefoxId;
using registration::CheckName;
using registration::ChromeOrigin;
using registration::Family;
using registration::IsAbsolutePath;
using registration::IsValidUtf8;
using registration::Platform;

namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendStringMinimal(out, s);
  return out;
}

// The value node of the last member called `key` of the top-level object, or nullopt.
std::optional<size_t> Member(const json::Document& doc, std::string_view key) {
  std::optional<size_t> found;
  for (size_t i = 1; i < doc.nodes.size(); i = doc.Next(i + 1)) {
    if (doc.Str(doc.nodes[i]) == key) found = i + 1;
  }
  return found;
}

// The member `key` when it is a string.
std::optional<std::string> StringMember(const json::Document& doc, std::string_view key) {
  std::optional<size_t> i = Member(doc, key);
  if (!i || doc.nodes[*i].type != json::Type::kString) return std::nullopt;
  return std::string(doc.Str(doc.nodes[*i]));
}

void CheckAllowed(Family family, const json::Document& doc, const std::string& id,
                  std::vector<std::string>* problems) {
  const char* key = family == Family::kFirefox ? "allowed_extensions" : "allowed_origins";
  std::optional<size_t> list = Member(doc, key);
  if (!list || doc.nodes[*list].type != json::Type::kArray) {
    problems->push_back(std::string("it has no \"") + key + "\" list");
    return;
  }
  bool listed = false;
  for (size_t i = *list + 1; i < doc.Next(*list); i = doc.Next(i)) {
    const json::Node& n = doc.nodes[i];
    if (n.type != json::Type::kString) {
      problems->push_back(std::string("\"") + key + "\" holds something that is not a string");
      continue;
    }
    std::string entry(doc.Str(n));
    listed = listed || entry == id;
    Result<void> ok;
    if (family == Family::kFirefox) {
      ok = CheckFirefoxId(entry);
    } else if (Result<std::string> origin = ChromeOrigin(entry); !origin) {
      ok = origin.error();
    } else if (*origin != entry) {
      ok = Error{"origin " + Quoted(entry) + " is not of the exact form " + *origin};
    }
    if (!ok) problems->push_back(std::string("\"") + key + "\": " + ok.error().text);
  }
  if (!listed) {
    problems->push_back(std::string("\"") + key + "\" does not list " + id +
                        " (the browser reports \"Access to the specified native messaging host "
                        "is forbidden.\")");
  }
}

}  // namespace

std::vector<std::string> ManifestProblems(Platform platform, Family family,
                                          std::string_view file_name, std::string_view text,
                                          const std::string& id, std::string* path) {
  path->clear();
  std::vector<std::string> problems;
  if (!IsValidUtf8(text)) return {"it is not valid UTF-8"};
  Result<json::Document> doc = json::Parse(text);
  if (!doc) return {"it is not valid JSON: " + doc.error().text};
  if (doc->nodes[0].type != json::Type::kObject) return {"it is not a JSON object"};

  std::string_view expected = file_name.substr(0, file_name.rfind(".json"));
  std::optional<std::string> name = StringMember(*doc, "name");
  if (!name) {
    problems.push_back("it has no \"name\"");
  } else if (*name != expected) {
    problems.push_back("its \"name\" " + Quoted(*name) +
                       (platform == Platform::kWindows
                            ? " differs from the name of its registry key, " + std::string(expected)
                            : " differs from its file name " + std::string(file_name)));
  } else if (Result<void> r = CheckName(*name); !r) {
    problems.push_back(r.error().text);
  }
  std::optional<std::string> description = StringMember(*doc, "description");
  if (!description || description->empty()) problems.push_back("its \"description\" is empty");
  std::optional<std::string> host = StringMember(*doc, "path");
  if (!host) {
    problems.push_back("it has no \"path\"");
  } else if (host->empty() ||
             (platform != Platform::kWindows && !IsAbsolutePath(platform, *host))) {
    problems.push_back("its \"path\" " + Quoted(*host) + " is not absolute");
  } else {
    *path = *host;
  }
  std::optional<std::string> type = StringMember(*doc, "type");
  if (type != "stdio") {
    problems.push_back("its \"type\" is " + (type ? Quoted(*type) : std::string("missing")) +
                       ", not \"stdio\"");
  }
  CheckAllowed(family, *doc, id, &problems);
  return problems;
}

}  // namespace doctor
