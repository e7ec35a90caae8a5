// The package's JSON plumbing: one writer and one reader that every record's
// ToJson and FromJson are made of, so the writing rules (declared order,
// omitted-when-empty keys, null for absent values, RFC 3339 times, embedded
// JSON documents) and the reading rules live in one place.
//
// Reading is lenient the way request bodies need it: unknown keys are
// ignored, a missing key or a null leaves the field as it was (a null list
// or map becomes empty, a null optional becomes absent), and a value of the
// wrong type is an error naming the key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/identity.h"
#include "model/record.h"

namespace kuv::model::codec {

using base::Json;

// ---- Encoding -------------------------------------------------------------

inline Json Encode(bool v) { return v; }
inline Json Encode(int64_t v) { return v; }
inline Json Encode(double v) { return v; }
inline Json Encode(const std::string& v) { return v; }
inline Json Encode(Time t) { return base::TimeJson(t); }

template <typename T>
Json Encode(const std::optional<T>& v);
template <typename T>
Json Encode(const std::vector<T>& v);
template <typename T>
Json Encode(const std::map<std::string, T>& v);

template <typename T>
  requires requires(const T& r) { ToJson(r); }
Json Encode(const T& r) {
  return ToJson(r);
}

template <typename T>
Json Encode(const std::optional<T>& v) {
  if (!v) return nullptr;
  return Encode(*v);
}

template <typename T>
Json Encode(const std::vector<T>& v) {
  Json arr = Json::array();
  for (const auto& item : v) arr.push_back(Encode(item));
  return arr;
}

template <typename T>
Json Encode(const std::map<std::string, T>& v) {
  Json obj = Json::object();  // std::map iterates keys in ascending order
  for (const auto& [k, item] : v) obj[k] = Encode(item);
  return obj;
}

// An embedded JSON document: its value, or null when the text is empty or
// not JSON (a damaged column must not stop the rest of the record).
Json EncodeRaw(const JsonText& text);

// Builds a record's JSON object key by key, in the order of the calls.
class ObjectWriter {
 public:
  template <typename T>
  ObjectWriter& operator()(std::string_view key, const T& v) {
    obj_[std::string(key)] = Encode(v);
    return *this;
  }
  // Leaves the key out when the value is false, zero, empty or absent.
  template <typename T>
  ObjectWriter& Omit(std::string_view key, const T& v) {
    if (!base::IsEmptyValue(v)) (*this)(key, v);
    return *this;
  }
  // Leaves an optional list out when it is absent and when it is empty.
  template <typename T>
  ObjectWriter& OmitEmptyList(std::string_view key, const std::optional<std::vector<T>>& v) {
    if (v && !v->empty()) (*this)(key, *v);
    return *this;
  }
  ObjectWriter& Raw(std::string_view key, const JsonText& text);
  ObjectWriter& OmitRaw(std::string_view key, const JsonText& text);
  // A map of name to embedded JSON document, left out when it has no entry.
  ObjectWriter& OmitRawMap(std::string_view key, const std::map<std::string, JsonText>& m);
  // The `created_by`/`created_by_name` and `updated_by`/`updated_by_name`
  // keys of an embedded authorship record.
  ObjectWriter& Author(const Authored& a);
  ObjectWriter& Editor(const Edited& e);

  Json Take() { return std::move(obj_); }

 private:
  Json obj_ = Json::object();
};

// ---- Decoding -------------------------------------------------------------

base::Result<void> Decode(const Json& j, bool& out);
base::Result<void> Decode(const Json& j, int64_t& out);
base::Result<void> Decode(const Json& j, double& out);
base::Result<void> Decode(const Json& j, std::string& out);
base::Result<void> Decode(const Json& j, Time& out);

template <typename T>
base::Result<void> Decode(const Json& j, std::optional<T>& out);
template <typename T>
base::Result<void> Decode(const Json& j, std::vector<T>& out);
template <typename T>
base::Result<void> Decode(const Json& j, std::map<std::string, T>& out);

template <typename T>
  requires requires(const Json& j, T& r) { FromJson(j, r); }
base::Result<void> Decode(const Json& j, T& out) {
  return FromJson(j, out);
}

// "want <what>, got <type>".
base::Error TypeError(std::string_view want, const Json& got);
// "key \"k\": <cause>" / "item 3: <cause>".
base::Error KeyError(std::string_view key, const base::Error& cause);
base::Error ItemError(size_t index, const base::Error& cause);

template <typename T>
base::Result<void> Decode(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (auto r = Decode(j, v); !r) return r;
  out = std::move(v);
  return {};
}

template <typename T>
base::Result<void> Decode(const Json& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return std::unexpected(TypeError("a list", j));
  std::vector<T> items;
  items.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    T v{};
    if (auto r = Decode(j[i], v); !r) return std::unexpected(ItemError(i, r.error()));
    items.push_back(std::move(v));
  }
  out = std::move(items);
  return {};
}

template <typename T>
base::Result<void> Decode(const Json& j, std::map<std::string, T>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_object()) return std::unexpected(TypeError("an object", j));
  std::map<std::string, T> items;
  for (auto it = j.begin(); it != j.end(); ++it) {
    T v{};
    if (auto r = Decode(it.value(), v); !r) return std::unexpected(KeyError(it.key(), r.error()));
    items[it.key()] = std::move(v);
  }
  out = std::move(items);
  return {};
}

// Reads a record's keys; the first failure is kept and reported by Done.
class ObjectReader {
 public:
  // A null value reads as a record with nothing set; anything but an object
  // or null is an error.
  explicit ObjectReader(const Json& j);

  template <typename T>
  ObjectReader& operator()(std::string_view key, T& out) {
    if (const Json* v = Find(key)) {
      if (auto r = Decode(*v, out); !r) err_ = KeyError(key, r.error());
    }
    return *this;
  }
  // The writer's omitting forms read like the plain ones, so one field list
  // serves both directions.
  template <typename T>
  ObjectReader& Omit(std::string_view key, T& out) {
    return (*this)(key, out);
  }
  template <typename T>
  ObjectReader& OmitEmptyList(std::string_view key, T& out) {
    return (*this)(key, out);
  }
  // An embedded JSON document, kept as its compact text; null reads as empty.
  ObjectReader& Raw(std::string_view key, JsonText& out);
  ObjectReader& OmitRaw(std::string_view key, JsonText& out) { return Raw(key, out); }
  // A map of name to embedded JSON document; each value kept as its text
  // ("null" included).
  ObjectReader& OmitRawMap(std::string_view key, std::map<std::string, JsonText>& out);
  ObjectReader& Author(Authored& a);
  ObjectReader& Editor(Edited& e);

  base::Result<void> Done() const;

 private:
  const Json* Find(std::string_view key) const;

  const Json* obj_ = nullptr;
  std::optional<base::Error> err_;
};

// A record's JSON is described once, by a function of (io, record) that
// names its keys in order; Write runs it with an ObjectWriter over a const
// record, Read with an ObjectReader over a mutable one.
template <typename T, typename Fields>
Json Write(const T& record, Fields&& fields) {
  ObjectWriter w;
  fields(w, record);
  return w.Take();
}

template <typename T, typename Fields>
base::Result<void> Read(const Json& j, T& record, Fields&& fields) {
  ObjectReader r(j);
  fields(r, record);
  return r.Done();
}

}  // namespace kuv::model::codec

// Defines ToJson and FromJson of `Type` from one field list (see Write/Read).
// The first argument is a type: it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KUV_MODEL_JSON(Type, fields)                                                   \
  base::Json ToJson(const Type& v) { return ::kuv::model::codec::Write(v, (fields)); } \
  base::Result<void> FromJson(const base::Json& j, Type& v) { return ::kuv::model::codec::Read(j, v, (fields)); }
// NOLINTEND(bugprone-macro-parentheses)
