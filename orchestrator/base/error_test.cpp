/*
 * Checks that wrapping builds the text while keeping causes findable by identity and payloads by
 * type. The sentinels stand in for a store's errors, and HttpStatus is a payload known only to
 * this test.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kuv::base {
namespace {

const Error ErrMissing = Error::Sentinel("store: not found");
const Error ErrOther = Error::Sentinel("store: conflict");

struct HttpStatus {
  int code;
};

TEST(Error, IsWalksTwoWrapsAndBothCausesOfAJoin) {
  Error e = Wrap("open database", Wrap("read row", ErrMissing));
  EXPECT_EQ(e.Message(), "open database: read row: store: not found");
  EXPECT_TRUE(Is(e, ErrMissing));
  EXPECT_FALSE(Is(e, ErrOther));

  // Errorf collects both Error arguments as causes, so this is a branch rather than a chain and
  // `Is` must search past the first cause.
  Error both = Errorf("{} then {}", ErrMissing, ErrOther);
  EXPECT_EQ(both.Message(), "store: not found then store: conflict");
  EXPECT_TRUE(Is(both, ErrMissing));
  EXPECT_TRUE(Is(both, ErrOther));
}

TEST(Error, IdentityIsNotText) {
  Error lookalike("store: not found");
  EXPECT_FALSE(Is(lookalike, ErrMissing));
  EXPECT_TRUE(Is(ErrMissing, ErrMissing));
}

TEST(Error, AsFindsPayloadThroughWraps) {
  Error e = Wrap("call vendor", Error::WithPayload("status 429", HttpStatus{429}));
  auto status = As<HttpStatus>(e);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 429);
  // The search visits every cause and finds no int payload, although HttpStatus holds one.
  EXPECT_FALSE(As<int>(e).has_value());
}

TEST(Error, ResultCarriesErrors) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Wrap("parse", ErrMissing));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  auto r = f(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrMissing));
}

}  // namespace
}  // namespace kuv::base
