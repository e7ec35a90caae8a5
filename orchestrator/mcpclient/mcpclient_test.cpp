// The MCP client against the MCP SDK's own server on loopback.
#include "mcpclient/mcpclient.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mcp_fixture.h"
#include "testing/peer.h"
#include "testing/result.h"

namespace kuv::mcpclient {
namespace {

using nlohmann::json;

// One context without a deadline serves all the tests; being static, it outlives each session that
// uses it.
const base::Context& Background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The structured case lists "b" before "a" in its input and expects sorted keys, which also shows
// that the text part beside it is ignored. A null structuredContent falls back to the empty
// content list.
TEST(Flatten, StructuredContentOrOneLinePerPart) {
  struct Case {
    const char* result;
    std::string want;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"b":1,"a":[true]}})", R"({"a":[true],"b":1})"},
      {R"({"content":[{"type":"text","text":"here"},{"type":"image","data":"AA==","mimeType":"image/png"},)"
       R"({"type":"resource_link","uri":"https://x.example","name":"x"}]})",
       "here\n[the service answered with an image]\n[the service answered with content this channel cannot carry]"},
      {R"({"content":[{"type":"audio","data":"AA==","mimeType":"audio/wav"},{"type":"resource","resource":{}},{}]})",
       "[the service answered with audio]\n[the service answered with content this channel cannot carry]\n"
       "[the service answered with content this channel cannot carry]"},
      {R"({"content":[],"structuredContent":null})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Flatten(json::parse(c.result)), c.want) << c.result;
}

// Each test gets its own set of servers, so the request log it reads holds only its own traffic.
class MCPClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = mcpfixture::Missing(); !missing.empty()) KUV_PEER_MISSING() << missing;
    servers_ = std::make_unique<mcpfixture::Servers>();
    ASSERT_TRUE(servers_->Up());
  }
  std::unique_ptr<mcpfixture::Servers> servers_;
};

TEST_F(MCPClient, SessionOverEventStreamsAndJSONAnswers) {
  // The same expectations run against both endpoints, so the caller must not be able to tell which
  // form an answer came in.
  for (const std::string name : {"open", "json"}) {
    auto s = Session::Dial(Background(), servers_->MCP(name), "");
    ASSERT_OK(s);
    auto tools = (*s)->ListTools(Background());
    ASSERT_OK(tools);
    ASSERT_EQ(tools->size(), 6U);
    EXPECT_EQ((*tools)[0].Name, "echo");
    EXPECT_EQ((*tools)[0].Title, "Echo");
    // Compared as exact text, because the fingerprint is taken over these bytes: no spaces, and
    // keys in sorted order.
    EXPECT_EQ((*tools)[0].InputSchema, R"({"properties":{"message":{"type":"string"}},"type":"object"})");
    EXPECT_EQ((*tools)[0].DefinitionHash.size(), 64U);

    struct Call {
      std::string tool, args, text;
      bool error;
    };
    // The "fails" row expects a successful call whose answer is marked as an error. The two "args"
    // rows tell arguments left out apart from arguments sent.
    const Call calls[] = {
        {"echo", R"({"message":"hi there"})", "hi there", false},
        {"structured", "", R"({"answer":42,"unit":"items"})", false},
        {"fails", "{}", "not found", true},
        {"mixed", "",
         "here it is\n[the service answered with an image]\n[the service answered with content this channel cannot "
         "carry]",
         false},
        {"args", "", "no arguments", false},
        {"args", R"({"n":1})", R"({"n":1})", false},
    };
    for (const auto& c : calls) {
      auto a = (*s)->CallTool(Background(), c.tool, c.args);
      ASSERT_OK(a);
      EXPECT_EQ(a->Text, c.text) << name << " " << c.tool;
      EXPECT_EQ(a->IsError, c.error) << name << " " << c.tool;
    }
    // An unknown tool, unlike one that fails, must make the call itself fail, with the tool's name
    // in the message.
    auto unknown = (*s)->CallTool(Background(), "nope", "");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().Message().starts_with("call remote tool nope: ")) << unknown.error().Message();
    ASSERT_OK((*s)->Close());
  }

  // One session per dial: its id on every request after initialize, the
  // initialized notice right after it, DELETE at the end, never a GET.
  json log = servers_->Log();
  // The log covers both endpoints, so the checks on order need the requests of one path alone.
  std::vector<json> open;
  for (const auto& r : log) {
    if (r["path"] == "/open/mcp") open.push_back(r);
  }
  // Guards the fixed indexes and back() below, which would otherwise read past a short log.
  ASSERT_GE(open.size(), 4U);
  EXPECT_EQ(open[0]["rpc"], "initialize");
  EXPECT_EQ(open[0]["session"], "");
  EXPECT_EQ(open[0]["accept"], "application/json, text/event-stream");
  EXPECT_EQ(open[1]["rpc"], "notifications/initialized");
  // The first request had no id to send, so the second is the earliest place to learn it; all that
  // follow must repeat it.
  const std::string sid = open[1]["session"];
  EXPECT_FALSE(sid.empty());
  for (size_t i = 1; i < open.size(); ++i) {
    EXPECT_EQ(open[i]["session"], sid) << i;
    EXPECT_NE(open[i]["method"], "GET");
  }
  EXPECT_EQ(open.back()["method"], "DELETE");
}

// What the SDK's own client sends in one session, against what this client
// sends: the same requests in the same order, with the session id on every
// one after the first. (The SDK client also opens a standing stream; this
// one never does.)
TEST_F(MCPClient, SessionAsTheSDKClientHoldsIt) {
  // Reduces each logged request to its method, its RPC name and whether it carried a session id.
  // The ids themselves differ between runs and cannot be compared.
  auto shape = [&](const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : servers_->Log()) {
      // GET requests are left out because the standing stream has no counterpart in this client.
      if (r["path"] != path || r["method"] == "GET") continue;
      out.push_back(fmt::format("{} {} {}", std::string(r["method"]), std::string(r["rpc"]),
                                r["session"] == "" ? "without session" : "in session"));
    }
    return out;
  };
  // The two clients use different endpoints, so their requests can be told apart by path in the
  // shared log.
  ASSERT_TRUE(mcpfixture::RunSDKClient(servers_->MCP("open")));
  auto s = Session::Dial(Background(), servers_->MCP("json"), "");
  ASSERT_OK(s);
  ASSERT_OK((*s)->ListTools(Background()));
  ASSERT_OK((*s)->CallTool(Background(), "echo", R"({"message":"x"})"));
  ASSERT_OK((*s)->Close());
  const std::vector<std::string> sdk = shape("/open/mcp");
  // The expected list is checked on the SDK's side first, so two empty logs cannot pass as equal.
  // The DELETE entry has two spaces because its RPC name is empty.
  EXPECT_EQ(sdk, (std::vector<std::string>{"POST initialize without session",
                                           "POST notifications/initialized in session", "POST tools/list in session",
                                           "POST tools/call in session", "DELETE  in session"}));
  EXPECT_EQ(shape("/json/mcp"), sdk);
}

TEST_F(MCPClient, BearerOnEveryRequestAndNeverToAnotherOrigin) {
  auto refused = Session::Dial(Background(), servers_->MCP("key"), "wrong");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("connect to mcp server: the mcp server answered 401"))
      << refused.error().Message();
  auto s = Session::Dial(Background(), servers_->MCP("key"), "test-key");
  ASSERT_OK(s);
  ASSERT_OK((*s)->CallTool(Background(), "echo", R"({"message":"x"})"));
  ASSERT_OK((*s)->Close());
  for (const auto& r : servers_->Log()) {
    // The first dial sent the wrong key on purpose, so its requests are set aside; each other
    // request on this path must carry the right one.
    if (r["path"] == "/key/mcp" && r["authorization"] != "Bearer wrong") {
      EXPECT_EQ(r["authorization"], "Bearer test-key");
    }
  }

  // The server sends the client to another port: the request fails there
  // and that port never sees the token.
  auto moved = Session::Dial(Background(), servers_->MCP("redirect"), "test-key");
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().Message().find("which is another origin; the request was not sent there"), std::string::npos)
      << moved.error().Message();
  // The error text alone would not prove that the token stayed home, so the other port's own
  // record must be empty as well.
  EXPECT_EQ(servers_->OtherSeen(), json::array());

  // A failure to connect must carry the same prefix as a refusal by the server.
  auto none = Session::Dial(Background(), "http://127.0.0.1:1/mcp", "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("connect to mcp server: ")) << none.error().Message();
}

// Builds a definition as a server lists it. An empty title is left out of the object, not sent as
// an empty string.
json Tool(const std::string& name, const std::string& description, json schema, const std::string& title = "") {
  json t = {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
  if (!title.empty()) t["title"] = title;
  return t;
}

std::vector<std::string> Names(const std::vector<RemoteTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

TEST_F(MCPClient, PagesInOrderAndAFailedPageFailsTheListing) {
  json schema = {{"type", "object"}};
  // The outer array holds the pages and each inner one the tools of a page: two, one and two here,
  // so the order must survive two page changes.
  servers_->SetTools("paged", json::array({json::array({Tool("a", "", schema), Tool("b", "", schema)}),
                                           json::array({Tool("c", "", schema)}),
                                           json::array({Tool("d", "", schema), Tool("e", "", schema)})}));
  auto s = Session::Dial(Background(), servers_->MCP("paged"), "");
  ASSERT_OK(s);
  auto tools = (*s)->ListTools(Background());
  ASSERT_OK(tools);
  EXPECT_EQ(Names(*tools), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  ASSERT_OK((*s)->Close());

  servers_->SetTools("paged", json::array({json::array({Tool("a", "", schema)}), json::array({Tool("b", "", schema)})}),
                     1);
  // Replacing the session destroys the old one, which was closed above and so sends no second
  // DELETE.
  s = Session::Dial(Background(), servers_->MCP("paged"), "");
  ASSERT_OK(s);
  auto broken = (*s)->ListTools(Background());
  // The listing must fail as a whole; a partial list could be mistaken for the server's full set
  // of tools.
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("list remote tools: ")) << broken.error().Message();
}

TEST_F(MCPClient, FingerprintFollowsNameDescriptionAndSchemaOnly) {
  // Lists a single tool through a fresh session, so each comparison below covers the whole way
  // from the server's JSON to the hash.
  auto listed = [&](const json& tool) {
    servers_->SetTools("fp", json::array({json::array({tool})}));
    auto s = Session::Dial(Background(), servers_->MCP("fp"), "");
    EXPECT_TRUE(s.has_value());
    auto tools = (*s)->ListTools(Background());
    EXPECT_TRUE(tools.has_value() && tools->size() == 1);
    return (*tools)[0];
  };
  json schema = json::parse(R"({"type":"object","properties":{"q":{"type":"string"},"n":{"type":"integer"}}})");
  // The same schema with its keys in another order at both levels; sorting must make the two
  // equal.
  json reordered = json::parse(R"({"properties":{"n":{"type":"integer"},"q":{"type":"string"}},"type":"object"})");
  RemoteTool first = listed(Tool("find", "Finds.", schema, "Find"));
  // Hashing the listed fields again must give the same value, so a fingerprint can be recomputed
  // from what RemoteTool holds.
  EXPECT_EQ(first.DefinitionHash, DefinitionHash("find", "Finds.", first.InputSchema));
  EXPECT_EQ(listed(Tool("find", "Finds.", reordered, "Find")).DefinitionHash, first.DefinitionHash);
  // From here one thing changes at a time: a new title keeps the hash, while a new description or
  // schema changes it.
  EXPECT_EQ(listed(Tool("find", "Finds.", schema, "Other title")).DefinitionHash, first.DefinitionHash);
  EXPECT_NE(listed(Tool("find", "Finds things.", schema, "Find")).DefinitionHash, first.DefinitionHash);
  EXPECT_NE(listed(Tool("find", "Finds.", {{"type", "object"}}, "Find")).DefinitionHash, first.DefinitionHash);
  // Both pairs join to the same letters, so only the zero byte between name and description
  // separates them.
  EXPECT_NE(DefinitionHash("ab", "", "{}"), DefinitionHash("a", "b", "{}"));
}

}  // namespace
}  // namespace kuv::mcpclient
