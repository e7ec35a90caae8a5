// Whole turns through the real vendor clients, against the vendor fixture
// server on loopback: one per wire protocol. The model's first step calls
// the clock, its second answers; the fixture refuses, as the vendor would,
// a second request that does not carry the call, its signed thinking and
// its result the way the protocol wants them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/runner.h"
#include "agent/testkit.h"
#include "provider/gateway.h"
#include "tool/result.h"
#include "vendor_fixture.h"

namespace kuv::agent {
namespace {

using testkit::FrameLog;
using Types = std::vector<std::string>;

constexpr char kNow[] = R"({"now":"2026-03-03T12:00:00Z"})";
constexpr char kThought[] = "Check the clock.";

tool::Schema Clock() {
  tool::Schema s;
  s.Name = "current_time";
  s.FriendlyName = "Current time";
  s.Description = "The current date and time.";
  s.InputSchema = R"({"type":"object","properties":{"zone":{"type":"string"}}})";
  s.Kind = std::string(tool::kBuiltin);
  s.Risk = std::string(tool::kReadOnly);
  s.FriendlyNarration = "Checking the time";
  return s;
}

// Every vendor signs in with the same key; the fixture only wants one.
class FixtureKey final : public provider::CredentialOpener {
 public:
  base::Result<std::string> VendorCredentials(const base::Context&, int64_t, int64_t) override {
    return std::string("sk-fixture");
  }
};

// What the second request of a protocol must carry back: the clock call,
// its result right after it and, for Anthropic, the signed thinking first.
using SecondRequestCheck = void (*)(const base::Json& body);

void AnthropicSecond(const base::Json& body) {
  ASSERT_TRUE(body.contains("thinking")) << body.dump();
  EXPECT_EQ(body["thinking"]["type"], "enabled");
  const base::Json& msgs = body["messages"];
  ASSERT_EQ(msgs.size(), 3u) << body.dump();
  EXPECT_EQ(msgs[0]["role"], "user");
  const base::Json& asked = msgs[1]["content"];
  ASSERT_EQ(msgs[1]["role"], "assistant");
  ASSERT_EQ(asked.size(), 2u) << asked.dump();
  EXPECT_EQ(asked[0]["type"], "thinking");
  EXPECT_EQ(asked[0]["thinking"], kThought);
  EXPECT_EQ(asked[0]["signature"], vendorfixture::SignThinking(kThought));
  EXPECT_EQ(asked[1]["type"], "tool_use");
  EXPECT_EQ(asked[1]["id"], "toolu_clock");
  EXPECT_EQ(asked[1]["input"], base::Json::parse(R"({"zone":"UTC"})"));
  const base::Json& answer = msgs[2]["content"];
  ASSERT_EQ(msgs[2]["role"], "user");
  ASSERT_EQ(answer.size(), 1u) << answer.dump();
  EXPECT_EQ(answer[0]["type"], "tool_result");
  EXPECT_EQ(answer[0]["tool_use_id"], "toolu_clock");
  EXPECT_EQ(base::Json::parse(answer[0]["content"][0]["text"].get<std::string>()), base::Json::parse(kNow));
}

void ChatSecond(const base::Json& body) {
  const base::Json& msgs = body["messages"];
  ASSERT_EQ(msgs.size(), 3u) << body.dump();
  EXPECT_EQ(msgs[0]["role"], "user");
  ASSERT_EQ(msgs[1]["role"], "assistant");
  ASSERT_EQ(msgs[1]["tool_calls"].size(), 1u);
  EXPECT_EQ(msgs[1]["tool_calls"][0]["id"], "call_clock");
  EXPECT_EQ(base::Json::parse(msgs[1]["tool_calls"][0]["function"]["arguments"].get<std::string>()),
            base::Json::parse(R"({"zone":"UTC"})"));
  EXPECT_EQ(msgs[2]["role"], "tool");
  EXPECT_EQ(msgs[2]["tool_call_id"], "call_clock");
  EXPECT_EQ(base::Json::parse(msgs[2]["content"].get<std::string>()), base::Json::parse(kNow));
}

void ResponsesSecond(const base::Json& body) {
  EXPECT_TRUE(body.contains("reasoning")) << body.dump();
  const base::Json& input = body["input"];
  ASSERT_EQ(input.size(), 3u) << body.dump();
  EXPECT_EQ(input[0]["role"], "user");
  EXPECT_EQ(input[1]["type"], "function_call");
  EXPECT_EQ(input[1]["call_id"], "call_clock");
  EXPECT_EQ(base::Json::parse(input[1]["arguments"].get<std::string>()), base::Json::parse(R"({"zone":"UTC"})"));
  EXPECT_EQ(input[2]["type"], "function_call_output");
  EXPECT_EQ(input[2]["call_id"], "call_clock");
  EXPECT_EQ(base::Json::parse(input[2]["output"].get<std::string>()), base::Json::parse(kNow));
}

struct Wire {
  std::string Name;       // of the test case
  std::string VendorKey;  // picks the client
  std::string BasePath;   // after the fixture's address
  std::string ModelKey;   // picks the fixture's script
  std::string Endpoint;   // the path the client posts to
  std::string CallID;     // the fixture's id for the clock call
  SecondRequestCheck Second;
};

void PrintTo(const Wire& w, std::ostream* os) { *os << w.Name; }

const Wire kWires[] = {
    {"AnthropicMessages", "anthropic", "", "claude-clock", "/v1/messages", "toolu_clock", AnthropicSecond},
    {"OpenAIChatCompletions", "openai-compatible", "/v1", "gpt-clock", "/v1/chat/completions", "call_clock",
     ChatSecond},
    {"OpenAIResponses", "openai", "/v1", "resp-clock", "/v1/responses", "call_clock", ResponsesSecond},
};

class VendorTurnTest : public testkit::RuntimeTest, public ::testing::WithParamInterface<Wire> {
 protected:
  // A vendor of the protocol at the fixture and a model of its clock script.
  int64_t AddVendorModel(const Wire& w) {
    auto vendor = store->DB().Exec(
        ctx,
        "INSERT INTO ai_vendors (workspace_id, vendor_key, name, base_url, status, created_at, updated_at) "
        "VALUES (?, ?, 'Fixture', ?, 'active', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
        workspace_id, w.VendorKey, server.BaseURL() + w.BasePath);
    EXPECT_TRUE(vendor.has_value()) << vendor.error().Message();
    auto m = store->DB().Exec(ctx,
                              "INSERT INTO ai_models (workspace_id, vendor_id, model_key, context_window, status, "
                              "created_at, updated_at) VALUES (?, ?, ?, 200000, 'active', UTC_TIMESTAMP(3), "
                              "UTC_TIMESTAMP(3))",
                              workspace_id, static_cast<int64_t>(vendor->last_insert_id), w.ModelKey);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return static_cast<int64_t>(m->last_insert_id);
  }

  // A runner on the process's own gateway and client builder, not a
  // scripted provider.
  std::shared_ptr<Runner> VendorRunner() {
    auto gateway = provider::NewGateway(StoreModelLookup(*store), std::make_shared<FixtureKey>());
    RunnerOptions options;
    options.Models = ResolverOf(gateway);
    return MakeRunner(std::move(options));
  }

  std::vector<vendorfixture::Exchange> Posts(const std::string& endpoint) const {
    std::vector<vendorfixture::Exchange> out;
    for (auto& ex : server.Requests()) {
      if (ex.Method == "POST" && ex.Target == endpoint) out.push_back(std::move(ex));
    }
    return out;
  }

  vendorfixture::Server server;
  std::shared_ptr<FrameLog> log = std::make_shared<FrameLog>();
  std::atomic<int> clock_runs{0};
  std::mutex mu;
  std::string clock_args;
};

TEST_P(VendorTurnTest, ToolCallThenAnswerThroughTheVendorClient) {
  const Wire& w = GetParam();
  const int64_t model = AddVendorModel(w);
  auto runner = VendorRunner();
  ASSERT_TRUE(runner);

  tool::Loadout tools;
  tools.Schemas = {Clock()};
  tools.Handlers["current_time"] = [this](const base::Context&, const tool::Call& call) {
    ++clock_runs;
    std::lock_guard lock(mu);
    clock_args = call.Args;
    return tool::Success(base::Json::parse(kNow));
  };
  const int64_t session = MakeSession();
  Turn turn = NewTurn(session, "What time is it?", tools);
  turn.ModelID = model;
  turn.Reasoning = true;

  chat::Stream out(log, chat::Show{});
  auto ran = runner->Run(ctx, out, turn);
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();

  // What the person saw.
  EXPECT_EQ(log->Types(), (Types{"reasoning_delta", "tool_preparing", "tool", "delta", "delta", "result"}));
  auto frames = log->Frames();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(*frames[0].Message, kThought);
  const base::Json& preparing = *frames[1].Message;
  EXPECT_EQ(preparing["tool_name"], "current_time");
  EXPECT_EQ(preparing["friendly_name"], "Current time");
  EXPECT_EQ(preparing["narration"], "Checking the time");
  EXPECT_EQ(preparing["call_id"], w.CallID);
  const base::Json& done = *frames[2].Message;
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["output"], base::Json::parse(kNow));
  EXPECT_TRUE(frames.back().Final);
  EXPECT_EQ(*frames.back().Message, "It is noon.");
  EXPECT_EQ(clock_runs, 1);
  EXPECT_EQ(base::Json::parse(clock_args), base::Json::parse(R"({"zone":"UTC"})"));

  // What was stored.
  auto steps = store->Agent().Transcript(ctx, session);
  ASSERT_TRUE(steps.has_value()) << steps.error().Message();
  ASSERT_EQ(steps->size(), 3u);
  const auto& user = (*steps)[0];
  const auto& asked = (*steps)[1];
  const auto& answer = (*steps)[2];
  EXPECT_EQ(user.Kind, "user");
  EXPECT_EQ(user.Text, "What time is it?");
  EXPECT_EQ(asked.Kind, "assistant");
  EXPECT_EQ(asked.Vendor, w.VendorKey);
  EXPECT_EQ(asked.Model, w.ModelKey);
  EXPECT_EQ(asked.Reasoning, kThought);
  ASSERT_EQ(asked.ToolCalls.size(), 1u);
  EXPECT_EQ(asked.ToolCalls[0].ToolCallID, w.CallID);
  EXPECT_EQ(asked.ToolCalls[0].ToolName, "current_time");
  EXPECT_EQ(asked.ToolCalls[0].Status, "completed");
  EXPECT_EQ(base::Json::parse(asked.ToolCalls[0].Result), base::Json::parse(kNow));
  EXPECT_EQ(done["id"], std::to_string(asked.ToolCalls[0].ID));
  EXPECT_EQ(answer.Kind, "assistant");
  EXPECT_EQ(answer.Text, "It is noon.");
  EXPECT_FALSE(answer.Partial);
  EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "completed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_calls WHERE session_id = ? AND status = 'completed' AND model_id = ?",
                  session, model),
            2);

  // What the vendor was sent: two requests, both accepted by its checks,
  // the second carrying the call and its answer.
  auto posts = Posts(w.Endpoint);
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& p : posts) EXPECT_EQ(p.Status, 200) << p.Body;
  auto first = base::Json::parse(posts[0].Body);
  ASSERT_EQ(first["tools"].size(), 1u);
  w.Second(base::Json::parse(posts[1].Body));
}

// A model that numbers its calls per answer says "call_0" in every turn:
// each call keeps a record of its own, the later one under the step's
// number, and each request pairs the call and its answer by one id.
TEST_F(VendorTurnTest, ARepeatedCallIDKeepsEveryCallsRecord) {
  const Wire numbered{"Numbered", "openai-compatible", "/v1", "gpt-numbered", "/v1/chat/completions", "call_0",
                      nullptr};
  const int64_t model = AddVendorModel(numbered);
  auto runner = VendorRunner();
  ASSERT_TRUE(runner);
  tool::Loadout tools;
  tools.Schemas = {Clock()};
  int answered = 0;
  tools.Handlers["current_time"] = [&](const base::Context&, const tool::Call&) {
    return tool::Success(base::Json{{"now", fmt::format("2026-03-03T1{}:00:00Z", ++answered)}});
  };
  const int64_t session = MakeSession();
  for (const char* prompt : {"What time is it?", "And now?"}) {
    Turn turn = NewTurn(session, prompt, tools);
    turn.ModelID = model;
    chat::Stream out(log, chat::Show{});
    auto ran = runner->Run(ctx, out, turn);
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }

  auto steps = store->Agent().Transcript(ctx, session);
  ASSERT_TRUE(steps.has_value()) << steps.error().Message();
  std::vector<std::pair<std::string, std::string>> calls;
  int64_t second_seq = 0;
  for (const auto& step : *steps) {
    for (const auto& c : step.ToolCalls) {
      calls.emplace_back(c.ToolCallID, base::Json::parse(c.Result).value("now", ""));
      second_seq = step.Seq;
    }
  }
  EXPECT_EQ(calls,
            (std::vector<std::pair<std::string, std::string>>{
                {"call_0", "2026-03-03T11:00:00Z"}, {fmt::format("call_0-{}", second_seq), "2026-03-03T12:00:00Z"}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_tool_calls WHERE session_id = ?", session), 2);

  // The second turn's last request: both calls, each answered right after
  // it under its own id.
  auto posts = Posts(numbered.Endpoint);
  ASSERT_EQ(posts.size(), 4u);
  for (const auto& p : posts) EXPECT_EQ(p.Status, 200) << p.Body;
  const base::Json last = base::Json::parse(posts.back().Body)["messages"];
  std::vector<std::string> asked, answered_ids;
  for (const auto& m : last) {
    for (const auto& c : m.value("tool_calls", base::Json::array())) asked.push_back(c["id"]);
    if (m.value("role", "") == "tool") answered_ids.push_back(m["tool_call_id"]);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"call_0", fmt::format("call_0-{}", second_seq)})) << last.dump();
  EXPECT_EQ(answered_ids, asked);
}

INSTANTIATE_TEST_SUITE_P(Wires, VendorTurnTest, ::testing::ValuesIn(kWires),
                         [](const ::testing::TestParamInfo<Wire>& wire) { return wire.param.Name; });

}  // namespace
}  // namespace kuv::agent
