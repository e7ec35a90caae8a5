// Name comparison for SQL names: databases compare table, column and
// routine names without regard to case, for every letter and not only the
// ASCII ones, so a hidden field must not slip through as ÉMAIL when the
// policy names émail.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuv::sqlguard {

// Names are short: one of at most 16 bytes is read as two words, which
// overlap when it is shorter than 16 (a name under 8 bytes as two 4-byte
// halves, or, under 4, as its first, middle and last byte). Every byte is in
// one of the two, so two names of the same length are equal exactly when
// their words are.
namespace words {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = kOnes * 0x80;

struct Pair {
  uint64_t a = 0;
  uint64_t b = 0;
};

inline uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline uint32_t Load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The words of the `n` bytes at `p`, n at most 16.
inline Pair Short(const char* p, size_t n) {
  if (n >= 8) return {Load8(p), Load8(p + n - 8)};
  if (n >= 4) return {Load4(p), Load4(p + n - 4)};
  if (n == 0) return {};
  auto byte = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
  return {byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16, 0};
}

// The word with its ASCII capital letters lowered; exact when every byte of
// it is ASCII (a byte from 0x80 up may carry into the next one).
inline uint64_t Lowered(uint64_t w) {
  uint64_t upper = (w + kOnes * (0x80 - 'A')) & ~(w + kOnes * (0x80 - 'Z' - 1)) & kHigh;
  return w | (upper >> 2);
}

}  // namespace words

// Simple per-code-point lower-casing; invalid UTF-8 bytes are kept as they
// are so that two different names never fold to the same text.
std::string Lower(std::string_view s);
// Whether every byte of `s` is ASCII: Lower then keeps its length. Most
// names are short and told in place.
bool IsLongAscii(std::string_view s);
inline bool IsAscii(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n > 16) return IsLongAscii(s);
  if (n >= 8) return ((words::Load8(p) | words::Load8(p + n - 8)) & words::kHigh) == 0;
  if (n >= 4) return ((words::Load4(p) | words::Load4(p + n - 4)) & 0x80808080u) == 0;
  return n == 0 || ((p[0] | p[n / 2] | p[n - 1]) & 0x80) == 0;
}

// EqualFold of names that are not both ASCII and short.
bool EqualFoldSlow(std::string_view a, std::string_view b);
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && a.size() <= 16) {
    words::Pair x = words::Short(a.data(), a.size());
    words::Pair y = words::Short(b.data(), b.size());
    if (((x.a | x.b | y.a | y.b) & words::kHigh) == 0) {
      // Names that differ in more than the case bit of some byte differ;
      // only those that do not, and are not the same bytes, need lowering.
      constexpr uint64_t kCase = words::kOnes * 0x20;
      const uint64_t differ = (x.a ^ y.a) | (x.b ^ y.b);
      if (differ == 0) return true;
      if (differ & ~kCase) return false;
      return words::Lowered(x.a) == words::Lowered(y.a) && words::Lowered(x.b) == words::Lowered(y.b);
    }
  }
  return EqualFoldSlow(a, b);
}

// Whether base::TrimSpace keeps the text as it is; told at once from the
// ends when they are visible ASCII characters.
bool TrimmedSlow(std::string_view s);
inline bool Trimmed(std::string_view s) {
  auto visible = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > ' ' && u < 0x7F;
  };
  if (s.empty() || (visible(s.front()) && visible(s.back()))) return true;
  return TrimmedSlow(s);
}

namespace words {

// The hash of a name of at most 16 bytes by its lowered words.
inline uint64_t ShortHash(uint64_t a, uint64_t b, size_t n) {
  uint64_t h = (a * 0x9e3779b97f4a7c15ull + b) ^ n;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 32);
}

}  // namespace words

// A hash of the name with its ASCII capital letters lowered: an ASCII name
// as written and its Lower hash alike. `ascii` tells whether every byte of
// the name is ASCII.
inline uint64_t FoldedHash(std::string_view name, bool& ascii) {
  const char* p = name.data();
  size_t n = name.size();
  if (n <= 16) {
    words::Pair w = words::Short(p, n);
    ascii = ((w.a | w.b) & words::kHigh) == 0;
    return words::ShortHash(words::Lowered(w.a), words::Lowered(w.b), n);
  }
  uint64_t any = 0;
  uint64_t h = n * 0x9e3779b97f4a7c15ull;
  auto mix = [&](uint64_t w) {
    any |= w;
    h = (h ^ words::Lowered(w)) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  };
  for (; n > 16; p += 8, n -= 8) mix(words::Load8(p));
  words::Pair w = words::Short(p, n);
  mix(w.a);
  mix(w.b);
  ascii = (any & words::kHigh) == 0;
  return h;
}

// Whether Lower(ascii) is `key`: `ascii` an ASCII name.
inline bool LowersTo(std::string_view ascii, std::string_view key) {
  if (ascii.size() != key.size()) return false;
  const char* p = ascii.data();
  const char* q = key.data();
  size_t n = ascii.size();
  for (; n > 16; p += 8, q += 8, n -= 8) {
    if (words::Lowered(words::Load8(p)) != words::Load8(q)) return false;
  }
  words::Pair x = words::Short(p, n);
  words::Pair y = words::Short(q, n);
  return words::Lowered(x.a) == y.a && words::Lowered(x.b) == y.b;
}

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

// Lower-cased names and their values, found by a name as written as Lower
// would find it: a hash table of open addressing over a power of two of
// slots, at most half of them taken. A short ASCII name (nearly every one)
// is found by its lowered words alone, against those its slot keeps.
template <typename V>
class FoldedIndex {
 public:
  // Adds `key`, a lower-cased name; a key already there keeps its value.
  void Add(std::string key, V value) {
    if (FindLowered(key) != nullptr) return;
    entries_.emplace_back(std::move(key), std::move(value));
    if (2 * entries_.size() > slots_.size()) {
      slots_.assign(slots_.empty() ? 8 : 2 * slots_.size(), Slot{});
      for (size_t i = 0; i < entries_.size(); ++i) Place(i);
    } else {
      Place(entries_.size() - 1);
    }
  }

  const V* Find(std::string_view name) const {
    const size_t n = name.size();
    if (n <= 16 && !slots_.empty()) {
      words::Pair w = words::Short(name.data(), n);
      if (((w.a | w.b) & words::kHigh) == 0) {
        const uint64_t a = words::Lowered(w.a);
        const uint64_t b = words::Lowered(w.b);
        const uint64_t h = words::ShortHash(a, b, n);
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
          const Slot& slot = slots_[i];
          if (slot.entry == 0) return nullptr;
          if (slot.hash == h && slot.a == a && slot.b == b && slot.size == n) return &entries_[slot.entry - 1].second;
        }
      }
    }
    return FindOther(name);
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    // The key's words when it is at most 16 bytes long (else none).
    uint64_t a = 0;
    uint64_t b = 0;
    uint32_t size = 0;
    uint32_t entry = 0;  // one past the entry's place; 0 for a free slot
  };

  // A name longer than 16 bytes or not all ASCII.
  [[gnu::noinline]] const V* FindOther(std::string_view name) const {
    if (entries_.empty()) return nullptr;
    bool ascii = false;
    const uint64_t h = FoldedHash(name, ascii);
    if (!ascii) return FindLowered(Lower(name));
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == 0) return nullptr;
      const auto& [key, value] = entries_[slot.entry - 1];
      if (slot.hash == h && LowersTo(name, key)) return &value;
    }
  }

  // The value of a lower-cased key (which may hold bytes from 0x80 up).
  const V* FindLowered(std::string_view key) const {
    if (entries_.empty()) return nullptr;
    bool ascii = false;
    const uint64_t h = FoldedHash(key, ascii);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == 0) return nullptr;
      const auto& [k, value] = entries_[slot.entry - 1];
      if (slot.hash == h && k == key) return &value;
    }
  }

  void Place(size_t entry) {
    const std::string& key = entries_[entry].first;
    bool ascii = false;
    Slot slot{.hash = FoldedHash(key, ascii), .entry = static_cast<uint32_t>(entry + 1)};
    // A longer key's size stands as 17, which no short name has.
    slot.size = static_cast<uint32_t>(key.size() <= 16 ? key.size() : 17);
    if (key.size() <= 16) {
      words::Pair w = words::Short(key.data(), key.size());
      slot.a = w.a;
      slot.b = w.b;
    }
    const size_t mask = slots_.size() - 1;
    size_t i = slot.hash & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  std::vector<std::pair<std::string, V>> entries_;
  std::vector<Slot> slots_;
};

}  // namespace kuv::sqlguard
