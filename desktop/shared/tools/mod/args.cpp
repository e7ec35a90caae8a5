#include "shared/tools/mod/args.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace kuv::desktop {

namespace {

// How the reader names a value it did not expect: "null", "a string \"x\"",
// "integer `-1`".
std::string Unexpected(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

}  // namespace

ArgReader::ArgReader(const nlohmann::json& args, std::initializer_list<std::string_view> fields, bool positional)
    : args_(args), fields_(fields), positional_(positional) {
  if (!args_.is_object() && !(positional_ && args_.is_array())) {
    Fault(fmt::format("invalid type: {}, expected struct Args", Unexpected(args_)));
  } else if (args_.is_array() && args_.size() > fields_.size()) {
    Fault(fmt::format("invalid length {}, expected struct Args with {} elements", args_.size(), fields_.size()));
  }
}

void ArgReader::Fault(std::string text) {
  if (fault_.empty()) fault_ = std::move(text);
}

const nlohmann::json* ArgReader::Find(std::string_view key, bool required) {
  if (!fault_.empty()) return nullptr;
  const nlohmann::json* found = nullptr;
  if (args_.is_object()) {
    if (auto it = args_.find(key); it != args_.end()) found = &*it;
  } else {
    auto at = static_cast<size_t>(std::find(fields_.begin(), fields_.end(), key) - fields_.begin());
    if (at < args_.size()) found = &args_[at];
  }
  if (found == nullptr && required) Fault(fmt::format("missing field `{}`", key));
  return found;
}

void ArgReader::Text(std::string_view key, std::string& out, bool required) {
  const auto* v = Find(key, required);
  if (v == nullptr) return;
  if (!v->is_string()) return Fault(fmt::format("invalid type: {}, expected a string", Unexpected(*v)));
  out = v->get<std::string>();
}

void ArgReader::Bool(std::string_view key, bool& out) {
  const auto* v = Find(key, false);
  if (v == nullptr) return;
  if (!v->is_boolean()) return Fault(fmt::format("invalid type: {}, expected a boolean", Unexpected(*v)));
  out = v->get<bool>();
}

void ArgReader::Unsigned(std::string_view key, uint64_t& out) {
  const auto* v = Find(key, false);
  if (v == nullptr) return;
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
  } else if (v->is_number_integer()) {
    Fault(fmt::format("invalid value: {}, expected u64", Unexpected(*v)));
  } else {
    Fault(fmt::format("invalid type: {}, expected u64", Unexpected(*v)));
  }
}

void ArgReader::Signed(std::string_view key, int64_t& out) {
  const auto* v = Find(key, false);
  if (v == nullptr) return;
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fault(fmt::format("invalid value: {}, expected i64", Unexpected(*v)));
    }
    out = static_cast<int64_t>(n);
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else {
    Fault(fmt::format("invalid type: {}, expected i64", Unexpected(*v)));
  }
}

std::optional<ToolResult> ArgReader::Refusal() const {
  if (fault_.empty()) return std::nullopt;
  return UnreadableArguments(fault_);
}

}  // namespace kuv::desktop
