// Errors as values: a message, the causes it wraps, an identity for
// sentinels, and an optional typed payload. `Is` and `As` walk the chain
// of causes depth-first, so an error that wraps two causes matches both.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kuv::base {

class [[nodiscard]] Error {
 public:
  // A fresh error with its own identity.
  explicit Error(std::string message);

  // A sentinel: compared by identity wherever it appears in a chain.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An error carrying a typed payload that `As<T>` finds.
  template <typename T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.node_->payload = std::move(payload);
    return e;
  }

  // An error whose text is `message` and that wraps `causes` for comparison.
  static Error Wrapping(std::string message, std::vector<Error> causes);

  const std::string& Message() const { return node_->message; }
  const std::vector<Error>& Causes() const { return node_->causes; }

  // The same error: identity, not text.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  const std::any& Payload() const { return node_->payload; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
  };
  std::shared_ptr<Node> node_;
};

// "op: cause", keeping `cause` attached.
Error Wrap(std::string_view op, const Error& cause);

// True when `target` is `err` or any error `err` wraps.
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain.
template <typename T>
std::optional<T> As(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.Payload())) return *p;
  for (const Error& c : err.Causes()) {
    if (auto found = As<T>(c)) return found;
  }
  return std::nullopt;
}

// A value or the error that prevented it. Dropping one unread is a compile
// error: a failure nobody looked at is a failure reported as success.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

namespace detail {
template <typename A>
void CollectCause(std::vector<Error>& out, const A& a) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) out.push_back(a);
}
}  // namespace detail

// Formats like fmt::format; every Error argument is printed as its text and
// stays attached as a cause, the way "%w" does.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (causes.empty()) return Error(std::move(text));
  return Error::Wrapping(std::move(text), std::move(causes));
}

// The standard context errors.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

}  // namespace kuv::base

template <>
struct fmt::formatter<kuv::base::Error> : fmt::formatter<std::string_view> {
  auto format(const kuv::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
