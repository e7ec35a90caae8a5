// Reading the vendors' JSON without trusting its shape: a member that is
// missing or of another type reads as null, "" or 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/jsonenc.h"

namespace kuv::provider {

inline const base::Json& At(const base::Json& j, std::string_view key) {
  static const base::Json null;
  if (!j.is_object()) return null;
  auto it = j.find(std::string(key));
  return it == j.end() ? null : *it;
}

inline std::string StrAt(const base::Json& j, std::string_view key) {
  const base::Json& v = At(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

inline int64_t IntAt(const base::Json& j, std::string_view key) {
  const base::Json& v = At(j, key);
  return v.is_number() ? v.get<int64_t>() : 0;
}

inline bool HasNumber(const base::Json& j, std::string_view key) { return At(j, key).is_number(); }

// True when `text` is one complete JSON value.
inline bool WholeJson(std::string_view text) { return base::IsJson(text); }

// A tool call's arguments as the model gave them when they form one JSON
// value, else "{}" (none given, or not JSON).
inline std::string ValidArgs(std::string args) {
  if (args.empty() || !WholeJson(args)) return "{}";
  return args;
}

}  // namespace kuv::provider
