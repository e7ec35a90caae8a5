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

ArgReader::ArgReader(const nlohmann::json& args, std::initializer_list<std::string_view> fields, bool positional,
                     std::string_view record)
    : args_(args), fields_(fields), positional_(positional) {
  if (!args_.is_object() && !(positional_ && args_.is_array())) {
    SetFault(fmt::format("invalid type: {}, expected struct {}", Unexpected(args_), record));
  } else if (args_.is_array() && args_.size() > fields_.size()) {
    SetFault(
        fmt::format("invalid length {}, expected struct {} with {} elements", args_.size(), record, fields_.size()));
  }
}

void ArgReader::SetFault(std::string text) {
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
  if (found == nullptr && required) SetFault(fmt::format("missing field `{}`", key));
  return found;
}

void ArgReader::Text(std::string_view key, std::string& out, bool required) {
  const auto* v = Find(key, required);
  if (v == nullptr) return;
  if (!v->is_string()) return SetFault(fmt::format("invalid type: {}, expected a string", Unexpected(*v)));
  out = v->get<std::string>();
}

void ArgReader::Bool(std::string_view key, bool& out) {
  const auto* v = Find(key, false);
  if (v == nullptr) return;
  if (!v->is_boolean()) return SetFault(fmt::format("invalid type: {}, expected a boolean", Unexpected(*v)));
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
    SetFault(fmt::format("invalid value: {}, expected u64", Unexpected(*v)));
  } else {
    SetFault(fmt::format("invalid type: {}, expected u64", Unexpected(*v)));
  }
}

void ArgReader::Signed(std::string_view key, int64_t& out, bool required) {
  const auto* v = Find(key, required);
  if (v == nullptr) return;
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return SetFault(fmt::format("invalid value: {}, expected i64", Unexpected(*v)));
    }
    out = static_cast<int64_t>(n);
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else {
    SetFault(fmt::format("invalid type: {}, expected i64", Unexpected(*v)));
  }
}

void ArgReader::OptionalText(std::string_view key, std::optional<std::string>& out) {
  const auto* v = Find(key, false);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return SetFault(fmt::format("invalid type: {}, expected a string", Unexpected(*v)));
  out = v->get<std::string>();
}

const nlohmann::json* ArgReader::List(std::string_view key) {
  const auto* v = Find(key, false);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) {
    SetFault(fmt::format("invalid type: {}, expected a sequence", Unexpected(*v)));
    return nullptr;
  }
  return v;
}

void ArgReader::Texts(std::string_view key, std::vector<std::string>& out) {
  const auto* v = Find(key, false);
  if (v == nullptr || v->is_null()) return;
  const auto* list = List(key);
  for (size_t i = 0; list != nullptr && i < list->size() && fault_.empty(); ++i) {
    const auto& item = (*list)[i];
    if (!item.is_string()) return SetFault(fmt::format("invalid type: {}, expected a string", Unexpected(item)));
    out.push_back(item.get<std::string>());
  }
}

void ArgReader::Adopt(const ArgReader& element) {
  if (!element.fault_.empty()) SetFault(element.fault_);
}

std::optional<ToolResult> ArgReader::Refusal() const {
  if (fault_.empty()) return std::nullopt;
  return UnreadableArguments(fault_);
}

}  // namespace kuv::desktop
