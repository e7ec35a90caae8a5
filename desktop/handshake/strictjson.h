// JSON read strictly: a member given twice anywhere, or nesting deeper than
// 128, refuses the whole text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kuv::desktop::handshake {

inline constexpr size_t kJsonDepth = 128;

// The value, or the fault's words ("duplicate field `x`", ...).
std::expected<nlohmann::json, std::string> ReadStrictJson(std::string_view text);

// The object's member `key`, or "missing field `key`".
std::expected<const nlohmann::json*, std::string> Member(const nlohmann::json& object, std::string_view key);

}  // namespace kuv::desktop::handshake
