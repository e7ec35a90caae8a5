// What every domain record shares: the value types its fields use and the
// generic ways to read a record back from JSON.
//
// Records are plain data: no handles, no locks. Whoever reads one from a
// store owns that copy. Integers are signed 64-bit, 0 meaning "none" for ids;
// optional fields are std::optional; times are instants in UTC.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace kuv::model {

using base::Time;

// Raw bytes (sealed secrets, job payloads, file contents).
using Bytes = std::string;

// A JSON document kept as its text, as the database column holds it. Empty
// means none. Written into a record's JSON as the value itself, not a string.
using JsonText = std::string;

// A span of time, as precise as the clock.
using Duration = std::chrono::nanoseconds;

// Parses JSON text; the error names what was wrong with it.
base::Result<base::Json> ParseJsonText(std::string_view text);

// Reads a record of type T from a JSON value through the record's own
// `FromJson(const base::Json&, T&)`: unknown keys are ignored, missing keys
// and nulls leave the zero value, a value of the wrong type is an error.
template <typename T>
base::Result<T> FromJson(const base::Json& j) {
  T out{};
  if (auto r = FromJson(j, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Reads a record of type T from JSON text.
template <typename T>
base::Result<T> ParseJson(std::string_view text) {
  auto j = ParseJsonText(text);
  if (!j) return std::unexpected(std::move(j.error()));
  return FromJson<T>(*j);
}

}  // namespace kuv::model
