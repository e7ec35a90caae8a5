// Short-lived values of the running server, by key: bytes with an optional
// time to live, held in memory only. A missing value is an ordinary answer
// for every user, since everything is gone when the server stops. Read and
// Write keep typed values in it as JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::state {

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<> Delete(const base::Context& ctx, std::string_view key) = 0;
  // The value, or nothing when the key is missing or has expired.
  virtual base::Result<std::optional<std::string>> Get(const base::Context& ctx, std::string_view key) = 0;
  // A time to live of zero or below never expires.
  virtual base::Result<> Set(const base::Context& ctx, std::string_view key, std::string value, base::Duration ttl) = 0;
};

// The value at `key` decoded from JSON; nothing for a missing key. A value
// that does not decode into a T fails with "read <quoted key>: <reason>".
template <typename T>
base::Result<std::optional<T>> Read(const base::Context& ctx, Store& store, std::string_view key) {
  auto raw = store.Get(ctx, key);
  if (!raw) return base::Fail(raw.error());
  if (!*raw) return std::optional<T>();
  auto parsed = base::ParseJson(**raw);
  if (!parsed) return base::Fail(base::Errorf("read {}: {}", base::Quote(key), base::Error("not a JSON value")));
  try {
    return std::optional<T>(parsed->template get<T>());
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("read {}: {}", base::Quote(key), base::Error(e.what())));
  }
}

// Stores `value` as JSON at `key`; a value that cannot be encoded fails with
// "write <quoted key>: <reason>" and stores nothing.
template <typename T>
base::Result<> Write(const base::Context& ctx, Store& store, std::string_view key, const T& value, base::Duration ttl) {
  std::string bytes;
  try {
    bytes = base::Json(value).dump();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("write {}: {}", base::Quote(key), base::Error(e.what())));
  }
  return store.Set(ctx, key, std::move(bytes), ttl);
}

}  // namespace kuv::state
