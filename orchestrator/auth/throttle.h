// Slows down the guessing of passwords: after a few failed sign-ins for one
// account, or from one address, the next attempt is checked only after a
// wait that doubles with each further failure (up to a ceiling). An attempt
// that comes before its wait is over is refused without looking at the
// password, so a guesser learns nothing from it, and it does not count as
// a failure. Other accounts and other addresses are not slowed.
//
// An attempt counts as a failure from the moment it is let through until
// it is known to have succeeded: a burst of requests sent together at the
// end of a wait gets one guess, not one each.
//
// The state lives in memory, per process; a failure is forgotten a while
// after the last one.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace kuv::auth {

class SignInThrottle {
 public:
  struct Rules {
    int Free = 5;  // failures before any wait
    std::chrono::seconds First{1};
    std::chrono::seconds Longest{300};
  };
  struct Options {
    Rules Account{};
    // An address may be shared by the people of one office.
    Rules Address{20, std::chrono::seconds{1}, std::chrono::seconds{300}};
    // A key whose last failure lies this far back starts afresh.
    std::chrono::seconds Forget{15 * 60};
    // Keys kept at most; beyond it the longest-quiet ones go.
    size_t MaxKeys = 100000;
  };

  explicit SignInThrottle(const base::Clock& clock) : SignInThrottle(clock, Options{}) {}
  SignInThrottle(const base::Clock& clock, Options opts) : clock_(clock), opts_(opts) {}

  // Whether an attempt for the account (an e-mail address, any letter
  // case) from the address (the peer's IP) may be checked now; when it
  // may, it is counted as a failure.
  bool Attempt(std::string_view account, std::string_view address);
  // The moment from which an attempt may be checked; nothing when it may now.
  std::optional<base::Time> NotBefore(std::string_view account, std::string_view address);
  // The attempt was right: the account's failures end, and the address's
  // count loses this attempt but keeps the others, so that signing in to
  // one's own account does not reset the guessing of others.
  void Succeeded(std::string_view account, std::string_view address);

  // The key an address is counted under: an IPv4 address whole, an IPv6
  // address by its /64 network (what one subscriber is given).
  static std::string AddressKey(std::string_view address);

 private:
  struct Failures {
    int Count = 0;
    base::Time Last;
  };
  using Table = std::map<std::string, Failures, std::less<>>;

  std::optional<base::Time> NotBeforeBoth(std::string_view account, std::string_view address, base::Time now) const;
  std::optional<base::Time> NotBeforeLocked(const Table& table, std::string_view key, const Rules& rules,
                                            base::Time now) const;
  void Count(Table& table, std::string key, base::Time now);

  const base::Clock& clock_;
  const Options opts_;
  std::mutex mu_;
  Table accounts_, addresses_;
};

}  // namespace kuv::auth
