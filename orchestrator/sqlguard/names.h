// Name comparison for SQL names: databases compare table, column and
// routine names without regard to case, for every letter and not only the
// ASCII ones, so a hidden field must not slip through as ÉMAIL when the
// policy names émail.
#pragma once

#include <string>
#include <string_view>

namespace kuv::sqlguard {

// Simple per-code-point lower-casing; invalid UTF-8 bytes are kept as they
// are so that two different names never fold to the same text.
std::string Lower(std::string_view s);
// Whether every byte of `s` is ASCII: Lower then keeps its length. Most
// names are short and told in place.
bool IsLongAscii(std::string_view s);
inline bool IsAscii(std::string_view s) {
  if (s.size() > 16) return IsLongAscii(s);
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

bool EqualFold(std::string_view a, std::string_view b);

// Whether base::TrimSpace keeps the text as it is; told at once from the
// ends when they are visible ASCII characters.
bool Trimmed(std::string_view s);

// An ASCII name as written, looked up among lower-cased keys as its Lower
// would be, without making that copy.
struct AsciiFolded {
  std::string_view name;
};

// Orders lower-cased keys as std::less does, and places an AsciiFolded name
// among them where its Lower would go.
struct FoldedLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
  bool operator()(AsciiFolded a, std::string_view b) const { return CompareFolded(a.name, b) < 0; }
  bool operator()(std::string_view a, AsciiFolded b) const { return CompareFolded(b.name, a) > 0; }
  // Lower(ascii) compared with `key`, as std::string_view::compare would.
  static int CompareFolded(std::string_view ascii, std::string_view key) {
    size_t n = ascii.size() < key.size() ? ascii.size() : key.size();
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(ascii[i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
      unsigned char k = static_cast<unsigned char>(key[i]);
      if (c != k) return c < k ? -1 : 1;
    }
    return ascii.size() < key.size() ? -1 : ascii.size() > key.size() ? 1 : 0;
  }
};

// The entry of a name as written in a map or set of lower-cased keys
// ordered by FoldedLess; end() when there is none.
template <typename Folded>
auto FindFolded(const Folded& keyed, std::string_view name) {
  return IsAscii(name) ? keyed.find(AsciiFolded{name}) : keyed.find(Lower(name));
}

}  // namespace kuv::sqlguard
