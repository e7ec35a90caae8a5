// Test helpers of the provider tests: reading a whole stream into one
// summary, one-line requests, and the checks every vendor client's stream
// must pass against the vendor fixture.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "provider/explain.h"
#include "provider/provider.h"
#include "vendor_fixture.h"

namespace kuv::provider::testkit {

struct Drained {
  std::vector<std::string> kinds;  // in order
  std::string text;
  std::string reasoning;
  std::vector<ToolCall> calls;
  std::vector<ThinkingBlock> thinking;
  std::optional<provider::Usage> usage;
  std::optional<base::Error> err;
  bool done = false;
};

inline Drained Drain(EventStream events, const base::Context& ctx = base::Context::Background()) {
  Drained d;
  while (auto ev = events.Recv(ctx)) {
    d.kinds.emplace_back(ev->Kind);
    if (ev->Kind == kContentDelta) d.text += ev->ContentDelta;
    if (ev->Kind == kReasoningDelta) {
      d.reasoning += ev->ReasoningDelta;
      if (ev->Thinking) d.thinking.push_back(*ev->Thinking);
    }
    if (ev->Kind == kToolCall) d.calls.push_back(*ev->ToolCall);
    if (ev->Kind == kUsage) d.usage = *ev->Usage;
    if (ev->Kind == kDone) d.done = true;
    if (ev->Kind == kError) d.err = *ev->Err;
  }
  return d;
}

inline Message Say(std::string_view role, std::string content) {
  Message m;
  m.Role = std::string(role);
  m.Content = std::move(content);
  return m;
}

inline GenerateRequest Ask(std::string model, std::string text) {
  GenerateRequest r;
  r.Model = std::move(model);
  r.Messages = {Say(kRoleUser, std::move(text))};
  return r;
}

// A model name no other test in this process has used, for the scripts of
// the vendor fixture ("claude-no-reasoning@7"); the process remembers some
// things by model name.
inline std::string Fresh(std::string_view model) {
  static std::atomic<int> n{0};
  return std::string(model) + "@" + std::to_string(++n);
}

inline ToolDef WeatherTool() {
  return ToolDef{"get_weather", "The weather of a city",
                 R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})"};
}

using ClientFactory = std::function<std::shared_ptr<Provider>()>;

// A fixture script whose stream fails, and what the caller must see of it.
struct StreamFailure {
  const char* model;
  const char* explain;  // what Explain makes of the error
  const char* text;     // what arrived before the failure
  size_t requests;      // retries of transient answers included
};

// Streams each case's model through a new client and checks that the failure
// ends the stream as an error behind "<vendor> stream: ", with no usage and
// no end marker, after the requests the case expects.
inline void ExpectStreamFailures(vendorfixture::Server& server, const ClientFactory& client, std::string_view vendor,
                                 std::span<const StreamFailure> cases) {
  const std::string prefix = std::string(vendor) + " stream: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    size_t before = server.Requests().size();
    auto events = client()->Stream(base::Context::Background(), Ask(c.model, "hi"));
    ASSERT_TRUE(events) << events.error().Message();
    auto d = Drain(std::move(*events));
    ASSERT_TRUE(d.err);
    EXPECT_TRUE(d.err->Message().starts_with(prefix)) << d.err->Message();
    EXPECT_EQ(Explain(*d.err), c.explain) << d.err->Message();
    EXPECT_EQ(d.text, c.text);
    EXPECT_FALSE(d.usage);
    EXPECT_FALSE(d.done);
    EXPECT_EQ(d.kinds.back(), kError);
    EXPECT_EQ(server.Requests().size() - before, c.requests);
  }
}

// Streams `model`, whose answer the vendor stops at its token limit in the
// middle of a tool call's arguments: the text before arrives, the cut call
// never does, and the stream fails as cut off rather than ending well.
inline void ExpectCutOffByTokenLimit(Provider& client, const std::string& model, std::string_view vendor,
                                     std::string_view text) {
  SCOPED_TRACE(model);
  auto events = client.Stream(base::Context::Background(), Ask(model, "weather?"));
  ASSERT_TRUE(events) << events.error().Message();
  auto d = Drain(std::move(*events));
  EXPECT_EQ(d.text, text);
  EXPECT_TRUE(d.calls.empty()) << d.calls[0].Args;
  ASSERT_TRUE(d.err);
  EXPECT_TRUE(base::Is(*d.err, ErrTokenLimit)) << d.err->Message();
  EXPECT_TRUE(d.err->Message().starts_with(std::string(vendor) + " stream: ")) << d.err->Message();
  EXPECT_FALSE(d.usage);
  EXPECT_FALSE(d.done);
}

// The kinds of events a stream of `model` delivers when its context is
// cancelled as the first text arrives: a cancelled stream ends quietly,
// without what it had taken in but not yet handed over.
inline std::vector<std::string> KindsUntilCancelled(Provider& client, std::string model) {
  auto background = base::Context::Background();
  auto [ctx, cancel] = base::WithCancel(background);
  auto events = client.Stream(ctx, Ask(std::move(model), "hi"));
  if (!events) {
    ADD_FAILURE() << events.error().Message();
    return {};
  }
  std::vector<std::string> kinds;
  while (auto ev = events->Recv(background)) {
    kinds.emplace_back(ev->Kind);
    if (ev->Kind == kContentDelta) cancel();
  }
  return kinds;
}

}  // namespace kuv::provider::testkit
