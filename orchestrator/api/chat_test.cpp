// The chat routes when the database fails under them: a conversation that
// cannot be read is a failure, answered 500 and logged, never taken for a
// conversation that does not exist.
#include "api/api_test_util.h"
#include "testing/result.h"

namespace kuv::api {
namespace {

using testutil::APITest;

TEST_F(APITest, AConversationThatCannotBeReadIsAFailureNotAMissingOne) {
  auto ws = MakeWorkspace("main");
  auto ada = MakeUser("ada@example.com", "pw-ada-123", {ws.ID});
  model::AIVendor vendor;
  vendor.WorkspaceID = ws.ID;
  vendor.VendorKey = "anthropic";
  vendor.Name = "Vendor";
  vendor.BaseURL = "http://127.0.0.1:1";
  vendor.Status = "active";
  ASSERT_OK(st->Vendors().Create(ctx, vendor, {}));
  model::AIModel chat_model;
  chat_model.WorkspaceID = ws.ID;
  chat_model.VendorID = vendor.ID;
  chat_model.ModelKey = "claude";
  chat_model.Type = "chat";
  chat_model.Status = "active";
  ASSERT_OK(st->AIModels().Create(ctx, chat_model, {}));
  model::Agent gateway;
  gateway.WorkspaceID = ws.ID;
  gateway.Key = "default";
  gateway.Name = "Gateway";
  gateway.Status = "active";
  gateway.ModelID = chat_model.ID;
  ASSERT_OK(st->Agents().Create(ctx, gateway, {}));
  model::AgentSession chat;
  chat.WorkspaceID = ws.ID;
  chat.UserID = ada.ID;
  chat.Channel = "chat";
  ASSERT_OK(st->Agent().CreateSession(ctx, chat));
  const std::string token = SignIn("ada@example.com", "pw-ada-123").first;

  // Every conversation read now fails in the database itself.
  ASSERT_OK(tdb->DB().Exec(ctx, store::sqldb::Statement("RENAME TABLE agent_sessions TO agent_sessions_away")));
  struct Case {
    std::string path;
    base::Json body;
  };
  const Case cases[] = {
      {"/v1/chat/stream", {{"prompt", "hello"}, {"chat_id", chat.UID}}},
      {"/v1/chat/attach", {{"chat_id", chat.UID}, {"replay", true}}},
      {"/v1/chat/cancel", {{"chat_id", chat.UID}}},
      {"/v1/chat/say", {{"chat_id", chat.UID}, {"text", "and more"}}},
      {"/v1/chat/approval-mode", {{"chat_id", chat.UID}, {"mode", "auto"}}},
      {"/v1/chat/history", {{"chat_id", chat.UID}}},
  };
  auto failures_logged = [this] {
    size_t n = 0;
    for (const auto& line : logs.All()) n += line.find("request failed") != std::string::npos ? 1 : 0;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t logged = failures_logged();
    auto r = As(token, http::verb::post, c.path, c.body);
    EXPECT_EQ(r.status, http::status::internal_server_error) << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"server_error\",\"error_description\":\"temporary failure\"}\n");
    EXPECT_EQ(failures_logged(), logged + 1) << "the failure is logged";
  }
  ASSERT_OK(tdb->DB().Exec(ctx, store::sqldb::Statement("RENAME TABLE agent_sessions_away TO agent_sessions")));
  // Read again, the same conversation answers as it did before.
  auto history = As(token, http::verb::post, "/v1/chat/history", {{"chat_id", chat.UID}});
  EXPECT_EQ(history.status, http::status::ok) << history.body;
  EXPECT_EQ(As(token, http::verb::post, "/v1/chat/cancel", {{"chat_id", chat.UID}}).status, http::status::no_content);
}

}  // namespace
}  // namespace kuv::api
