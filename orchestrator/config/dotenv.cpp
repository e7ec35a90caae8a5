#include "config/dotenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "base/uniquefd.h"

namespace kuv::config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}
bool IsRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

using Defined = std::unordered_map<std::string, size_t>;  // name -> index in the pairs

// "$NAME" and "${NAME}" become the value of NAME defined earlier in the file;
// "\$NAME" stays as written without the backslash; "$(" loses its "$".
// False once the value would take more than `budget` bytes, which it then
// shrinks by what the value took.
bool Expand(std::string_view v, const Defined& defined, const EnvPairs& pairs, size_t& budget, std::string& out) {
  out.clear();
  auto add = [&](std::string_view piece) {
    if (piece.size() > budget - out.size()) return false;
    out += piece;
    return true;
  };
  for (size_t i = 0; i < v.size();) {
    bool escaped = v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$';
    size_t dollar = escaped ? i + 1 : i;
    if (v[dollar] != '$') {
      const size_t next = std::min(v.find_first_of("$\\", i + 1), v.size());
      if (!add(v.substr(i, next - i))) return false;
      i = next;
      continue;
    }
    size_t j = dollar + 1;
    if (j < v.size() && v[j] == '(') {
      // "$(" and "\$(" alike: the first character goes, the rest stays.
      if (!add(v.substr(i + 1, j + 1 - (i + 1)))) return false;
      i = j + 1;
      continue;
    }
    bool brace = j < v.size() && v[j] == '{';
    if (brace) ++j;
    size_t name_start = j;
    while (j < v.size() && IsRefChar(v[j])) ++j;
    std::string_view name = v.substr(name_start, j - name_start);
    if (brace && j < v.size() && v[j] == '}') ++j;
    std::string_view whole = v.substr(i, j - i);
    bool fits = true;
    if (escaped) {
      fits = add(whole.substr(1));
    } else if (!name.empty()) {
      auto it = defined.find(std::string(name));
      if (it != defined.end()) fits = add(pairs[it->second].second);
    } else {
      fits = add(whole);
    }
    if (!fits) return false;
    i = j;
  }
  budget -= out.size();
  return true;
}

// The text between matching quotes, the index after the closing quote, or
// npos when the quote never closes.
size_t FindClosingQuote(std::string_view s, size_t open) {
  char q = s[open];
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == q && s[i - 1] != '\\') return i;
  }
  return std::string_view::npos;
}

std::string UnescapeDouble(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    char n = v[i + 1];
    if (n == 'n') {
      out += '\n';
      ++i;
    } else if (n == 'r') {
      out += '\r';
      ++i;
    } else if (n == '$') {
      out += '\\';  // kept for Expand, which reads "\$" as a literal reference
    } else {
      out += n;
      ++i;
    }
  }
  return out;
}

}  // namespace

const base::Error ErrDotenvExpansion =
    base::Error::Sentinel(fmt::format("its values expand to more than {} MiB", kMaxDotenvExpanded >> 20));

base::Result<Dotenv> ParseDotenv(std::string_view input, size_t max_expanded) {
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i];
  }
  std::string_view s = text;
  Dotenv out;
  EnvPairs& pairs = out.Pairs;
  Defined defined;
  size_t budget = max_expanded;
  size_t i = 0;
  // The line of `i`, counted as `i` moves on.
  size_t line = 1, counted = 0;
  auto line_of = [&](size_t at) {
    for (; counted < at; ++counted) line += s[counted] == '\n' ? 1 : 0;
    return line;
  };
  auto skip_line = [&] {
    while (i < s.size() && s[i] != '\n') ++i;
  };
  while (i < s.size()) {
    // Blank lines and comment lines.
    while (i < s.size() && (IsBlank(s[i]) || s[i] == '\n')) ++i;
    if (i >= s.size()) break;
    if (s[i] == '#') {
      skip_line();
      continue;
    }
    const size_t line_start = i;
    // A line that cannot be read is left out alone: the lines around it
    // still apply. What the line holds is not repeated, as it may be a
    // secret.
    auto skip = [&](std::string why) {
      out.Skipped.push_back({line_of(line_start), std::move(why)});
      i = line_start;
      skip_line();
    };
    if (s.substr(i).starts_with("export ")) {
      i += 7;
      while (i < s.size() && IsBlank(s[i])) ++i;
    }
    size_t name_start = i;
    while (i < s.size() && IsNameChar(s[i])) ++i;
    std::string name(s.substr(name_start, i - name_start));
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size() || (s[i] != '=' && s[i] != ':') || name.empty()) {
      if (i >= s.size() || s[i] == '\n') {
        skip(name.empty() ? "no variable name" : "no \"=\" after the variable name");
      } else if (name.empty() && (s[i] == '=' || s[i] == ':')) {
        skip("no variable name before the " + base::Quote(s.substr(i, 1)));
      } else {
        skip("unexpected character " + base::Quote(s.substr(i, 1)) + " in the variable name");
      }
      continue;
    }
    ++i;
    while (i < s.size() && IsBlank(s[i])) ++i;
    std::string value;
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
      size_t close = FindClosingQuote(s, i);
      if (close == std::string_view::npos) {
        skip(fmt::format("unterminated quoted value of {}", name));
        continue;
      }
      std::string_view inner = s.substr(i + 1, close - i - 1);
      if (s[i] == '"') {
        if (!Expand(UnescapeDouble(inner), defined, pairs, budget, value)) return base::Fail(ErrDotenvExpansion);
      } else {
        if (inner.size() > budget) return base::Fail(ErrDotenvExpansion);
        budget -= inner.size();
        value = inner;
      }
      i = close + 1;
      skip_line();
    } else {
      size_t start = i;
      skip_line();
      std::string_view raw = s.substr(start, i - start);
      for (size_t k = 1; k < raw.size(); ++k) {
        if (raw[k] == '#' && IsBlank(raw[k - 1])) {
          raw = raw.substr(0, k);
          break;
        }
      }
      while (!raw.empty() && IsBlank(raw.back())) raw.remove_suffix(1);
      if (!Expand(raw, defined, pairs, budget, value)) return base::Fail(ErrDotenvExpansion);
    }
    // A name defined again takes its last value, in the environment and in
    // later references alike.
    auto [at, fresh] = defined.try_emplace(name, pairs.size());
    if (fresh) {
      pairs.emplace_back(std::move(name), std::move(value));
    } else {
      pairs[at->second].second = std::move(value);
    }
  }
  return out;
}

namespace {

// The file's content; nothing when it is missing or cannot be read (which
// is no error); an error when it is no regular file or too large. Opened
// without blocking, so a pipe cannot hold the start-up.
base::Result<std::optional<std::string>> ReadDotenv(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::optional<std::string>();
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return std::optional<std::string>();
  if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("read {}: not a regular file", path));
  auto too_large = [&] { return base::Fail(fmt::format("read {}: larger than {} MiB", path, kMaxDotenvBytes >> 20)); };
  if (static_cast<uint64_t>(st.st_size) > kMaxDotenvBytes) return too_large();
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::optional<std::string>();
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (static_cast<size_t>(n) > kMaxDotenvBytes - data.size()) return too_large();
    data.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

// Adds the variables to the environment in one step. setenv searches and
// copies the whole table for every variable, which makes a large file
// quadratic; here the table is built once and handed over. The tables and
// their entries are never freed: the environment points into them for the
// rest of the process. Runs before any other thread reads the environment.
void AddToEnvironment(const std::vector<const std::pair<std::string, std::string>*>& added) {
  static auto* entries = new std::deque<std::string>;
  static auto* tables = new std::deque<std::vector<char*>>;
  std::vector<char*>& table = tables->emplace_back();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) table.push_back(*e);
  for (const auto* pair : added) {
    table.push_back(entries->emplace_back(pair->first + "=" + pair->second).data());
  }
  table.push_back(nullptr);
  environ = table.data();
}

}  // namespace

base::Result<std::vector<DotenvSkip>> ApplyDotenv(const std::string& path) {
  auto content = ReadDotenv(path);
  if (!content) return base::Fail(content.error());
  if (!*content) return std::vector<DotenvSkip>();
  auto parsed = ParseDotenv(**content);
  if (!parsed) return base::Fail(base::Errorf("read {}: {}", path, parsed.error()));
  const EnvPairs* pairs = &parsed->Pairs;
  std::unordered_set<std::string_view> held;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    held.insert(entry.substr(0, entry.find('=')));
  }
  std::vector<const std::pair<std::string, std::string>*> added;
  for (const auto& pair : *pairs) {
    if (!held.contains(pair.first)) added.push_back(&pair);
  }
  if (!added.empty()) AddToEnvironment(added);
  return std::move(parsed->Skipped);
}

}  // namespace kuv::config
