/*
 * Checks SessionManager with a fake clock, so that expiry can be tested to the millisecond. The
 * first test follows one value from issue to expiry; the second alters good values in several ways
 * and wants the same error for each.
 */
#include "auth/session.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace kuv::auth {
namespace {

using namespace std::chrono_literals;

const base::Time kStart = base::Time(std::chrono::seconds(1767268800));

TEST(SessionManager, IssuedValueVerifiesUntilItsExpirySecond) {
  // The 400 ms are dropped when the expiry is set: 1767268800 + 600 gives 1767269400, as if issued
  // on the full second.
  base::FakeClock clock(kStart + 400ms);
  SessionManager sessions(std::string(32, 'k'), clock);
  auto value = sessions.Issue(5, 9, 600s);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(base::Base64URLDecode(value->substr(0, value->find('.'))).value(), R"({"uid":5,"ws":9,"exp":1767269400})");
  // The 32 bytes of an HMAC-SHA-256 are 256 bits; at 6 bits a character that takes 43 without
  // padding.
  EXPECT_EQ(value->size() - value->find('.') - 1, 43u);

  auto s = sessions.Verify(*value);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->UserID, 5);
  EXPECT_EQ(s->WorkspaceID, 9);
  EXPECT_EQ(s->ExpiresAt, 1767269400);

  // Still inside second 599, so accepted; one millisecond later the expiry second begins.
  clock.Set(kStart + 599s + 999ms);
  EXPECT_TRUE(sessions.Verify(*value).has_value());
  clock.Set(kStart + 600s);
  EXPECT_FALSE(sessions.Verify(*value).has_value());
}

TEST(SessionManager, RefusesAnythingNotSignedHereAsIs) {
  base::FakeClock clock(kStart);
  SessionManager sessions(std::string(32, 'k'), clock);
  SessionManager other(std::string(32, 'o'), clock);
  const std::string good = sessions.Issue(5, 9, 600s).value();
  const size_t dot = good.find('.');
  const std::string payload = good.substr(0, dot), signature = good.substr(dot + 1);
  const std::string forged_payload = base::Base64URLEncode(R"({"uid":1,"ws":9,"exp":1767269400})");

  // The second dot replaces the character at index 20, so that signature keeps its 43 characters
  // and is not refused for its length.
  struct Case {
    std::string name;
    std::string value;
  } cases[] = {
      {"payload changed", forged_payload + "." + signature},
      {"signature cut short", payload + "." + signature.substr(0, 42)},
      {"signature lengthened", good + "A"},
      {"second dot inside the signature", payload + "." + signature.substr(0, 20) + "." + signature.substr(21)},
      {"no dot", payload + signature},
      {"empty", ""},
      {"signed under another secret", other.Issue(5, 9, 600s).value()},
  };
  for (const auto& c : cases) {
    auto v = sessions.Verify(c.value);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_TRUE(base::Is(v.error(), ErrInvalidSession)) << c.name;
    EXPECT_EQ(v.error().Message(), "invalid session") << c.name;
  }
  // The signature is right here, so the refusal comes from the expiry alone.
  EXPECT_FALSE(sessions.Verify(sessions.Issue(5, 9, -1s).value()).has_value()) << "already expired";
}

}  // namespace
}  // namespace kuv::auth
