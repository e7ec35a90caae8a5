// The chat routes: when the database fails under them a conversation that
// cannot be read is a failure, answered 500 and logged, never taken for a
// conversation that does not exist; the chat list page by page and one
// conversation by its id.
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// The chat list read page by page past its largest page, one conversation
// read by its id, and the history of a named conversation that this person
// has none of, which says it is missing instead of looking like a new one.
TEST_F(APITest, TheChatListPagesOnAndOneConversationIsReadByItsId) {
  auto ws = MakeWorkspace("main");
  auto ada = MakeUser("ada@example.com", "pw-ada-123", {ws.ID});
  auto bob = MakeUser("bob@example.com", "pw-bob-123", {ws.ID});
  auto make = [&](int64_t user_id, const std::string& title) {
    model::AgentSession chat;
    chat.WorkspaceID = ws.ID;
    chat.UserID = user_id;
    chat.Channel = "chat";
    chat.Title = title;
    EXPECT_OK(st->Agent().CreateSession(ctx, chat));
    return chat;
  };
  std::vector<model::AgentSession> mine;
  for (int i = 0; i < 205; ++i) mine.push_back(make(ada.ID, "chat " + std::to_string(i)));
  ASSERT_OK(st->Agent().UpdateChat(ctx, ws.ID, ada.ID, mine[17].UID, {.IsPinned = true, .TitleColor = "teal"}));
  const model::AgentSession bobs = make(bob.ID, "bob's own");
  const model::AgentSession gone = make(ada.ID, "soon gone");
  ASSERT_OK(st->Agent().DeleteChat(ctx, ws.ID, ada.ID, gone.UID));
  const std::string token = SignIn("ada@example.com", "pw-ada-123").first;

  // Pages of 200 and then of 60 list everyone once, pinned first; a full
  // page says where the next starts, a short one does not.
  for (int limit : {200, 60}) {
    SCOPED_TRACE(limit);
    std::set<std::string> seen;
    std::vector<std::string> order;
    std::string after;
    int pages = 0;
    for (; pages < 10; ++pages) {
      auto r = As(token, http::verb::get,
                  "/v1/chat/chats?limit=" + std::to_string(limit) + (after.empty() ? "" : "&after=" + after));
      ASSERT_EQ(r.status, http::status::ok) << r.body;
      const base::Json page = r.Json();
      for (const auto& c : page["chats"]) {
        EXPECT_TRUE(seen.insert(c["id"].get<std::string>()).second) << "listed twice: " << c["id"];
        order.push_back(c["title"].get<std::string>());
      }
      if (!page.contains("next")) {
        EXPECT_LT(page["chats"].size(), static_cast<size_t>(limit));
        break;
      }
      EXPECT_EQ(page["chats"].size(), static_cast<size_t>(limit));
      after = page["next"].get<std::string>();
    }
    EXPECT_EQ(seen.size(), 205u);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "chat 17");
    EXPECT_EQ(pages, limit == 200 ? 1 : 3);
  }

  auto one = As(token, http::verb::get, "/v1/chat/chats/" + mine[17].UID);
  ASSERT_EQ(one.status, http::status::ok) << one.body;
  EXPECT_EQ(one.Json(), (base::Json{{"id", mine[17].UID},
                                    {"title", "chat 17"},
                                    {"title_color", "teal"},
                                    {"working", false},
                                    {"unseen", false},
                                    {"last_message_at", nullptr},
                                    {"is_pinned", true},
                                    {"message_count", 0}}));

  struct Wrong {
    std::string what, path, token;
    http::status status;
    std::string error;
  };
  const Wrong wrongs[] = {
      {"someone else's", "/v1/chat/chats/" + bobs.UID, token, http::status::not_found, "not_found"},
      {"deleted", "/v1/chat/chats/" + gone.UID, token, http::status::not_found, "not_found"},
      {"never made", "/v1/chat/chats/no-such-chat", token, http::status::not_found, "not_found"},
      {"signed out", "/v1/chat/chats/" + mine[0].UID, "", http::status::unauthorized, ""},
      {"a place with two parts", "/v1/chat/chats?after=0.1700000000000", token, http::status::bad_request,
       "invalid_request"},
      {"a pin that is not 0 or 1", "/v1/chat/chats?after=2.1700000000000.5", token, http::status::bad_request,
       "invalid_request"},
      {"letters", "/v1/chat/chats?after=0.soon.5", token, http::status::bad_request, "invalid_request"},
      {"a negative time", "/v1/chat/chats?after=0.-5.5", token, http::status::bad_request, "invalid_request"},
      {"no number", "/v1/chat/chats?after=1.1700000000000.0", token, http::status::bad_request, "invalid_request"},
      {"more after it", "/v1/chat/chats?after=1.1700000000000.5.6", token, http::status::bad_request,
       "invalid_request"},
  };
  for (const auto& w : wrongs) {
    SCOPED_TRACE(w.what);
    auto r = As(w.token, http::verb::get, w.path);
    EXPECT_EQ(r.status, w.status) << r.body;
    if (!w.error.empty()) {
      EXPECT_EQ(r.Json().value("error", ""), w.error) << r.body;
    }
  }

  // The history: a named conversation this person has none of is missing;
  // no name is a conversation not begun; an own one is neither.
  for (const auto& [id, missing] : std::vector<std::pair<std::string, bool>>{
           {bobs.UID, true}, {gone.UID, true}, {"no-such-chat", true}, {"", false}, {mine[3].UID, false}}) {
    SCOPED_TRACE(id);
    auto r = As(token, http::verb::post, "/v1/chat/history", {{"chat_id", id}});
    ASSERT_EQ(r.status, http::status::ok) << r.body;
    const base::Json h = r.Json();
    EXPECT_EQ(h["meta"].value("missing", false), missing) << r.body;
    EXPECT_TRUE(h["messages"].empty());
  }
}

}  // namespace
}  // namespace kuv::api
