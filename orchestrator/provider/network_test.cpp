// How failures of the connection itself are classed, through the real
// HTTP layer: closed ports, untrusted certificates, silent servers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "provider/anthropic.h"
#include "provider/explain.h"
#include "provider/openai_compat.h"
#include "provider/openai_responses.h"
#include "provider/testkit_test.h"
#include "testing/sockets.h"
#include "vendor_fixture.h"

namespace kuv::provider {
namespace {

using testkit::Ask;
using testkit::Drain;

// The error is wrapped with the operation and the request, and Explain must still find the
// connection failure beneath that text.
TEST(VendorNetwork, ClosedPortIsUnreachable) {
  const kuv::testing::ClosedPort closed;
  auto client = NewAnthropic("k", fmt::format("http://127.0.0.1:{}", closed.Port()));
  auto out = client->Generate(base::Context::Background(), Ask("claude-text", "hi"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Message().starts_with("anthropic generate: POST ")) << out.error().Message();
  EXPECT_EQ(Explain(out.error()), "unreachable");
}

TEST(VendorNetwork, SelfSignedCertificateIsRefusedUnlessTrusted) {
  vendorfixture::Server tls(vendorfixture::Server::Options{.TLS = true});
  auto untrusted = NewOpenAICompatible("k", tls.BaseURL() + "/v1", nullptr, *DialectFor("openai-compatible"));
  // Stream itself succeeds here: the request is sent by the stream's own work, so the refusal
  // arrives as an error while draining.
  auto d = Drain(std::move(*(*untrusted)->Stream(base::Context::Background(), Ask("gpt-text", "hi"))));
  ASSERT_TRUE(d.err);
  EXPECT_EQ(Explain(*d.err), "certificate") << d.err->Message();
  // The certificate is checked in the TLS handshake, before any HTTP is sent, so the key never
  // reached the server.
  EXPECT_TRUE(tls.Requests().empty());

  // The same server is now reached by a client that trusts its certificate, which shows that trust
  // was what was missing above.
  auto http = provider::outbound::NewClient(provider::outbound::Options{.TrustedCAPEM = tls.CertPEM()});
  auto trusted = NewAnthropic("k", tls.BaseURL(), http);
  auto ok = Drain(std::move(*trusted->Stream(base::Context::Background(), Ask("claude-text", "hi"))));
  ASSERT_FALSE(ok.err) << ok.err->Message();
  EXPECT_EQ(ok.text, "Hello, w\u00f6rld \u2014 fine \u2713");
}

TEST(VendorNetwork, SilentServerTimesOut) {
  vendorfixture::Server server;
  // The caller's deadline, on a stream and on a complete call.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto responses = NewOpenAIResponses("k", server.BaseURL() + "/v1", nullptr, *DialectFor("openai"));
  // Drain reads under its own background context. With the expiring one, the reader could stop at
  // the deadline itself, and the stream's reported error would not be what is tested.
  auto d = Drain(std::move(*(*responses)->Stream(ctx, Ask("resp-silent", "hi"))), base::Context::Background());
  ASSERT_TRUE(d.err) << "a deadline is reported, unlike a cancellation";
  EXPECT_TRUE(base::Is(*d.err, base::ErrDeadlineExceeded)) << d.err->Message();
  EXPECT_EQ(Explain(*d.err), "unreachable");

  // The first deadline has passed by now, so the second call needs a fresh one.
  auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto gen = NewAnthropic("k", server.BaseURL())->Generate(ctx2, Ask("claude-silent", "hi"));
  ASSERT_FALSE(gen);
  EXPECT_EQ(Explain(gen.error()), "unreachable");

  // The HTTP layer's own limit on a connection where nothing arrives.
  auto impatient =
      provider::outbound::NewClient(provider::outbound::Options{.IdleTimeout = std::chrono::milliseconds(200)});
  // This context has no deadline, so only the client's idle limit of 200 ms can end the call.
  auto idle =
      NewAnthropic("k", server.BaseURL(), impatient)->Generate(base::Context::Background(), Ask("claude-silent", "hi"));
  ASSERT_FALSE(idle);
  EXPECT_EQ(Explain(idle.error()), "unreachable");
  // The class "unreachable" is shared with the cases above; the text proves that the idle limit
  // was the cause.
  EXPECT_NE(idle.error().Message().find("nothing arrived for 200ms"), std::string::npos) << idle.error().Message();
  // Cancelled only now, so that a cancellation cannot be mistaken for the deadlines tested above.
  cancel();
  cancel2();
}

// Uses the HTTP client directly, without a provider, to test the body reader's own handling of its
// context.
TEST(VendorNetwork, NothingIsReadAfterCancellation) {
  vendorfixture::Server server;
  auto background = base::Context::Background();
  auto [ctx, cancel] = base::WithCancel(background);
  provider::outbound::Request req{
      "POST",
      server.BaseURL() + "/v1/messages",
      {{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
      R"({"model":"claude-long","max_tokens":100,"stream":true,"messages":[{"role":"user","content":"hi"}]})"};
  auto resp = provider::outbound::DefaultClient()->Do(ctx, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  char c;
  // One byte read proves that the answer has started and that the body works before the
  // cancellation.
  ASSERT_EQ(resp->Body->Read(ctx, &c, 1).value_or(0), 1u);
  // The rest of the answer is at hand, but the caller has gone.
  cancel();
  // The reader must look at the context before it hands out bytes that have already arrived.
  auto after = resp->Body->Read(ctx, &c, 1);
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), base::ErrCanceled)) << after.error().Message();
}

}  // namespace
}  // namespace kuv::provider
