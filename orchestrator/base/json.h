// The JSON writing convention of records: keys in declared order, keys marked
// "omitted when empty" left out when false, zero, empty or absent, absent
// lists written as null, times as RFC 3339 with fractional seconds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/timefmt.h"

// Instantiated once, in json.cpp: every file that builds or reads records
// would otherwise compile the whole JSON type again.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace kuv::base {

using Json = nlohmann::ordered_json;

inline Json TimeJson(Time t) { return FormatRFC3339(t); }

template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Time>) {
    return v == Time{};
  } else {
    return false;
  }
}

// Writes key = value unless the value is empty.
template <typename T>
void PutOmitEmpty(Json& obj, std::string_view key, const T& v) {
  if (IsEmptyValue(v)) return;
  if constexpr (std::is_same_v<T, Time>) {
    obj[std::string(key)] = TimeJson(v);
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, Time>) {
      obj[std::string(key)] = TimeJson(*v);
    } else {
      obj[std::string(key)] = *v;
    }
  } else {
    obj[std::string(key)] = v;
  }
}

// A list that may be absent: null when absent, the array otherwise.
template <typename T>
Json ListJson(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  Json arr = Json::array();
  for (const auto& v : *list) arr.push_back(v);
  return arr;
}

// A time that may be absent: null when absent.
inline Json OptionalTimeJson(const std::optional<Time>& t) {
  if (!t) return nullptr;
  return TimeJson(*t);
}

}  // namespace kuv::base
