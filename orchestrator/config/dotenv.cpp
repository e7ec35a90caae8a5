#include "config/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/text.h"

namespace kuv::config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}
bool IsRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// "$NAME" and "${NAME}" become the value of NAME defined earlier in the file;
// "\$NAME" stays as written without the backslash; "$(" loses its "$".
std::string Expand(std::string_view v, const std::map<std::string, std::string>& defined) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    bool escaped = v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$';
    size_t dollar = escaped ? i + 1 : i;
    if (v[dollar] != '$') {
      out += v[i++];
      continue;
    }
    size_t j = dollar + 1;
    if (j < v.size() && v[j] == '(') {
      // "$(" and "\$(" alike: the first character goes, the rest stays.
      out += v.substr(i + 1, j + 1 - (i + 1));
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
    if (escaped) {
      out += whole.substr(1);
    } else if (!name.empty()) {
      auto it = defined.find(std::string(name));
      if (it != defined.end()) out += it->second;
    } else {
      out += whole;
    }
    i = j;
  }
  return out;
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

base::Result<EnvPairs> ParseDotenv(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i];
  }
  std::string_view s = text;
  EnvPairs pairs;
  std::map<std::string, std::string> defined;
  size_t i = 0;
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
    if (s.substr(i).starts_with("export ")) {
      i += 7;
      while (i < s.size() && IsBlank(s[i])) ++i;
    }
    size_t name_start = i;
    while (i < s.size() && IsNameChar(s[i])) ++i;
    std::string name(s.substr(name_start, i - name_start));
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size() || (s[i] != '=' && s[i] != ':') || name.empty()) {
      std::string_view at = i < s.size() ? s.substr(i, 1) : std::string_view();
      return base::Fail(base::Error("unexpected character " + base::Quote(at) + " in variable name near " +
                                    base::Quote(s.substr(name_start))));
    }
    ++i;
    while (i < s.size() && IsBlank(s[i])) ++i;
    std::string value;
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
      size_t close = FindClosingQuote(s, i);
      if (close == std::string_view::npos) {
        return base::Fail(base::Error("unterminated quoted value " + std::string(s.substr(i))));
      }
      std::string_view inner = s.substr(i + 1, close - i - 1);
      value = s[i] == '"' ? Expand(UnescapeDouble(inner), defined) : std::string(inner);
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
      value = Expand(raw, defined);
    }
    defined[name] = value;
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

void ApplyDotenv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return;
  auto pairs = ParseDotenv(buf.str());
  if (!pairs) return;
  for (const auto& [name, value] : *pairs) {
    if (std::getenv(name.c_str()) == nullptr) setenv(name.c_str(), value.c_str(), 0);
  }
}

}  // namespace kuv::config
