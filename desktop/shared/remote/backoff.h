// The randomised pause between attempts to reach the relay or the server:
// between half and one and a half times a base that doubles up to 30 s.
#pragma once

#include <chrono>
#include <cstdint>

namespace kuv::desktop::remote {

inline constexpr std::chrono::nanoseconds kFirstBackoff = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kLongestBackoff = std::chrono::seconds(30);

// base × r / 255 + base / 2, for the random byte `r`.
inline std::chrono::nanoseconds BackoffPause(std::chrono::nanoseconds base, uint8_t r) {
  return std::chrono::nanoseconds(base.count() * r / 255 + base.count() / 2);
}

inline std::chrono::nanoseconds NextBackoff(std::chrono::nanoseconds base) {
  return base * 2 > kLongestBackoff ? kLongestBackoff : base * 2;
}

}  // namespace kuv::desktop::remote
