// The decisions of the sign-in throttle at chosen instants of a fake clock.
#include "auth/throttle.h"

#include <gtest/gtest.h>

namespace kuv::auth {
namespace {

using namespace std::chrono_literals;

class ThrottleTest : public ::testing::Test {
 protected:
  base::FakeClock clock{base::Time{} + 1000h};
};

// Failures for one account from one address: five free, then waits of 1,
// 2, 4 ... s up to the ceiling, each counted from the last failure; an
// attempt inside a wait is refused and does not lengthen it.
TEST_F(ThrottleTest, WaitsDoubleAfterTheFreeFailuresUpToTheCeiling) {
  SignInThrottle t(clock);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.Attempt("ann@example.com", "10.0.0.1")) << i;
  struct Step {
    std::chrono::milliseconds advance;
    bool allowed;
  } steps[] = {
      {0ms, false},    {999ms, false}, {1ms, true},  // 1 s after the 5th
      {1999ms, false}, {1ms, true},                  // 2 s after the 6th
      {3999ms, false}, {1ms, true},                  // 4 s after the 7th
  };
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    EXPECT_EQ(t.Attempt("ann@example.com", "10.0.0.1"), s.allowed) << "after " << s.advance.count() << " ms";
  }
  for (int i = 0; i < 20; ++i) {
    clock.Advance(300s);
    ASSERT_TRUE(t.Attempt("ann@example.com", "10.0.0.1")) << "the wait never exceeds 300 s, failure " << i;
  }
  EXPECT_FALSE(t.Attempt("ann@example.com", "10.0.0.1"));
  EXPECT_EQ(t.NotBefore("ann@example.com", "10.0.0.1"), clock.Now() + 300s);
}

// Who is slowed by whose failures.
TEST_F(ThrottleTest, OnlyTheGuessedAccountAndTheGuessingAddressAreSlowed) {
  SignInThrottle t(clock);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.Attempt("ann@example.com", "10.0.0.1"));
  struct Case {
    std::string name, account, address;
    bool allowed;
  } cases[] = {
      {"the account, any letter case", "ANN@example.com", "10.0.0.1", false},
      {"the account from another address", "ann@example.com", "192.0.2.7", false},
      {"another account from the guessing address", "bob@example.com", "10.0.0.1", true},
      {"another account from another address", "cy@example.com", "192.0.2.8", true},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Attempt(c.account, c.address), c.allowed) << c.name;

  // One address guessing many accounts: twenty free, then it waits for
  // every account, while the accounts themselves stay free elsewhere.
  SignInThrottle spray(clock);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(spray.Attempt("p" + std::to_string(i) + "@example.com", "2001:db8::1"));
  EXPECT_FALSE(spray.Attempt("new@example.com", "2001:db8::1"));
  EXPECT_FALSE(spray.Attempt("new@example.com", "2001:db8::ffff:2")) << "the same /64";
  EXPECT_TRUE(spray.Attempt("new@example.com", "2001:db8:0:1::1")) << "another /64";
  EXPECT_TRUE(spray.Attempt("p1@example.com", "10.0.0.9"));
}

TEST_F(ThrottleTest, SuccessAndQuietEndTheCount) {
  SignInThrottle t(clock);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.Attempt("ann@example.com", "10.0.0.1"));
  ASSERT_TRUE(t.Attempt("ann@example.com", "10.0.0.1"));
  t.Succeeded("ann@example.com", "10.0.0.1");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(t.Attempt("Ann@example.com", "10.0.0.2")) << "the account starts afresh";

  // The right password from the guessing address does not clear the
  // address's other failures.
  SignInThrottle by_address(clock);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(by_address.Attempt("p" + std::to_string(i) + "@example.com", "10.0.0.3"));
  clock.Advance(1s);
  ASSERT_TRUE(by_address.Attempt("mine@example.com", "10.0.0.3"));
  by_address.Succeeded("mine@example.com", "10.0.0.3");
  EXPECT_FALSE(by_address.Attempt("other@example.com", "10.0.0.3"));

  // Fifteen quiet minutes forget every failure.
  for (int i = 0; i < 3; ++i) t.Attempt("ann@example.com", "10.0.0.2");
  ASSERT_FALSE(t.Attempt("ann@example.com", "10.0.0.2"));
  clock.Advance(15min);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(t.Attempt("ann@example.com", "10.0.0.2")) << i;
  EXPECT_FALSE(t.Attempt("ann@example.com", "10.0.0.2"));
}

// Guessing with ever new account names keeps the memory bounded; the
// quietest keys go first, so an account under attack stays counted.
TEST_F(ThrottleTest, KeysStayBounded) {
  SignInThrottle::Options opts;
  opts.MaxKeys = 50;
  opts.Address.Free = 1000000;
  SignInThrottle t(clock, opts);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.Attempt("ann@example.com", "10.0.0.1"));
  for (int i = 0; i < 200; ++i) {
    clock.Advance(1ms);
    ASSERT_TRUE(t.Attempt("n" + std::to_string(i) + "@example.com", "10.0.0.1"));
    if (i % 40 == 0) {
      clock.Advance(300s);
      ASSERT_TRUE(t.Attempt("ann@example.com", "10.0.0.1")) << i;
    }
  }
  EXPECT_FALSE(t.Attempt("ann@example.com", "10.0.0.1")) << "still slowed after 200 other names";
}

}  // namespace
}  // namespace kuv::auth
