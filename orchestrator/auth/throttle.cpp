/*
 * Slows down repeated sign-ins by counting attempts in two tables, one by account and one by
 * address, under one lock. Attempt counts a try before its outcome is known, and Succeeded takes
 * it back, so it belongs after an Attempt that returned true. What remains counted is the
 * failures, and they decide the next wait.
 */
#include "auth/throttle.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/text.h"

namespace kuv::auth {

// An IPv6 address is cut to its first 8 bytes, so one /64 network shares a key: "2001:db8:1:2::5"
// gives "v6:20010db800010002". Other text, IPv4-mapped addresses included, is its own key.
std::string SignInThrottle::AddressKey(std::string_view address) {
  std::string text(address);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1 || IN6_IS_ADDR_V4MAPPED(&v6)) return text;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "v6:";
  for (int i = 0; i < 8; ++i) {
    key += kHex[v6.s6_addr[i] >> 4];
    key += kHex[v6.s6_addr[i] & 15];
  }
  return key;
}

std::optional<base::Time> SignInThrottle::NotBeforeLocked(const Table& table, std::string_view key, const Rules& rules,
                                                          base::Time now) const {
  auto it = table.find(key);
  if (it == table.end() || now - it->second.Last >= opts_.Forget) return std::nullopt;
  // With Free at 3, a count of 2 has no wait, 3 gives the first wait and 4 twice that.
  const int over = it->second.Count - rules.Free;
  if (over < 0) return std::nullopt;
  // 1, 2, 4 ... times the first wait; the shift stops well before the
  // ceiling could overflow.
  auto wait = rules.First * (int64_t{1} << std::min(over, 30));
  wait = std::min<std::chrono::seconds>(wait, rules.Longest);
  base::Time from = it->second.Last + wait;
  if (now >= from) return std::nullopt;
  return from;
}

std::optional<base::Time> SignInThrottle::NotBefore(std::string_view account, std::string_view address) {
  const base::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  return NotBeforeBoth(account, address, now);
}

std::optional<base::Time> SignInThrottle::NotBeforeBoth(std::string_view account, std::string_view address,
                                                        base::Time now) const {
  auto by_account = NotBeforeLocked(accounts_, base::AsciiLower(account), opts_.Account, now);
  auto by_address = NotBeforeLocked(addresses_, AddressKey(address), opts_.Address, now);
  if (!by_account) return by_address;
  if (!by_address) return by_account;
  return std::max(*by_account, *by_address);
}

bool SignInThrottle::Attempt(std::string_view account, std::string_view address) {
  const base::Time now = clock_.Now();
  // Held over both the check and the counting, so that two tries at once cannot both pass on the
  // same count.
  std::lock_guard lock(mu_);
  // A refused try is not counted and does not lengthen the wait.
  if (NotBeforeBoth(account, address, now)) return false;
  Count(accounts_, base::AsciiLower(account), now);
  Count(addresses_, AddressKey(address), now);
  return true;
}

void SignInThrottle::Count(Table& table, std::string key, base::Time now) {
  auto it = table.find(key);
  if (it == table.end()) {
    // A new key in a full table first clears out the forgotten entries; if that frees nothing, the
    // entry with the oldest last try makes room.
    if (table.size() >= opts_.MaxKeys) {
      std::erase_if(table, [&](const auto& kv) { return now - kv.second.Last >= opts_.Forget; });
    }
    if (table.size() >= opts_.MaxKeys) {
      auto quietest = std::min_element(table.begin(), table.end(),
                                       [](const auto& a, const auto& b) { return a.second.Last < b.second.Last; });
      table.erase(quietest);
    }
    it = table.emplace(std::move(key), Failures{}).first;
  } else if (now - it->second.Last >= opts_.Forget) {
    it->second.Count = 0;
  }
  ++it->second.Count;
  it->second.Last = now;
}

void SignInThrottle::Succeeded(std::string_view account, std::string_view address) {
  std::lock_guard lock(mu_);
  accounts_.erase(base::AsciiLower(account));
  // The account is cleared outright, but the address gives back just one try, so its failures on
  // other accounts still count.
  if (auto it = addresses_.find(AddressKey(address)); it != addresses_.end() && --it->second.Count <= 0) {
    addresses_.erase(it);
  }
}

}  // namespace kuv::auth
