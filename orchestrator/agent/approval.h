// The one-time tokens of approval cards and the identity of "the same
// action" across a park and its resumption.
//
// A card's token is never stored: the park keeps a random seed and the
// token's hash, and every delivery of the card derives the token again from
// the seed with the server's session secret, so a card shown twice shows
// the same token.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kuv::agent {

inline constexpr std::string_view kTokenPrefix = "kuv_cf_";

// 32 random bytes as unpadded URL-safe Base64 (43 characters). A failure
// of the random source gives "agent: read random: %w".
base::Result<std::string> NewTokenSeed();

// "kuv_cf_" + unpadded URL-safe Base64 of HMAC-SHA-256 keyed with the
// secret over the seed's text: 50 characters.
std::string TokenFromSeed(std::string_view secret, std::string_view seed);

// Lower-case hexadecimal SHA-256 of the token's text.
std::string HashToken(std::string_view token);

// Lower-case hexadecimal SHA-256 of the tool name, a zero byte and the
// canonical form of the arguments (members sorted, no blanks, numbers as
// doubles in their shortest form), so arguments that differ only in member
// order, white space or the form of a number are one action. Arguments
// that are not JSON are hashed as they are.
std::string ActionHash(std::string_view tool_name, std::string_view args);

// How long a card stays answerable: the turn's setting when it lies within
// 60 seconds and 7 days, else 24 hours.
std::chrono::nanoseconds ApprovalWindow(std::chrono::nanoseconds ttl);

}  // namespace kuv::agent
