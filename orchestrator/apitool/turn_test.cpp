// A whole agent turn with an HTTP API tool: the scripted model calls the
// tool, the tool calls the loopback test API with its bearer token, and
// what the model reads back shows the call with the token masked.
#include <gtest/gtest.h>

#include "agent/scripted.h"
#include "agent/testkit.h"
#include "api_fixture.h"
#include "apitool/template.h"

namespace kuv::apitool {
namespace {

namespace http = boost::beast::http;

// The base class supplies the scripted provider, the runner, the session and the database counts
// used below.
class APITurnTest : public agent::testkit::RuntimeTest {};

TEST_F(APITurnTest, TheModelCallsTheAPIAndNeverReadsTheToken) {
  // An unusual string, so that a search for it cannot match other text by chance.
  const std::string token = "tok-7c1e-turn";
  testing::APIFixture api([](const auto& req, auto& res) {
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"invoices":[{"id":"in_1","total":12.5}],"path":")" + std::string(req.target()) + "\"}";
  });
  APITemplate tmpl(nullptr, nullptr, nullptr);
  tool::Input in{.Alias = "billing",
                 .Variant = "bearer",
                 .Settings = base::Json{{"base_url", api.URL("/v1")}, {"auth.token", token}}};
  auto built = tmpl.Build(in);
  ASSERT_TRUE(built) << built.error().Message();
  // The schema, the handler and the scripted call must all use this one name, or the model's call
  // would find no handler.
  const std::string name = built->Schema.Name;
  auto handler = tmpl.Bind(built->Config, name);
  ASSERT_TRUE(handler) << handler.error().Message();
  tool::Loadout loadout;
  loadout.Schemas = {built->Schema};
  loadout.Handlers[name] = *handler;

  // The answers are played in order: the first makes the call, the second ends the turn once the
  // result is in. That is why two model requests are expected.
  provider->Add(agent::Calls({{"call_1", name, R"({"method":"GET","path":"invoices","query":{"status":"open"}})"}}));
  provider->Add(agent::Says({"One open invoice."}));
  auto runner = MakeRunner();
  const int64_t session = MakeSession();
  auto log = std::make_shared<agent::testkit::FrameLog>();
  {
    // The stream ends with this block, before the logged frames are read.
    chat::Stream out(log, chat::Show{});
    ASSERT_TRUE(runner->Run(ctx, out, NewTurn(session, "Which invoices are open?", loadout)));
  }

  auto seen = api.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // The path is joined to the base address with a slash, and the query object becomes the query
  // string.
  EXPECT_EQ(seen[0].target(), "/v1/invoices?status=open");
  EXPECT_EQ(seen[0]["Authorization"], "Bearer " + token);

  auto requests = provider->Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string result;
  // The tool's result exists only after the first answer, so it is looked for in the second
  // request.
  for (const auto& m : requests[1].Messages) {
    if (m.Role == "tool") result = m.Content;
  }
  // Without this check an empty result would pass the search for the token below.
  ASSERT_FALSE(result.empty());
  auto envelope = base::Json::parse(result);
  EXPECT_EQ(envelope["status"], 200) << result;
  EXPECT_EQ(envelope["body"]["invoices"][0]["id"], "in_1");
  // The API received the real token, as checked above. Here the scheme stays readable and only the
  // token is masked.
  EXPECT_EQ(envelope["request_headers"]["Authorization"], "Bearer ****secret****");
  EXPECT_EQ(result.find(token), std::string::npos);
  for (const auto& frame : log->Frames()) {
    if (frame.Message) {
      EXPECT_EQ(frame.Message->dump().find(token), std::string::npos) << frame.Message->dump();
    }
  }
  // What the conversation keeps holds the masked call and not the token.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_tool_calls WHERE session_id = ? AND result LIKE ?", session,
                  "%****secret****%"),
            1);
  // Where CONCAT gives NULL for any NULL argument, as in MySQL, a row without error text would
  // never match, hence the COALESCE. The count above proves that a call was stored, so zero here
  // is not just an empty table.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_tool_calls WHERE CONCAT(args, result, COALESCE(error_text, '')) LIKE ?",
                  "%" + token + "%"),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_messages WHERE content LIKE ?", "%" + token + "%"), 0);
}

}  // namespace
}  // namespace kuv::apitool
