/*
 * Implements the parts of the JSON reader and writer that need no template: scalar decoding,
 * embedded documents, authorship keys and error texts. A decoder reports a bad value without
 * naming its place; the callers wrap that error with a key or an item index on the way out, which
 * builds a path to the value. The reader keeps its error inside itself, so a chain of field calls
 * runs to its end and the outcome is seen in Done.
 */
#include "model/json_codec.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace kuv::model {

// The parser's own error is replaced by a fixed text, so callers learn that parsing failed but not
// where.
base::Result<base::Json> ParseJsonText(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail("invalid JSON");
  return std::move(*j);
}

namespace codec {

Json EncodeRaw(const JsonText& text) {
  if (text.empty()) return nullptr;
  auto j = base::ParseJson(text);
  if (!j) return nullptr;
  return std::move(*j);
}

ObjectWriter& ObjectWriter::Raw(std::string_view key, const JsonText& text) {
  obj_[std::string(key)] = EncodeRaw(text);
  return *this;
}

// Only empty text drops the key; text that is present but not JSON still writes the key, with
// null.
ObjectWriter& ObjectWriter::OmitRaw(std::string_view key, const JsonText& text) {
  if (!text.empty()) Raw(key, text);
  return *this;
}

ObjectWriter& ObjectWriter::OmitRawMap(std::string_view key, const std::map<std::string, JsonText>& m) {
  if (m.empty()) return *this;
  Json obj = Json::object();
  for (const auto& [k, text] : m) obj[k] = EncodeRaw(text);
  obj_[std::string(key)] = std::move(obj);
  return *this;
}

ObjectWriter& ObjectWriter::Author(const Authored& a) {
  return (*this)("created_by", a.CreatedBy)("created_by_name", a.CreatedByName);
}

ObjectWriter& ObjectWriter::Editor(const Edited& e) {
  return (*this)("updated_by", e.UpdatedBy)("updated_by_name", e.UpdatedByName);
}

base::Error TypeError(std::string_view want, const Json& got) {
  return base::Error(fmt::format("want {}, got {}", want, got.type_name()));
}

// Wrapping nests from the inside out, giving for example: key "steps": item 1: key "title": want a
// text, got number.
base::Error KeyError(std::string_view key, const base::Error& cause) {
  return base::Wrap(fmt::format("key {}", base::Quote(key)), cause);
}

base::Error ItemError(size_t index, const base::Error& cause) {
  return base::Wrap(fmt::format("item {}", index), cause);
}

// Null returns before the type check, and a wrong type returns before the assignment, so in both
// cases `out` keeps its earlier value. The other scalar decoders follow the same order.
base::Result<void> Decode(const Json& j, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return std::unexpected(TypeError("true or false", j));
  out = j.get<bool>();
  return {};
}

base::Result<void> Decode(const Json& j, int64_t& out) {
  if (j.is_null()) return {};
  // Unsigned values go first because they also count as integers below, where 18446744073709551615
  // would be converted to a negative number instead of being refused.
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Fail(fmt::format("number {} out of range", u));
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  // A number with a fraction part is refused, not rounded: 1.5 fails here.
  if (!j.is_number_integer()) return std::unexpected(TypeError("a whole number", j));
  out = j.get<int64_t>();
  return {};
}

base::Result<void> Decode(const Json& j, double& out) {
  if (j.is_null()) return {};
  if (!j.is_number()) return std::unexpected(TypeError("a number", j));
  out = j.get<double>();
  return {};
}

base::Result<void> Decode(const Json& j, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return std::unexpected(TypeError("a text", j));
  out = j.get<std::string>();
  return {};
}

base::Result<void> Decode(const Json& j, Time& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return std::unexpected(TypeError("an RFC 3339 time", j));
  const auto& text = j.get_ref<const std::string&>();
  // Instants are 64-bit nanoseconds from 1970, which hold the years 1678 to
  // 2261 whole; a year outside them would overflow while being converted.
  if (text.size() >= 4 && std::all_of(text.begin(), text.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
    // The four digits were checked just above, so stoi cannot throw. The year is taken as written,
    // before any offset is applied; text that does not start with four digits goes straight to the
    // parser.
    int year = std::stoi(text.substr(0, 4));
    if (year < 1678 || year > 2261) {
      return base::Fail(fmt::format("time {} out of range", base::Quote(text)));
    }
  }
  auto t = base::ParseRFC3339(text);
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

// Keeps a pointer to `j` and no copy, so the value must outlive the reader. For null both members
// stay unset, which makes each later lookup find nothing and Done succeed.
ObjectReader::ObjectReader(const Json& j) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    err_ = TypeError("an object", j);
  }
}

// Once an error is set nothing is found any more, so later fields are skipped and the first error
// cannot be overwritten.
const Json* ObjectReader::Find(std::string_view key) const {
  if (err_ || obj_ == nullptr) return nullptr;
  auto it = obj_->find(std::string(key));
  if (it == obj_->end()) return nullptr;
  return &*it;
}

ObjectReader& ObjectReader::Raw(std::string_view key, JsonText& out) {
  if (const Json* v = Find(key)) out = v->is_null() ? std::string() : v->dump();
  return *this;
}

ObjectReader& ObjectReader::OmitRawMap(std::string_view key, std::map<std::string, JsonText>& out) {
  const Json* v = Find(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.clear();
    return *this;
  }
  if (!v->is_object()) {
    err_ = KeyError(key, TypeError("an object", *v));
    return *this;
  }
  // The new map replaces the old one whole; entries are not merged.
  std::map<std::string, JsonText> m;
  for (auto it = v->begin(); it != v->end(); ++it) m[it.key()] = it.value().dump();
  out = std::move(m);
  return *this;
}

ObjectReader& ObjectReader::Author(Authored& a) {
  return (*this)("created_by", a.CreatedBy)("created_by_name", a.CreatedByName);
}

ObjectReader& ObjectReader::Editor(Edited& e) {
  return (*this)("updated_by", e.UpdatedBy)("updated_by_name", e.UpdatedByName);
}

// Fields read before the failure have already been assigned, so after an error the record may be
// partly filled.
base::Result<void> ObjectReader::Done() const {
  if (err_) return std::unexpected(*err_);
  return {};
}

}  // namespace codec
}  // namespace kuv::model
