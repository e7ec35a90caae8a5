/*
 * Checks the exact content and kind of each answer, then how Require passes on what an authorizer
 * says. FixedAuthorizer gives one prepared answer and records what it was asked, so the test sees
 * both directions.
 */
#include "tool/result.h"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

namespace kuv::tool {
namespace {

TEST(Envelope, FailuresByKind) {
  struct Case {
    base::Result<Result> got;
    std::string content;
    std::string kind;
  };
  const Case cases[] = {
      {Failed("the host could not be resolved"), R"({"error":"the host could not be resolved","success":false})",
       "failed"},
      {Transient("try later"), R"({"error":"try later","retry":true,"success":false})", "transient"},
      {BadArguments("`url` is required"), R"({"error":"`url` is required","success":false})", "bad_arguments"},
      {Blocked("<script> & co"), R"({"error":"\u003cscript\u003e \u0026 co","success":false})", "blocked"},
      {Denied(), R"({"error":"you do not have permission to do this","success":false})", "denied"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.has_value());
    EXPECT_EQ(c.got->Content, c.content);
    EXPECT_EQ(c.got->Err, c.kind);
    EXPECT_TRUE(c.got->Failed());
    // A failure by itself must not ask for the tool loop to stop or the final pass to be skipped.
    EXPECT_FALSE(c.got->StopToolLoop);
    EXPECT_FALSE(c.got->SkipFinalPass);
  }
}

TEST(Envelope, SuccessIsTheValueItself) {
  // "zeta" is given first, but std::map orders its keys, so "alpha" leads in the content.
  auto map = Success(std::map<std::string, int>{{"zeta", 1}, {"alpha", 2}});
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->Content, R"({"alpha":2,"zeta":1})");
  EXPECT_FALSE(map->Failed());

  EXPECT_EQ(Success(Json("plain <text>"))->Content, R"("plain \u003ctext\u003e")");
  EXPECT_EQ(Success(Json(42))->Content, "42");
  EXPECT_EQ(Success(Json::array({1, "two"}))->Content, R"([1,"two"])");

  // NaN has no JSON form, so this comes back as an error and not as a result the model could read.
  auto bad = Success(Json{{"x", std::nan("")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "encode tool result: json: unsupported value: NaN");
}

class FixedAuthorizer : public Authorizer {
 public:
  explicit FixedAuthorizer(base::Result<bool> answer) : answer_(std::move(answer)) {}
  base::Result<bool> Authorize(const base::Context&, int64_t user, int64_t workspace, std::string_view key) override {
    asked_user = user;
    asked_workspace = workspace;
    asked_key = std::string(key);
    return answer_;
  }
  // These start at zero, so the 7 and 3 expected below can only have come through the call.
  int64_t asked_user = 0;
  int64_t asked_workspace = 0;
  std::string asked_key;

 private:
  base::Result<bool> answer_;
};

TEST(Require, SeparatesRefusalFromFailure) {
  auto ctx = base::Context::Background();
  FixedAuthorizer yes(true);
  // The user and workspace numbers differ, so passing them on in the wrong order would be noticed.
  EXPECT_TRUE(Require(ctx, yes, 7, 3, "models:edit").has_value());
  EXPECT_EQ(yes.asked_user, 7);
  EXPECT_EQ(yes.asked_workspace, 3);
  EXPECT_EQ(yes.asked_key, "models:edit");

  FixedAuthorizer no(false);
  auto refused = Require(ctx, no, 7, 3, "models:edit");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrPermissionDenied));
  EXPECT_EQ(refused.error().Message(), "permission denied");

  // Stands for an authorizer that could not tell. Its own error must come through and must not
  // match ErrPermissionDenied, or a caller would take an outage for a refusal.
  base::Error down("store unreachable");
  FixedAuthorizer broken{base::Result<bool>(base::Fail(down))};
  auto failed = Require(ctx, broken, 7, 3, "models:edit");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), down));
  EXPECT_FALSE(base::Is(failed.error(), ErrPermissionDenied));
}

}  // namespace
}  // namespace kuv::tool
