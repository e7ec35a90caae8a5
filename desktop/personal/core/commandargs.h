// Reading a page command's arguments: the sentence the page hears when one
// is missing or of the wrong kind, and the text arguments most commands
// take.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kuv::personal {

inline std::string ArgumentError(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// args[key] when it is a string, else that sentence.
inline std::expected<std::string, std::string> TextArgument(std::string_view command, const nlohmann::json& args,
                                                            const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::unexpected(ArgumentError(command, key, "expected a string"));
  return it->get<std::string>();
}

}  // namespace kuv::personal
