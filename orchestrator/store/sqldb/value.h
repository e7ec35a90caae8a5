// The values that travel to and from the server: statement arguments and
// the cells of result rows, with the conversions between them and C++ types.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kuv::store::sqldb {

// Binary data (VARBINARY, BLOB): sent as bytes, never as text in the
// session's character set.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// SQL NULL as an argument.
struct Null {};

// One argument or one cell. Times are UTC; they are sent as DATETIME with
// milliseconds (the precision the server stores) and read back the same.
class Value {
 public:
  using Variant = std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, Bytes, base::Time>;

  Value() = default;
  explicit Value(Variant v) : v_(std::move(v)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Variant& Get() const { return v_; }
  Variant& Get() { return v_; }

  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

using Args = std::vector<Value>;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// C++ value -> argument. Integers keep their signedness, bool is sent as
// TINYINT 0/1, strings as text, std::optional as NULL when empty.
template <typename T>
Value ToValue(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return v;
  } else if constexpr (std::is_same_v<D, Null> || std::is_same_v<D, std::nullopt_t> ||
                       std::is_same_v<D, std::nullptr_t>) {
    return Value();
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value(Value::Variant(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D> && !std::is_same_v<D, char>) {
    return Value(Value::Variant(static_cast<int64_t>(v)));
  } else if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D>) {
    return Value(Value::Variant(static_cast<uint64_t>(v)));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value(Value::Variant(static_cast<double>(v)));
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    return Value(Value::Variant(std::string(v)));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return Value(Value::Variant(std::string(v)));
  } else if constexpr (std::is_same_v<D, Bytes>) {
    return Value(Value::Variant(v));
  } else if constexpr (std::is_same_v<D, base::Time>) {
    return Value(Value::Variant(v));
  } else if constexpr (IsOptional<D>::value) {
    if (!v) return Value();
    return ToValue(*v);
  } else {
    static_assert(sizeof(D) == 0, "sqldb: this type cannot be sent as an argument");
  }
}

namespace detail {
template <typename T>
void AppendArg(Args& out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Args>) {
    out.insert(out.end(), v.begin(), v.end());
  } else if constexpr (std::is_same_v<D, std::span<const Value>>) {
    out.insert(out.end(), v.begin(), v.end());
  } else {
    out.push_back(ToValue(v));
  }
}
}  // namespace detail

// Adds arguments to a list; an `Args` among them is spliced in.
template <typename... A>
void AppendArgs(Args& out, const A&... a) {
  (detail::AppendArg(out, a), ...);
}

// Builds an argument list; an `Args` among the arguments is spliced in.
template <typename... A>
Args MakeArgs(const A&... a) {
  Args out;
  out.reserve(sizeof...(A));
  (detail::AppendArg(out, a), ...);
  return out;
}

// Cell -> C++ value, as Scan does it. Supported targets: all integer types
// (range-checked), bool (from 0 or 1), float and double, std::string,
// Bytes, base::Time, Value, and std::optional of those (NULL gives nullopt).
// NULL into anything else fails, like a mismatched type.
base::Result<> Assign(const Value& cell, int64_t& out);
base::Result<> Assign(const Value& cell, uint64_t& out);
base::Result<> Assign(const Value& cell, bool& out);
base::Result<> Assign(const Value& cell, double& out);
base::Result<> Assign(const Value& cell, std::string& out);
base::Result<> Assign(const Value& cell, Bytes& out);
base::Result<> Assign(const Value& cell, base::Time& out);
base::Result<> Assign(const Value& cell, Value& out);

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t> &&
           !std::is_same_v<T, uint64_t>)
base::Result<> Assign(const Value& cell, T& out) {
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    if (auto r = Assign(cell, v); !r) return r;
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return base::Fail(base::Errorf("converting {} to a {}-bit integer: value out of range", v, sizeof(T) * 8));
    }
    out = static_cast<T>(v);
  } else {
    uint64_t v = 0;
    if (auto r = Assign(cell, v); !r) return r;
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return base::Fail(
          base::Errorf("converting {} to an unsigned {}-bit integer: value out of range", v, sizeof(T) * 8));
    }
    out = static_cast<T>(v);
  }
  return {};
}

inline base::Result<> Assign(const Value& cell, float& out) {
  double v = 0;
  if (auto r = Assign(cell, v); !r) return r;
  out = static_cast<float>(v);
  return {};
}

template <typename T>
base::Result<> Assign(const Value& cell, std::optional<T>& out) {
  if (cell.IsNull()) {
    out.reset();
    return {};
  }
  T v{};
  if (auto r = Assign(cell, v); !r) return r;
  out = std::move(v);
  return {};
}

// "2026-01-02 03:04:05.678" (UTC), the form the server writes DATETIME(3).
std::string FormatDateTime(base::Time t);

}  // namespace kuv::store::sqldb
