// Sorting a RapidJSON document's members by name at every depth, for comparing with our writer.
#pragma once

#include <rapidjson/document.h>

#include <algorithm>
#include <string_view>

namespace bench {

inline void SortKeys(rapidjson::Value& v) {
  // Index loops: the iterators' comparison operators are ambiguous in C++20.
  if (v.IsObject()) {
    std::sort(v.MemberBegin(), v.MemberEnd(), [](const auto& a, const auto& b) {
      return std::string_view(a.name.GetString(), a.name.GetStringLength()) <
             std::string_view(b.name.GetString(), b.name.GetStringLength());
    });
    for (rapidjson::SizeType i = 0; i < v.MemberCount(); ++i)
      SortKeys((v.MemberBegin() + i)->value);
  } else if (v.IsArray()) {
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) SortKeys(v[i]);
  }
}

}  // namespace bench
