// A map bounded by the total size of its values, for what a process keeps
// in memory to save work later: putting a value drops the least recently
// used others until it fits, and a value larger than the bound is not kept.
// Not safe for concurrent use: its owner locks around it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kuv::base {

template <typename K, typename V>
class SizedMap {
 public:
  struct Slot {
    V Value;
    size_t Bytes = 0;
  };

  explicit SizedMap(size_t max_bytes) : max_bytes_(max_bytes) {}

  // The key's value, marked as used; null when there is none.
  Slot* Find(const K& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.Used = ++uses_;
    return &it->second.Kept;
  }

  // The key's value, no longer kept.
  std::optional<V> Take(const K& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second.Kept.Value));
    Drop(it);
    return value;
  }

  // Keeps `value`, of `bytes`, in place of the key's value. What it lets go
  // of comes back (the value it replaced, those dropped to make room, or
  // `value` itself when larger than the bound), to be freed once the
  // owner's lock is released.
  std::vector<V> Put(const K& key, V value, size_t bytes) {
    std::vector<V> dropped;
    if (auto it = entries_.find(key); it != entries_.end()) {
      dropped.push_back(std::move(it->second.Kept.Value));
      Drop(it);
    }
    if (bytes > max_bytes_) {
      dropped.push_back(std::move(value));
      return dropped;
    }
    while (bytes_ + bytes > max_bytes_ && !entries_.empty()) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.Used < b.second.Used; });
      dropped.push_back(std::move(oldest->second.Kept.Value));
      Drop(oldest);
    }
    entries_.emplace(key, Entry{Slot{std::move(value), bytes}, ++uses_});
    bytes_ += bytes;
    return dropped;
  }

  void Erase(const K& key) {
    if (auto it = entries_.find(key); it != entries_.end()) Drop(it);
  }

  size_t Bytes() const { return bytes_; }  // of all the values kept
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    Slot Kept;
    uint64_t Used = 0;
  };
  void Drop(typename std::unordered_map<K, Entry>::iterator it) {
    bytes_ -= it->second.Kept.Bytes;
    entries_.erase(it);
  }

  std::unordered_map<K, Entry> entries_;
  const size_t max_bytes_;
  size_t bytes_ = 0;
  uint64_t uses_ = 0;
};

}  // namespace kuv::base
