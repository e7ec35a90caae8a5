// `.env` files: variables put into the process environment without
// overriding what it already holds. A line that cannot be read is left
// out, and said to be, while the others apply; a file that could exhaust
// the process (a device, a pipe, a huge file, references that double in
// length) is refused.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kuv::config {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// A `.env` larger than this is refused rather than read.
inline constexpr size_t kMaxDotenvBytes = size_t{8} << 20;
// References may make values longer than the file, but all values of one
// file together stay under this.
inline constexpr size_t kMaxDotenvExpanded = size_t{16} << 20;

// The error of a `.env` whose values expand past `kMaxDotenvExpanded`: no
// syntax error, so the file is refused rather than a line left out.
extern const base::Error ErrDotenvExpansion;

// A line left out: its number (from 1) and why, without what it holds.
struct DotenvSkip {
  size_t Line = 0;
  std::string Why;
  bool operator==(const DotenvSkip&) const = default;
};

struct Dotenv {
  // Each variable once, in the order of its first definition and with the
  // value of its last (which later references see too).
  EnvPairs Pairs;
  std::vector<DotenvSkip> Skipped;
};

// The variables of a `.env` text and the lines it could not read, or
// ErrDotenvExpansion.
base::Result<Dotenv> ParseDotenv(std::string_view text, size_t max_expanded = kMaxDotenvExpanded);

// Reads `path` and sets each variable the environment does not hold yet,
// in time linear in the file and the environment; returns the lines left
// out. A missing or unreadable file changes nothing; one that is no
// regular file, is larger than kMaxDotenvBytes or expands past
// kMaxDotenvExpanded is an error (and changes nothing).
base::Result<std::vector<DotenvSkip>> ApplyDotenv(const std::string& path);

}  // namespace kuv::config
