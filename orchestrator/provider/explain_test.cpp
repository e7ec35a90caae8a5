/*
 * Checks the error classes at two levels: a table drives FromAnswer directly with statuses and
 * texts, and built error chains drive Explain through its payload types. A last test covers the
 * wording of reasoning refusals and the memory of models that refused. Many cases fit more than
 * one class on purpose, so they pin the order of the tests in explain.cpp as well as the phrases.
 * Reordering those tests can fail a case here even when no phrase has changed.
 */
#include "provider/explain.h"
#include "provider/provider.h"

#include <gtest/gtest.h>

#include "provider/apierror.h"
#include "provider/outbound/client.h"

namespace kuv::provider {
namespace {

// Each row gives a status, type, code and message with the class wanted. The rows that matter most
// when the order changes are the mixed ones: 429 with a context length message must be "too_long",
// and 429 with "insufficient_quota" must be "limit", not "rate". In the row "you hit your rate
// limit" the words "rate limit" rule out a used-up allowance, and the rate test looks for
// "rate_limit" with an underscore, so without a status the result is "unknown".
TEST(Explain, VendorAnswers) {
  struct Case {
    int status;
    const char* type;
    const char* code;
    const char* message;
    const char* want;
  } cases[] = {
      {401, "", "", "you are welcome", "key"},
      {403, "", "", "", "key"},
      {400, "", "invalid_api_key", "", "key"},
      {400, "invalid_request_error", "", "prompt is too long: 210000 tokens > 200000 maximum", "too_long"},
      {429, "", "", "This model's maximum context length is 128000 tokens", "too_long"},
      {429, "insufficient_quota", "insufficient_quota", "You exceeded your current quota", "limit"},
      {402, "", "", "", "limit"},
      {400, "", "", "You have hit your monthly usage limit", "limit"},
      {400, "", "", "Your credit balance is too low", "limit"},
      {0, "", "", "you hit your rate limit", "unknown"},
      {429, "", "", "slow down", "rate"},
      {0, "requests", "rate_limit_exceeded", "", "rate"},
      {400, "", "content_filter", "", "content"},
      {529, "overloaded_error", "", "Overloaded", "busy"},
      {503, "", "", "", "busy"},
      {0, "overloaded_error", "", "Overloaded", "busy"},
      {404, "", "", "", "model"},
      {400, "", "model_not_found", "", "model"},
      {500, "", "", "", "vendor"},
      {0, "api_error", "", "", "vendor"},
      {422, "", "", "", "refused"},
      {0, "invalid_request_error", "", "", "refused"},
      {0, "", "", "", "unknown"},
      {302, "", "", "", "unknown"},
  };
  // The message streamed on failure names the row, since all rows share this one line.
  for (const auto& c : cases) {
    EXPECT_EQ(FromAnswer(c.status, c.type, c.code, c.message), c.want) << c.status << " " << c.type << " " << c.message;
  }
}

TEST(Explain, LooksThroughTheChain) {
  // An Anthropic error event inside a stream that began with 200.
  base::Error event =
      AnthropicStreamError(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  // The payload sits under a Wrap, so this also shows that Explain finds it below an outer error.
  EXPECT_EQ(Explain(base::Wrap("anthropic stream", event)), "busy");
  // Its message is read from the raw body: 400 with a too-long prompt.
  base::Error long_prompt = base::Error::WithPayload(
      "x",
      AnthropicAPIError{400, "invalid_request_error",
                        R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long"}})"});
  EXPECT_EQ(Explain(base::Wrap("anthropic generate", long_prompt)), "too_long");
  // An OpenAI stream error event whose code is a number: the code is ignored.
  EXPECT_EQ(Explain(OpenAIStreamErrorFrom(R"({"error":{"type":"tokens","code":429,"message":"slow"}})")), "unknown");
  // Same number as code as in the case above; only the type differs, and its "rate_limit" gives
  // the class.
  EXPECT_EQ(Explain(OpenAIStreamErrorFrom(R"({"error":{"type":"rate_limit_error","code":429,"message":"slow"}})")),
            "rate");
  // The quota test comes before the one for status 429, hence "limit".
  EXPECT_EQ(Explain(base::Error::WithPayload("x", OpenAIAPIError{429, "", "insufficient_quota", ""})), "limit");
  // No such path, and no error body of the vendor's: the address is wrong.
  // A vendor's own 404 (a model it does not have) stays a model problem.
  EXPECT_EQ(Explain(base::Error::WithPayload("x", OpenAIAPIError{404, "", "", ""})), "address");
  // 405 is treated like 404 when type, code and message are all empty.
  EXPECT_EQ(Explain(base::Error::WithPayload("x", OpenAIAPIError{405, "", "", ""})), "address");
  // With a code present the answer counts as the vendor's own, so it goes on to FromAnswer.
  EXPECT_EQ(Explain(base::Error::WithPayload("x", OpenAIAPIError{404, "", "model_not_found", "no"})), "model");
  // The body is not JSON, so no "error" member is found in it.
  EXPECT_EQ(Explain(base::Error::WithPayload("x", AnthropicAPIError{404, "", "<html>Not Found</html>"})), "address");
  EXPECT_EQ(Explain(base::Error::WithPayload(
                "x", AnthropicAPIError{404, "not_found_error",
                                       R"({"type":"error","error":{"type":"not_found_error","message":"model"}})"})),
            "model");

  // Wraps a network payload of the given kind in an outer error, as one layer of a chain.
  auto net = [](provider::outbound::NetErrorKind k) {
    return base::Wrap("openai stream", base::Error::WithPayload("net", provider::outbound::NetError{k}));
  };
  EXPECT_EQ(Explain(net(provider::outbound::NetErrorKind::kCertificate)), "certificate");
  EXPECT_EQ(Explain(net(provider::outbound::NetErrorKind::kDial)), "unreachable");
  EXPECT_EQ(Explain(net(provider::outbound::NetErrorKind::kLookup)), "unreachable");
  EXPECT_EQ(Explain(net(provider::outbound::NetErrorKind::kTimeout)), "unreachable");
  // A transfer failure has no class of its own, and with no deadline in the chain it ends as
  // "unknown", unlike the three kinds above.
  EXPECT_EQ(Explain(net(provider::outbound::NetErrorKind::kTransfer)), "unknown");
  EXPECT_EQ(Explain(base::Wrap("x", base::ErrDeadlineExceeded)), "unreachable");
  // A cancelled call is not an expired deadline and gets no class of its own.
  EXPECT_EQ(Explain(base::Wrap("x", base::ErrCanceled)), "unknown");
  EXPECT_EQ(Explain(base::Error("whatever")), "unknown");
  EXPECT_EQ(Explain(base::Wrap("anthropic stream", TokenLimit("max_tokens"))), "token_limit");
}

// The last two rows each hold a phrase from just one of the two lists, which must not be enough.
// Rows with capitals, such as "Unsupported" and "Extra inputs", rely on the text being lower-cased
// before the match.
TEST(Explain, ReasoningRefusals) {
  struct Case {
    const char* text;
    bool refusal;
  } cases[] = {
      {"400: thinking is not supported for this model", true},
      {"Unsupported parameter: 'reasoning.effort' is not supported with this model.", true},
      {"budget_tokens: Extra inputs are not permitted", true},
      {"unknown parameter: reasoning_effort", true},
      {"reasoning failed", false},
      {"parameter not supported", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsReasoningRefusal(base::Error(c.text)), c.refusal) << c.text;

  // The memory lasts as long as the process and has no way to forget. The counter gives each run a
  // new name, so the first EXPECT_FALSE also holds when the test is repeated in one process.
  static int run = 0;
  std::string model = "explain-test-model-" + std::to_string(++run);
  EXPECT_FALSE(RefusesReasoning(model));
  RememberReasoningRefusal(model);
  // Remembering the same model twice must do no harm.
  RememberReasoningRefusal(model);
  EXPECT_TRUE(RefusesReasoning(model));
  // The whole name has to match; a longer name that starts with a remembered one is not affected.
  EXPECT_FALSE(RefusesReasoning(model + "-other"));
}

}  // namespace
}  // namespace kuv::provider
