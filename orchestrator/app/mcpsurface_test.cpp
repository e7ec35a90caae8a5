// The workspace's tools over the server's own MCP endpoint, on the test
// MariaDB server: who a token admits, which tools are exposed, and how one
// call runs, or does not, without a person to approve it.
#include "app/mcpsurface.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/app.h"
#include "app/app_test_util.h"
#include "app/customtools.h"
#include "app/seeding.h"
#include "oauth/service.h"
#include "testing/result.h"
#include "tool/result.h"
#include "tool/template.h"

namespace kuv::app {
namespace {

using testutil::AppTest;
using namespace std::chrono_literals;

// The person belongs to both workspaces but holds mcp:connect only in ws. Tests may change the
// rows and the role, since SetUp makes them anew for each test.
class MCPSurfaceTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (SetUpEnded()) return;
    // The fresh registry has to be handed over before Build, so that the app is made around it and
    // a->Tools below is this registry.
    stand_ins.Tools = std::make_shared<tool::Registry>();
    ASSERT_NO_FATAL_FAILURE(Build());
    // This verdict accepts the arguments yet wants a person's approval, so calendar_write is
    // stopped by its validator although its definition asks for nothing.
    tool::Validation ask;
    ask.OK = true;
    ask.NeedsApproval = true;
    tool::Validation refuse;
    // The verdict carries a ready answer, which CallTool is expected to hand back without running
    // the handler.
    refuse.Result = tool::BadArguments("the date is not a date").value();
    // Each tool stands for one path: internal, plain, approval by definition, approval by
    // validator, refused arguments, needing a computer, failing handler, and switched off in the
    // store.
    for (auto t : {Stand("tool_guide", tool::kInternal), Stand("current_time", tool::kBuiltin),
                   Stand("publish", tool::kBuiltin, true), Stand("calendar_write", tool::kBuiltin, false, ask),
                   Stand("calendar_read", tool::kBuiltin, false, refuse), Stand("read_file", tool::kBuiltin),
                   Stand("broken", tool::kBuiltin), Stand("retired", tool::kBuiltin)}) {
      ASSERT_OK(a->Tools->Register(std::move(t)));
    }
    ws = MakeWorkspace("acme");
    other_ws = MakeWorkspace("other");
    person = MakeUser("ann@example.com", "pw", {ws.ID, other_ws.ID});
    role = Grant(ws.ID, person.ID, {"mcp:connect"});
    // The sync comes after the registrations because the stored rows listed next are made from the
    // registered tools.
    ASSERT_OK(a->Seeds->SyncTools(ctx, ws.ID));
    auto rows = st->Tools().List(ctx, ws.ID);
    ASSERT_OK(rows);
    for (auto row : *rows) {
      if (row.Name != "retired") continue;
      // Only the stored row is switched off. The registry still holds the tool, so its absence
      // from the exposed names shows that the stored status counts.
      row.Status = "disabled";
      ASSERT_OK(st->Tools().Update(ctx, row, {}));
    }
    surface = std::make_unique<MCPSurface>(WithClock(base::SystemClock()));
  }

  // Builds the Deps anew instead of assigning the clock, because Clock is a reference and cannot
  // be pointed elsewhere. The clock passed in must outlive the surface made from it.
  MCPSurface::Deps WithClock(const base::Clock& clock) {
    auto d = MCPSurfaceDeps(a->Store, *a->OAuth, *a->Rights, *a->Inputs, a->Log);
    return {d.OAuth, d.Grants, d.Rights, d.Tools, d.Settings, d.Build, d.Log, clock};
  }

  // A stand-in tool that counts its runs; "broken" fails as the server would.
  tool::Tool Stand(std::string name, std::string_view kind, bool approval = false,
                   std::optional<tool::Validation> verdict = std::nullopt) {
    tool::Tool t;
    t.Schema.Name = name;
    t.Schema.FriendlyName = name;
    t.Schema.Kind = std::string(kind);
    t.Schema.Risk = std::string(tool::kReadOnly);
    t.Schema.RequiresApproval = approval;
    t.Schema.InputSchema = R"({"type":"object"})";
    t.Handle = [this, name](const base::Context&, const tool::Call& call) -> base::Result<tool::Result> {
      // The run is counted and recorded before the outcome is chosen, so a handler that fails
      // still shows up as one run.
      ++runs;
      last_call = call;
      // The two failures differ on purpose: "broken" returns an error in place of a result, while
      // current_time returns a proper result that says the arguments were bad.
      if (name == "broken") return base::Fail("disk on fire");
      if (name == "current_time") return tool::BadArguments("no such zone");
      return tool::Success(base::Json{{"ran", name}});
    };
    if (verdict) t.Validate = [v = *verdict](const base::Context&, const tool::Call&) { return v; };
    return t;
  }

  // The right reaches the person through a group: the role holds the keys, the group holds the
  // role, and the person joins the group. The role is returned with its stored ID so that a test
  // can update it later.
  model::Role Grant(int64_t workspace, int64_t user, std::vector<std::string> keys) {
    model::Role r;
    r.WorkspaceID = workspace;
    r.Name = "mcp users";
    r.Permissions = std::move(keys);
    EXPECT_OK(st->Roles().Create(ctx, r, {}));
    model::Group g;
    g.WorkspaceID = workspace;
    g.Name = "mcp";
    EXPECT_OK(st->Groups().Create(ctx, g, {}));
    EXPECT_OK(st->Groups().AssignRole(ctx, workspace, g.ID, r.ID));
    EXPECT_OK(st->Groups().AddMember(ctx, workspace, g.ID, user));
    return r;
  }

  // The client is returned after CreateClient has filled in its ID, which Token needs for
  // ClientPK.
  model::OAuthClient Client(const std::string& name, const std::string& status = "active") {
    model::OAuthClient c;
    c.ClientID = "kuv_ci_" + name;
    c.ClientType = "public";
    c.Name = name;
    c.RedirectURIs = {"http://127.0.0.1:7777/cb"};
    c.GrantTypes = {"authorization_code"};
    c.Scopes = {"mcp"};
    c.Status = status;
    EXPECT_OK(st->OAuth().CreateClient(ctx, c, {}));
    return c;
  }

  // Stores an access token and gives it with its row as stored.
  std::pair<std::string, model::OAuthAccessToken> Token(const std::string& plain, const model::OAuthClient& c,
                                                        std::string audience = "mcp",
                                                        std::vector<std::string> scopes = {"mcp"},
                                                        base::Time expires = base::Time::clock::now() + 1h) {
    model::OAuthAccessToken row;
    // Only the hash is stored. The plain text goes back to the test, which presents it as a client
    // would.
    row.TokenHash = oauth::HashToken(plain);
    row.ClientPK = c.ID;
    row.UserID = person.ID;
    row.WorkspaceID = ws.ID;
    row.Scopes = std::move(scopes);
    row.Audience = std::move(audience);
    row.ExpiresAt = expires;
    EXPECT_OK(st->OAuth().InsertAccessToken(ctx, row));
    // The row is read back so that the expiry cases work from the time the database kept, which
    // may be less precise than the clock's value.
    auto stored = st->OAuth().GetAccessTokenByHash(ctx, row.TokenHash);
    EXPECT_OK(stored);
    return {plain, stored ? *stored : row};
  }

  // Stores the text as it is, even in a shape that ExposedNames cannot read, which lets a test
  // check what happens then.
  void Choose(std::string_view tool_config) {
    model::MCPSettings s;
    s.WorkspaceID = ws.ID;
    s.ToolConfig = std::string(tool_config);
    s.BrainConfig = "[]";
    ASSERT_OK(st->MCPServers().PutSettings(ctx, s, {}));
  }

  static std::vector<std::string> Names(const std::vector<tool::Schema>& schemas) {
    std::vector<std::string> out;
    for (const auto& s : schemas) out.push_back(s.Name);
    return out;
  }

  // MCPCaller takes the user first and the workspace second. Both are int64_t, so swapping them
  // would still compile.
  MCPCaller Caller() const { return {person.ID, ws.ID}; }

  model::Workspace ws, other_ws;
  model::User person;
  // Kept so that a test can take mcp:connect away again by updating the same role.
  model::Role role;
  std::unique_ptr<MCPSurface> surface;
  std::atomic<int> runs = 0;
  tool::Call last_call;
};

// The cases run in order against one database. The case that takes the right away must stay last,
// because after it the person's other tokens for this workspace would be refused too.
TEST_F(MCPSurfaceTest, IdentityAdmitsOnlyAFullyValidTokenAndSaysOneSentenceOtherwise) {
  if (SetUpEnded()) return;
  const auto live = Client("live");
  const auto off = Client("off", "disabled");
  auto [good, good_row] = Token("tok-good", live);
  auto [edge, edge_row] = Token("tok-edge", live);
  struct Case {
    std::string name;
    std::string token;
    std::function<void()> before;
    // The instant the surface's clock shows for this case; without a value it is the present.
    std::optional<base::Time> at;
    bool admitted;
  };
  // The tokens in the table are stored while it is being built, before the first case runs; the
  // changes in the before functions happen only at their own case. Expiry is inclusive: a token is
  // admitted at exactly ExpiresAt and refused one microsecond later.
  const std::vector<Case> cases = {
      {"valid token", good, nullptr, std::nullopt, true},
      {"empty token", "", nullptr, std::nullopt, false},
      {"unknown token", "tok-nobody", nullptr, std::nullopt, false},
      {"another audience", Token("tok-aud", live, "api").first, nullptr, std::nullopt, false},
      {"no audience", Token("tok-noaud", live, "").first, nullptr, std::nullopt, false},
      {"without the mcp scope", Token("tok-scope", live, "mcp", {"profile"}).first, nullptr, std::nullopt, false},
      {"disabled client", Token("tok-off", off).first, nullptr, std::nullopt, false},
      {"expiring exactly now", edge, nullptr, edge_row.ExpiresAt, true},
      {"one instant later", edge, nullptr, edge_row.ExpiresAt + 1us, false},
      {"revoked", Token("tok-revoked", live).first,
       [&] {
         auto row = st->OAuth().GetAccessTokenByHash(ctx, oauth::HashToken("tok-revoked"));
         ASSERT_OK(row);
         ASSERT_OK(st->OAuth().RevokeAccessToken(ctx, row->ID));
       },
       std::nullopt, false},
      {"the person lost mcp:connect", good,
       [&] {
         // The role and the membership stay and only its keys change, so the token that passed in
         // the first case now fails for want of the right alone.
         role.Permissions = {"chats:use"};
         ASSERT_OK(st->Roles().Update(ctx, role, {}));
       },
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    // Each case gets its own clock and surface. The clock is declared first, so it is destroyed
    // after the surface that refers to it.
    base::FakeClock clock(c.at.value_or(base::Time::clock::now()));
    MCPSurface at_time(WithClock(clock));
    auto got = at_time.Identity(ctx, c.token);
    if (c.admitted) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, Caller());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), kMCPTokenRefused);
      // An error with causes would tell the reason for the refusal beneath the common sentence, so
      // there must be none.
      EXPECT_TRUE(got.error().Causes().empty());
    }
  }
}

TEST_F(MCPSurfaceTest, IdentityRefusesAPersonWhoLeftOrWasDisabled) {
  if (SetUpEnded()) return;
  const auto live = Client("live");
  auto [token, row] = Token("tok-member", live);
  // The same token is admitted first, which ties the later refusal to the change of membership.
  ASSERT_OK(surface->Identity(ctx, token));
  // The new list replaces the old one and leaves out ws, the workspace the token was issued for.
  // Still being a member of other_ws does not help.
  ASSERT_OK(st->Workspaces().SetMembers(ctx, person.ID, {other_ws.ID}));
  auto gone = surface->Identity(ctx, token);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), kMCPTokenRefused);
}

TEST_F(MCPSurfaceTest, ExposedNamesFollowTheStoredChoiceAndAnUnreadableOneExposesNothing) {
  if (SetUpEnded()) return;
  // No choice is stored yet, so every active tool is exposed except the internal tool_guide;
  // retired is missing because its row is disabled.
  auto all = surface->ExposedNames(ctx, ws.ID);
  ASSERT_OK(all);
  EXPECT_EQ(
      std::vector<std::string>(all->begin(), all->end()),
      (std::vector<std::string>{"broken", "calendar_read", "calendar_write", "current_time", "publish", "read_file"}));

  // The choice can only narrow the list. Enabling retired or an unknown name adds nothing, publish
  // is switched off, and tools it does not mention, such as broken, count as off.
  Choose(R"({"current_time":{"enabled":true},"publish":{"enabled":false},"retired":{"enabled":true},
            "no_such_tool":{"enabled":true},"read_file":{"enabled":true}})");
  auto some = surface->ExposedNames(ctx, ws.ID);
  ASSERT_OK(some);
  EXPECT_EQ(std::vector<std::string>(some->begin(), some->end()),
            (std::vector<std::string>{"current_time", "read_file"}));
  // The loadout is narrower than the exposed names: read_file passed the choice above but drops
  // out here.
  auto loadout = surface->Loadout(ctx, Caller());
  ASSERT_OK(loadout);
  // Nothing of the person's computer, nothing internal.
  EXPECT_EQ(Names(loadout->Schemas), std::vector<std::string>{"current_time"});
  EXPECT_FALSE(loadout->Handlers.contains("read_file"));
  EXPECT_FALSE(loadout->Handlers.contains("tool_guide"));

  // The shapes are an array, a string in place of the boolean, and a bare boolean in place of the
  // object. Each must give an error and not fall back to exposing everything, as a missing choice
  // does.
  for (std::string_view unreadable : {R"([{"current_time":{"enabled":true}}])", R"({"current_time":{"enabled":"yes"}})",
                                      R"({"current_time":true})"}) {
    SCOPED_TRACE(unreadable);
    Choose(unreadable);
    EXPECT_FALSE(surface->ExposedNames(ctx, ws.ID));
    EXPECT_FALSE(surface->Loadout(ctx, Caller()));
    auto call = surface->CallTool(ctx, Caller(), "current_time", "{}");
    EXPECT_FALSE(call);
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(MCPSurfaceTest, EachLoadoutHasAFreshAgentKey) {
  if (SetUpEnded()) return;
  std::vector<std::string> owners;
  auto d = MCPSurfaceDeps(a->Store, *a->OAuth, *a->Rights, *a->Inputs, a->Log);
  // The wrapped builder notes the owner key and passes the call on to the real one. It holds d and
  // owners by reference, so both must outlive this surface.
  MCPSurface recording({d.OAuth, d.Grants, d.Rights, d.Tools, d.Settings,
                        [&](const base::Context& c, int64_t w, int64_t u, const tool::Owner& owner,
                            const std::vector<std::string>& tools) {
                          owners.push_back(owner.Text());
                          return d.Build(c, w, u, owner, tools);
                        },
                        d.Log});
  ASSERT_OK(recording.Loadout(ctx, Caller()));
  ASSERT_OK(recording.Loadout(ctx, Caller()));
  ASSERT_EQ(owners.size(), 2U);
  EXPECT_NE(owners[0], owners[1]);
  // Two different keys are not enough: each must also parse as one that has an instance part.
  for (const auto& o : owners) EXPECT_TRUE(tool::Owner(o).Instance().has_value()) << o;
}

TEST_F(MCPSurfaceTest, ACallRunsOnlyWhenNobodyWouldHaveToApproveIt) {
  if (SetUpEnded()) return;
  const std::string approval =
      R"({"error":"this action requires a person's approval and cannot run over this surface","success":false})";
  // With not_enabled the call itself returns an error and the content is not looked at. Otherwise
  // there is an answer, whose is_error is separate from its text: current_time's own refusal is an
  // ordinary answer, while a validator's refusal is an error.
  struct Case {
    std::string tool;
    bool not_enabled;
    std::string content;
    bool is_error;
    bool ran;
  } cases[] = {
      {"publish", false, approval, true, false},
      {"calendar_write", false, approval, true, false},
      {"calendar_read", false, R"({"error":"the date is not a date","success":false})", true, false},
      {"current_time", false, R"({"error":"no such zone","success":false})", false, true},
      {"broken", false, R"({"error":"the tool failed","success":false})", true, true},
      {"tool_guide", true, "", false, false},
      {"read_file", true, "", false, false},
      {"no_such_tool", true, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Reset for each case, so the count below is 0 or 1 for this call alone.
    runs = 0;
    auto got = surface->CallTool(ctx, Caller(), c.tool, R"({"a":1})");
    if (c.not_enabled) {
      ASSERT_FALSE(got);
      // Checks for this very error, so a call that failed for some other reason does not pass as
      // not enabled.
      EXPECT_TRUE(base::Is(got.error(), ErrToolNotEnabled));
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(got->Content, c.content);
      EXPECT_EQ(got->IsError, c.is_error);
    }
    EXPECT_EQ(runs.load(), c.ran ? 1 : 0);
  }
  runs = 0;
  ASSERT_OK(surface->CallTool(ctx, Caller(), "current_time", R"({"zone":"x"})"));
  ASSERT_EQ(runs.load(), 1);
  EXPECT_EQ(last_call.WorkspaceID, ws.ID);
  EXPECT_EQ(last_call.UserID, person.ID);
  // The call belongs to no chat, computer or agent: session 0, an empty device and an empty owner,
  // even though the loadout is built under a fresh key.
  EXPECT_EQ(last_call.SessionID, 0);
  EXPECT_TRUE(last_call.DeviceID.empty());
  EXPECT_TRUE(last_call.Owner.Text().empty());
  EXPECT_EQ(last_call.Args, R"({"zone":"x"})");
  EXPECT_TRUE(last_call.NoConfirm);
}

TEST_F(MCPSurfaceTest, AMailSendWhoseValidatorAsksForApprovalIsNotSent) {
  if (SetUpEnded()) return;
  // The e-mail template's own validator marks a send for approval; were
  // the handler run, it would reach for the SMTP server at port 1 and fail.
  tool::Input in;
  in.Alias = "support_mail";
  in.Variant = "imap";
  in.DisplayName = "Support mail";
  in.Settings = base::Json{{"address", "help@example.test"},
                           {"password", "pw"},
                           {"imap.host", "127.0.0.1"},
                           {"imap.port", "1"},
                           {"imap.security", "tls"},
                           {"smtp.host", "127.0.0.1"},
                           {"smtp.port", "1"},
                           {"smtp.security", "tls"}};
  // No tool choice is stored in this test, so the new tool is exposed without being switched on.
  auto made = a->Custom->Create(ctx, ws.ID, "email", {}, in, {person.ID, person.Name}, false);
  ASSERT_OK(made);
  const std::string send = R"({"action":"send","to":["carol@example.test"],"subject":"hi","body":"hello"})";
  auto got = surface->CallTool(ctx, Caller(), made->Name, send);
  ASSERT_OK(got);
  EXPECT_EQ(got->Content,
            R"({"error":"this action requires a person's approval and cannot run over this surface","success":false})");
  EXPECT_TRUE(got->IsError);
}

}  // namespace
}  // namespace kuv::app
