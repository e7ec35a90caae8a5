// The built-in tools as the App registers them at start, each run through
// whole turns of the real runner with a scripted model on the test MariaDB:
// the clock in a remembered zone, the model tools behind their permissions
// and approval, recall of both notes, and the two guides.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/approval.h"
#include "agent/testkit.h"
#include "app/app.h"
#include "app/inputs.h"
#include "app/mcpservers.h"
#include "app/seeding.h"
#include "app/vendors.h"
#include "app/zones.h"
#include "mcp_fixture.h"
#include "store/parks/parks.h"
#include "testing/peer.h"
#include "tools/agentguide/agentguide.h"
#include "tools/brain/brain.h"
#include "tools/currenttime/currenttime.h"
#include "tools/integrations/integrations.h"
#include "tools/listmodels/listmodels.h"
#include "tools/recall/recall.h"
#include "tools/setmodelstatus/setmodelstatus.h"
#include "tools/skills/skills.h"
#include "tools/source.h"
#include "tools/toolguide/toolguide.h"

namespace kuv::app {
namespace {

using agent::Calls;
using agent::Says;
using agent::testkit::FrameLog;
using base::Json;

// Builds the real App over the base fixture's store and drives turns through a runner whose model
// answers from a script. A test first adds the model's replies to `provider`, then runs a turn,
// then reads what the person would have been sent from `log`. Permissions start out empty; Grant
// adds them.
class BuiltinToolsTest : public agent::testkit::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and `dir` takes the
    // finished path.
    std::string pattern = (std::filesystem::temp_directory_path() / "kuv-tools-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    cfg.UploadDir = dir + "/uploads";
    cfg.SessionSecret = secret;
    cfg.EncryptionKeys = "1:" + std::string(64, 'a');
    auto built = App::New(cfg, *store, logging::Logger());
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    a = std::move(*built);
    runner = MakeRunner();
  }
  void TearDown() override {
    // The App was built over the base fixture's store, so it goes before the base tears down, and
    // before its upload directory is deleted.
    a.reset();
    RuntimeTest::TearDown();
    // With an error code remove_all reports a failure instead of throwing out of TearDown. `dir`
    // is still empty when SetUp returned early.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  bool Ended() const { return IsSkipped() || HasFatalFailure(); }

  // Runs one turn; the frames are in `log`.
  void RunTurn(const agent::Turn& turn) {
    // Each turn gets a new log, so counts cover that turn alone. Whatever a test still needs from
    // an earlier turn, such as an approval card, has to be copied out before the next one.
    log = std::make_shared<FrameLog>();
    chat::Stream out(log, chat::Show{});
    auto r = runner->Run(ctx, out, turn);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // The model calls `tool` with `args`, then says "Done."; the tool frame's
  // message.
  Json CallOnce(const std::string& tool, const std::string& args, tool::Loadout loadout) {
    // Two replies are scripted because the runner asks the model again once the tool has answered;
    // the second reply ends the turn. The counter gives every call its own id: "call_1", then
    // "call_2".
    provider->Add(Calls({{"call_" + std::to_string(++calls), tool, args}}));
    provider->Add(Says({"Done."}));
    RunTurn(NewTurn(MakeSession(), "Go.", std::move(loadout)));
    auto done = log->OfType("tool");
    EXPECT_EQ(done.size(), 1u);
    // A failed assertion in RunTurn returns just from RunTurn, so this point can be reached
    // without a tool frame; a null Json then stands in for reading past the end.
    return done.empty() ? Json() : *done[0].Message;
  }
  // Loads a new loadout each time, so a test may change its copy without touching the next turn's.
  tool::Loadout Registered() { return a->Tools->Load(DefaultTools()); }
  // The registered tools with set_model_status's card waived.
  tool::Loadout Waived() {
    tool::Loadout l = Registered();
    // Replaces the validator alone. The call then goes to the handler without a card, and the
    // handler's own checks of arguments and permission still apply.
    l.Validators["set_model_status"] = [](const base::Context&, const tool::Call&) {
      return tool::Validation{.OK = true, .ApprovalWaived = true};
    };
    return l;
  }

  // A permission reaches a person by way of a role and a group: the role holds the permissions,
  // the group is given the role, and the person joins the group. Both Create calls fill in the ids
  // that AssignRole and AddMember use, so they come first. The assertions return from this
  // function alone, hence the ASSERT_NO_FATAL_FAILURE around its call.
  void Grant(std::vector<std::string> permissions) {
    ASSERT_TRUE(store->Workspaces().SetMembers(ctx, user_id, {workspace_id}).has_value());
    model::Role role;
    role.WorkspaceID = workspace_id;
    role.Name = "models";
    role.Permissions = std::move(permissions);
    ASSERT_TRUE(store->Roles().Create(ctx, role, {}).has_value());
    model::Group group;
    group.WorkspaceID = workspace_id;
    group.Name = "admins";
    ASSERT_TRUE(store->Groups().Create(ctx, group, {}).has_value());
    ASSERT_TRUE(store->Groups().AssignRole(ctx, workspace_id, group.ID, role.ID).has_value());
    ASSERT_TRUE(store->Groups().AddMember(ctx, workspace_id, group.ID, user_id).has_value());
  }

  std::string dir;
  config::Config cfg;
  std::unique_ptr<App> a;
  std::shared_ptr<agent::Runner> runner;
  std::shared_ptr<FrameLog> log;
  int calls = 0;
};

TEST_F(BuiltinToolsTest, TheAppRegistersTheBuiltInTools) {
  if (Ended()) return;
  std::vector<std::string> offered;
  // The names come back in alphabetical order, not in the order of registration, and the internal
  // tools are not among them.
  for (const auto& t : a->Tools->All()) offered.push_back(t.Schema.Name);
  EXPECT_EQ(offered,
            (std::vector<std::string>{"brain", "brain_write", "browser", "current_time", "edit_file", "find_files",
                                      "http_request", "list_models", "machine_info", "read_file", "read_image",
                                      "search_files", "set_model_status", "terminal", "write_file", "write_skill"}));
  // Internal tools are left out of the list above but can still be looked up by name.
  for (const char* internal : {"recall", "tool_guide"}) {
    auto s = a->Tools->Lookup(internal);
    ASSERT_TRUE(s.has_value()) << internal;
    EXPECT_EQ(s->Kind, "internal");
  }
  std::vector<std::string> loaded;
  // The default loadout does hold recall and tool_guide, and the integrations gateway too,
  // although All() names none of the three.
  for (const auto& s : Registered().Schemas) loaded.push_back(s.Name);
  EXPECT_EQ(loaded, (std::vector<std::string>{"current_time", "integrations", "list_models", "recall",
                                              "set_model_status", "tool_guide"}));
  // The templates: the HTTP API tool, the calendar tool, the mailbox, the
  // database query tool and the SSH tool.
  std::vector<std::string> templates;
  // Here too the order is by name: AddToolTemplates adds "query" first, yet it comes fourth.
  for (const auto& t : a->Templates->All()) templates.push_back(t->Name());
  EXPECT_EQ(templates, (std::vector<std::string>{"api", "calendar", "email", "query", "ssh"}));
}

// Pre-registering each name in turn shows the order: registration stops on
// the name already held, with the tools before it in and those after out.
TEST_F(BuiltinToolsTest, RegistrationFollowsItsOrderAndStopsAtATakenName) {
  if (Ended()) return;
  // `what` is captured by value because the handler outlives the call that made it.
  auto answers = [](const std::string& what) {
    return [what](const base::Context&, const tool::Call&) { return tool::Success(Json(what)); };
  };
  // A tool that needs no more than a name to occupy its place in a registry.
  auto made = [&](const std::string& name) {
    tool::Tool t;
    t.Schema.Name = name;
    t.Schema.Kind = "builtin";
    t.Handle = answers(name);
    return t;
  };
  // The test's stand-ins for the computer tools, the gateway and the web
  // request tool, among the sources the App registers.
  auto made_source = [&](std::vector<std::string> names) {
    std::vector<tool::Tool> tools;
    for (const auto& n : names) tools.push_back(made(n));
    return tools::Registering(std::move(tools));
  };
  // The names as registration reaches them, one by one. A source may bring several: machine_info
  // and terminal come from one, brain and brain_write from another.
  const std::vector<std::string> order = {"machine_info", "terminal",    "current_time",     "recall",
                                          "integrations", "list_models", "set_model_status", "http_request",
                                          "tool_guide",   "brain",       "brain_write",      "write_skill"};
  // The dependencies need an authorizer, but this test registers tools and runs none, so the
  // answer has no effect here.
  class Nobody final : public tool::Authorizer {
    base::Result<bool> Authorize(const base::Context&, int64_t, int64_t, std::string_view) override { return false; }
  } nobody;

  const tools::Deps deps{.Store = *store, .Authorizer = nobody};
  tools::Sources sources;
  sources.Add(made_source({"machine_info", "terminal"}));
  sources.Add(tools::currenttime::NewSource(deps));
  sources.Add(tools::recall::NewSource(deps));
  sources.Add(made_source({"integrations"}));
  sources.Add(tools::listmodels::NewSource(deps));
  sources.Add(tools::setmodelstatus::NewSource(deps));
  sources.Add(made_source({"http_request"}));
  sources.Add(tools::toolguide::NewSource());
  // The real source with its handlers replaced. The lambdas refer to `answers` and `made` by
  // reference, which holds because those are declared before `sources` and so outlive it.
  sources.Add(tools::brain::NewSource(tools::brain::Kit{
      .Read = [&](const std::vector<int64_t>&) { return answers("brain"); },
      .Write = [&](const std::vector<int64_t>&, model::Actor) { return answers("brain_write"); },
      .Validate = [](const std::vector<int64_t>&) { return tool::Validator(); },
  }));
  sources.Add(
      tools::skills::NewSource(tools::skills::Kit{.Writer = [&](model::Actor) { return made("write_skill"); }}));

  // First the undisturbed case: with no name taken, all twelve get in. Otherwise a missing name in
  // the loop below would prove nothing.
  tool::Registry all;
  ASSERT_TRUE(sources.Register(all).has_value());
  for (const auto& name : order) EXPECT_TRUE(all.Lookup(name).has_value()) << name;

  // With taken = 2, current_time is already held: machine_info and terminal get in, registration
  // fails at current_time, and recall and everything after it stay out. With taken = 1 the stop
  // falls inside the first source, whose machine_info remains. The same `sources` fills a new
  // registry each round, so Register must be repeatable.
  for (size_t taken = 0; taken < order.size(); ++taken) {
    tool::Registry r;
    ASSERT_TRUE(r.Register(made(order[taken])).has_value());
    auto failed = sources.Register(r);
    ASSERT_FALSE(failed.has_value()) << order[taken];
    EXPECT_EQ(failed.error().Message(), "tool \"" + order[taken] + "\": already registered");
    for (size_t i = 0; i < order.size(); ++i) {
      // The comparison includes `taken` itself, because the tool registered beforehand is still
      // found under that name.
      EXPECT_EQ(r.Lookup(order[i]).has_value(), i <= taken) << order[i] << " with " << order[taken] << " taken";
    }
  }
  EXPECT_EQ(all.Lookup("brain")->FriendlyName, "Knowledge");
  EXPECT_EQ(all.Lookup("brain_write")->Risk, "internal_write");
}

TEST_F(BuiltinToolsTest, CurrentTimeInTheRememberedZoneElseUTC) {
  if (Ended()) return;
  // No zone has been remembered yet, so the local reading falls back to UTC and must be the very
  // same text as `utc`, with its closing Z.
  Json utc = CallOnce("current_time", "{}", Registered());
  EXPECT_EQ(utc["status"], "completed");
  EXPECT_EQ(utc["output"]["zone"], "UTC");
  EXPECT_TRUE(utc["output"]["local"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(utc["output"]["local"], utc["output"]["utc"]);

  // An offset with a quarter of an hour in it shows up any rounding to whole or half hours: 12:00
  // UTC must read 17:45+05:45.
  a->Zones->RememberZone(ctx, user_id, "Asia/Kathmandu");
  Json kathmandu = CallOnce("current_time", "{}", Registered());
  const Json& clock = kathmandu["output"];
  EXPECT_EQ(clock["zone"], "Asia/Kathmandu");
  const std::string local = clock["local"];
  EXPECT_TRUE(local.ends_with("+05:45")) << local;
  // The same moment: local minus 5h45m is the UTC reading.
  auto back = base::ParseRFC3339(local);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(base::FormatRFC3339(*back), clock["utc"].get<std::string>());
  EXPECT_FALSE(clock["weekday"].get<std::string>().empty());
}

// The steps build on each other: the refusals need a person without permissions, so they all come
// before Grant, and the model is switched off last because the checks before that expect it to be
// active.
TEST_F(BuiltinToolsTest, ModelToolsNeedTheirPermissionsAndSwitchingNeedsApproval) {
  if (Ended()) return;
  Json denied = CallOnce("list_models", "{}", Registered());
  EXPECT_EQ(denied["status"], "failed");
  EXPECT_EQ(denied["output"].dump(), R"({"error":"you do not have permission to do this","success":false})");

  // Bad arguments are answered before the permission is looked at (the
  // card is waived here to reach the handler without an approval).
  for (const char* args : {R"({"model_id":1,"status":"Active"})", R"({"model_id":1,"status":"off"})"}) {
    Json bad = CallOnce("set_model_status", args, Waived());
    EXPECT_EQ(bad["output"]["error"], "status must be active or disabled") << args;
  }
  // The id is a string where a number is wanted, so reading the arguments fails before the status
  // is judged, valid as it is.
  Json unreadable = CallOnce("set_model_status", R"({"model_id":"1","status":"active"})", Waived());
  EXPECT_EQ(unreadable["output"]["error"], "the arguments were not understood");
  // With sound arguments the same person is now told about the permission, which proves that the
  // errors above came from an earlier check.
  EXPECT_EQ(CallOnce("set_model_status", R"({"model_id":1,"status":"active"})", Waived())["output"]["error"],
            "you do not have permission to do this");

  // Approved, but the person may not edit models: nothing changes.
  const std::string args = fmt::format(R"({{"model_id":{},"status":"disabled"}})", model_id);
  // One reply is enough: the turn stops at the approval card without asking the model again.
  provider->Add(Calls({{"call_park", "set_model_status", args}}));
  RunTurn(NewTurn(MakeSession(), "Switch it off.", Registered()));
  ASSERT_EQ(log->Types(), (std::vector<std::string>{"tool_preparing", "confirm_request"}));
  const Json card = *log->Frames().back().Message;
  EXPECT_EQ(card["title"], "Turn an AI model on or off");
  EXPECT_EQ(card["severity"], "admin_action");
  // Plays the person's approval. The card carries the plain token; the store finds the parked call
  // by the token's hash and marks it approved for this workspace and person. The next turn takes
  // the claimed park and the plain token as its Resume and has no message of its own. The reply is
  // scripted just before that turn, since the model speaks after the tool's result.
  auto resume = [&](const Json& c, int64_t session) {
    const std::string token = c["token"];
    auto claimed = store::parks::Of(*store).ClaimPark(ctx, agent::HashToken(token), "approved", workspace_id, user_id);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
    provider->Add(Says({"Done."}));
    agent::Turn t = NewTurn(session, "", Registered());
    t.Resume = agent::Resume{*claimed, true, token};
    RunTurn(t);
  };
  // The parked turn's session was made inline and its id not kept; it is the newest one, so the
  // highest id finds it.
  const int64_t refused_session = Count("SELECT MAX(id) FROM agent_sessions");
  ASSERT_NO_FATAL_FAILURE(resume(card, refused_session));
  auto outcome = log->OfType("tool");
  ASSERT_EQ(outcome.size(), 1u);
  // Approval does not stand in for the permission: the handler still checks it when the approved
  // call runs.
  EXPECT_EQ((*outcome[0].Message)["output"]["error"], "you do not have permission to do this");
  EXPECT_EQ(Text("SELECT status FROM ai_models WHERE id = ?", model_id), "active");

  // From here on the person may see and edit models, so the refusals below have another cause than
  // a missing permission.
  ASSERT_NO_FATAL_FAILURE(Grant({"models:view", "models:edit"}));
  // The exact text also fixes which fields the model is told about each entry.
  Json listed = CallOnce("list_models", "{}", Registered());
  EXPECT_EQ(
      listed["output"].dump(),
      fmt::format(R"({{"models":[{{"id":{},"model":"claude-test","type":"chat","status":"active"}}]}})", model_id));

  // A model of another workspace is no model of this one.
  Exec(
      "INSERT INTO workspaces (slug, name, created_at, updated_at) "
      "VALUES ('other', 'Other', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))");
  const int64_t other = Count("SELECT id FROM workspaces WHERE slug = 'other'");
  Exec(
      "INSERT INTO ai_vendors (workspace_id, vendor_key, name, status, created_at, updated_at) "
      "VALUES (?, 'anthropic', 'Anthropic', 'active', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
      other);
  // The SELECT supplies the vendor's id; the other workspace has just the one vendor inserted
  // above, so a single model is made.
  Exec(
      "INSERT INTO ai_models (workspace_id, vendor_id, model_key, status, created_at, updated_at) "
      "SELECT ?, id, 'theirs', 'active', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3) FROM ai_vendors WHERE workspace_id = ?",
      other, other);
  const int64_t theirs = Count("SELECT id FROM ai_models WHERE model_key = 'theirs'");
  // The card is waived and the permission is there, so what refuses this call is the check that
  // the model belongs to the workspace. The answer is worded as for an unknown id and does not
  // reveal that the model exists elsewhere.
  Json elsewhere =
      CallOnce("set_model_status", fmt::format(R"({{"model_id":{},"status":"disabled"}})", theirs), Waived());
  EXPECT_EQ(elsewhere["output"]["error"], "no such model in this workspace; call list_models for the valid ids");
  EXPECT_EQ(Text("SELECT status FROM ai_models WHERE id = ?", theirs), "active");

  provider->Add(Calls({{"call_park2", "set_model_status", args}}));
  // The session is kept in a variable this time, because the resumed turn has to run in the same
  // one.
  const int64_t session = MakeSession();
  RunTurn(NewTurn(session, "Switch it off.", Registered()));
  ASSERT_EQ(log->Types(), (std::vector<std::string>{"tool_preparing", "confirm_request"}));
  EXPECT_EQ(Text("SELECT status FROM ai_models WHERE id = ?", model_id), "active") << "nothing before approval";
  ASSERT_NO_FATAL_FAILURE(resume(*log->Frames().back().Message, session));
  outcome = log->OfType("tool");
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ((*outcome[0].Message)["output"].dump(), R"({"success":true,"model":"claude-test","status":"disabled"})");
  EXPECT_EQ(Text("SELECT status FROM ai_models WHERE id = ?", model_id), "disabled");
  // The change is recorded under a name with no user id beside it, although a person approved it.
  EXPECT_EQ(Text("SELECT updated_by_name FROM ai_models WHERE id = ?", model_id), "Gateway");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_models WHERE id = ? AND updated_by IS NULL", model_id), 1);
}

TEST_F(BuiltinToolsTest, RecallReadsBothNotes) {
  if (Ended()) return;
  Json empty = CallOnce("recall", "{}", Registered());
  // The literal needs its own delimiter: the text contains a closing bracket followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(empty["output"].dump(),
            R"j({"person":"(nothing remembered yet)","workspace":"(nothing remembered yet)"})j");

  // The spaces and the newline are kept on purpose: recall must return a note exactly as it was
  // stored, untrimmed.
  ASSERT_TRUE(store->Memory().SetUserMemory(ctx, workspace_id, user_id, "  Likes short answers.\n").has_value());
  ASSERT_TRUE(store->Memory().SetWorkspaceMemory(ctx, workspace_id, "Deploys happen on Tuesdays.").has_value());
  Json both = CallOnce("recall", "{}", Registered());
  EXPECT_EQ(both["output"].dump(),
            R"({"person":"  Likes short answers.\n","workspace":"Deploys happen on Tuesdays."})");
  // The scope, unlike the note, is cleaned first: blanks and capitals are ignored. The answer then
  // has one key instead of an empty second one.
  EXPECT_EQ(CallOnce("recall", R"({"scope":" PERSON "})", Registered())["output"].dump(),
            R"({"person":"  Likes short answers.\n"})");
  EXPECT_EQ(CallOnce("recall", R"({"scope":"workspace"})", Registered())["output"].dump(),
            R"({"workspace":"Deploys happen on Tuesdays."})");
  // An unknown scope is refused, not treated like a scope left out.
  Json wrong = CallOnce("recall", R"({"scope":"team"})", Registered());
  EXPECT_EQ(wrong["status"], "failed");
  EXPECT_EQ(wrong["output"]["error"], "scope must be \"person\", \"workspace\", or left out for both");
}

TEST_F(BuiltinToolsTest, ToolGuideFollowsTopicLinksOfTheTurnsTools) {
  if (Ended()) return;
  // A made-up tool with two linked topics joins the turn's tools, since the guide answers from the
  // topics that the tools of a turn carry.
  tool::Loadout l = Registered();
  tool::Schema crm;
  crm.Name = "crm_api";
  crm.Description = "Calls the CRM.";
  crm.Kind = "custom";
  crm.InputSchema = R"({"type":"object","properties":{}})";
  crm.Topics = {{"crm_api/auth", "Signing in", "Send the key.", {{"crm_api/paging", "companion", "for long lists"}}},
                {"crm_api/paging", "Paging", "Follow next.", {}}};
  l.Schemas.push_back(crm);
  l.Handlers["crm_api"] = [](const base::Context&, const tool::Call&) { return tool::Success(Json::object()); };
  // Done after crm_api has joined the loadout, so that the guide is bound over a list that
  // contains it.
  tools::toolguide::Bind(l, {});

  // Each call is a reply of its own, so the model is asked five times in this turn and the frames
  // follow the order of the calls: g1 is frames[0], g4 is frames[3].
  provider->Add(Calls({{"g1", "tool_guide", R"({"tool_name":"crm_api"})"}}));
  provider->Add(Calls({{"g2", "tool_guide", R"({"topic_id":"crm_api/auth"})"}}));
  provider->Add(Calls({{"g3", "tool_guide", R"({"topic_id":"crm_api/paging"})"}}));
  provider->Add(Calls({{"g4", "tool_guide", R"({"topic_id":"crm_api/nothing"})"}}));
  provider->Add(Says({"Read."}));
  RunTurn(NewTurn(MakeSession(), "How do I page?", l));
  auto frames = log->OfType("tool");
  ASSERT_EQ(frames.size(), 4u);
  const Json contents = (*frames[0].Message)["output"];
  EXPECT_EQ(contents["topics"][0]["id"], "crm_api/auth");
  const Json auth = (*frames[1].Message)["output"];
  // The link was declared on the auth topic, and its target id is what the model needs for the
  // next call, g3.
  ASSERT_EQ(auth["related"].size(), 1u);
  EXPECT_EQ(auth["related"][0]["topic_id"], "crm_api/paging");
  EXPECT_EQ((*frames[2].Message)["output"]["body"], "Follow next.");
  const Json miss = (*frames[3].Message)["output"];
  EXPECT_EQ((*frames[3].Message)["status"], "completed") << "a miss is an answer, not a failure";
  EXPECT_EQ(miss["found"], false);
  // The message tells the model how to go on, so its wording is part of what is tested.
  EXPECT_EQ(miss["message"],
            "There is no topic by that id. Call tool_guide with tool_name to see one ability's topics.");
  EXPECT_EQ(miss["guides_available"], Json::array({"crm_api"})) << "a tool with topics is guided";
}

TEST_F(BuiltinToolsTest, AgentGuideListsAndDescribesDelegates) {
  if (Ended()) return;
  tool::Loadout l = Registered();
  // agent_guide is not among the default tools, so the test adds both halves itself: the schema
  // the model sees and the handler that answers.
  l.Schemas.push_back(tools::agentguide::Schema());
  l.Handlers["agent_guide"] = tools::agentguide::New([] {
    return std::vector<tools::agentguide::Agent>{
        {.Key = "billing", .Name = "Billing", .Abilities = {{"invoices", "Invoices", "Reads invoices.", "Custom"}}},
        {.Key = "scribe", .Name = "Scribe"}};
  });
  provider->Add(Calls({{"a1", "agent_guide", "{}"}}));
  // Asked for as "Billing" and answered under the key "billing", so the model may use the name it
  // was shown.
  provider->Add(Calls({{"a2", "agent_guide", R"({"agent":"Billing"})"}}));
  provider->Add(Says({"Billing it is."}));
  RunTurn(NewTurn(MakeSession(), "Who handles invoices?", l));
  auto frames = log->OfType("tool");
  ASSERT_EQ(frames.size(), 2u);
  // Scribe has no abilities and is still listed, and the list leaves abilities out; those come
  // when one agent is asked for.
  EXPECT_EQ((*frames[0].Message)["output"]["agents"].dump(),
            R"([{"key":"billing","name":"Billing"},{"key":"scribe","name":"Scribe"}])");
  const Json billing = (*frames[1].Message)["output"];
  EXPECT_EQ(billing["agent"], "billing");
  EXPECT_EQ(billing["abilities"][0]["from"], "Custom");
  EXPECT_EQ(billing["abilities"][0]["tools"][0]["key"], "invoices");
}

// An agent given a knowledge base and a memory brain gets the brain tools
// bound to them through the App's tool sources, and the skill writer in
// its name.
TEST_F(BuiltinToolsTest, AnAgentWithABrainSearchesItAndKeepsNotesInATurn) {
  if (Ended()) return;
  ASSERT_TRUE(store->Workspaces().SetMembers(ctx, user_id, {workspace_id}).has_value());
  ASSERT_TRUE(a->Seeds->SyncTools(ctx, workspace_id).has_value());
  const model::Actor ada{user_id, "Ada"};
  // Returns the id that CreateBrain fills in. EXPECT is used because a lambda with a result cannot
  // contain ASSERT.
  auto brain = [&](const std::string& name) {
    model::Brain b;
    b.WorkspaceID = workspace_id;
    b.Name = name;
    EXPECT_TRUE(store->Brains().CreateBrain(ctx, b, ada).has_value());
    return b.ID;
  };
  const int64_t handbook = brain("Handbook");
  const int64_t memory = brain("Scout memory");
  // A brain of the same workspace that the agent is not given; its id is dropped because it must
  // not turn up in the results.
  brain("Finance");
  model::BrainCategory travel;
  travel.BrainID = handbook;
  travel.Name = "Travel";
  // The category has to be stored first, as the document below refers to it by the id set here.
  ASSERT_TRUE(store->Brains().CreateCategory(ctx, workspace_id, travel, ada).has_value());
  model::BrainDocument trains;
  trains.CategoryID = travel.ID;
  trains.Title = "Trains";
  trains.Content = "Second class for trips under four hours.";
  ASSERT_TRUE(store->Brains().SaveDocument(ctx, workspace_id, trains, {}, ada).has_value());

  // The agent is granted three tools and the Handbook as its one knowledge base. The memory brain
  // is not part of these grants; it comes in with the Fitting below.
  auto loadout =
      a->Inputs->Loadout(ctx, workspace_id, user_id, "", tool::OwnerOfSession(1),
                         TurnInputs::Grants{{"brain", "brain_write", "write_skill"}, {}, {handbook}, 0, "Scout"});
  ASSERT_TRUE(loadout.has_value()) << loadout.error().Message();
  // The Fitting works on `*loadout` itself, not on a copy: the tool added by Fit is found in
  // loadout->Schemas afterwards.
  tools::Fitting turn{.Ctx = ctx, .Loadout = *loadout, .WriterName = "Scout", .MemoryBrainID = memory};
  ASSERT_TRUE(a->Sources->Fit(tools::Phase::kMemory, turn).has_value());
  std::vector<std::string> names;
  for (const auto& s : loadout->Schemas) names.push_back(s.Name);
  // integrations, recall and tool_guide are there without having been granted. memory stands last,
  // outside the alphabetical order, because Fit appended it to a finished list.
  EXPECT_EQ(names, (std::vector<std::string>{"brain", "brain_write", "integrations", "recall", "tool_guide",
                                             "write_skill", "memory"}));

  // All three calls are in one reply, and their frames are read in the same order. The search text
  // is in lower case while the document says "Second class", so case must not matter. The memory
  // brain had no Travel category until this save; the one made above belongs to the Handbook.
  provider->Add(
      Calls({{"b1", "brain", R"({"operation":"discover"})"},
             {"b2", "brain", R"({"operation":"search","query":"second class"})"},
             {"m1", "memory", R"({"operation":"save","category":"Travel","title":"Trains","content":"Ask first."})"}}));
  provider->Add(Says({"Done."}));
  // The loadout is moved into the turn, so it may not be read after this line.
  RunTurn(NewTurn(MakeSession(), "How do we travel?", std::move(*loadout)));
  auto results = log->OfType("tool");
  ASSERT_EQ(results.size(), 3u);
  const Json discovered = (*results[0].Message)["output"];
  // One brain and not three: neither Finance nor the agent's own memory is offered as knowledge.
  ASSERT_EQ(discovered["brains"].size(), 1u) << discovered.dump();
  EXPECT_EQ(discovered["brains"][0]["brain"], "Handbook");
  const Json found = (*results[1].Message)["output"];
  ASSERT_EQ(found["count"], 1) << found.dump();
  EXPECT_EQ(found["results"][0]["title"], "Trains");
  const Json noted = (*results[2].Message)["output"];
  EXPECT_EQ(noted["memory"], "saved") << noted.dump();
  // Read back from the store, because the Handbook has a Trains document under Travel as well; the
  // brain's id shows that the note went to the memory and not there. The author is the agent's
  // name from WriterName, not the person's.
  auto note = store->Brains().Document(ctx, workspace_id, noted["id"].get<int64_t>());
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->BrainID, memory);
  EXPECT_EQ(note->CreatedByName, "Scout");
}

// ---- The integrations gateway ------------------------------------------------

// A turn's tools with `held` kept back from the model, reached through the
// registered gateway rebound over them, as a turn's loadout binds it.
tool::Loadout Gateway(const App& a, std::vector<tool::Tool> held) {
  // Starts with the gateway alone. For each held tool the handler goes in with the others, so the
  // runner can run it, while the schema goes to OnDemand instead of Schemas, so the model is not
  // offered it directly.
  tool::Loadout l = a.Tools->Load({"integrations"});
  for (auto& t : held) {
    // The handler goes first, as its key is read from the schema that the next line moves away.
    l.Handlers[t.Schema.Name] = std::move(t.Handle);
    l.OnDemand.push_back(std::move(t.Schema));
  }
  // The gateway's lambda gets a copy of its own, because `l` is a local that leaves this function.
  auto on_demand = l.OnDemand;
  l.Handlers["integrations"] = tools::integrations::New(
      [] {
        return std::vector<tools::Service>{{1, "CRM", "crm"}};
      },
      [on_demand] { return on_demand; });
  return l;
}

TEST_F(BuiltinToolsTest, AGatewayCallRunsTheNamedToolUnderItsOwnApproval) {
  if (Ended()) return;
  // Collects the arguments of each run, so an empty list proves that the tool has not been
  // touched.
  std::vector<std::string> ran;
  tool::Tool erase{.Schema = {.Name = "crm_delete_contact",
                              .FriendlyName = "Delete a contact",
                              .Description = "Deletes a contact.",
                              .InputSchema = R"({"type":"object"})",
                              .Kind = "mcp",
                              .Service = "CRM",
                              .Risk = "destructive",
                              .RequiresApproval = true},
                   .Handle = [&](const base::Context&, const tool::Call& call) -> base::Result<tool::Result> {
                     ran.push_back(call.Args);
                     return tool::Success(Json{{"deleted", true}});
                   }};
  // Each turn uses up its loadout, so a new one is made with a copy of `erase`. All the copies
  // write to the same `ran`.
  auto loadout = [&] { return Gateway(*a, {erase}); };

  // The gateway itself answers what it can; the tool stays held back.
  Json described = CallOnce("integrations", R"({"operation":"describe","tool":"crm_delete_contact"})", loadout());
  EXPECT_EQ(described["output"]["arguments"], Json::parse(R"({"type":"object"})"));
  EXPECT_TRUE(ran.empty());

  // The tool's own arguments sit inside the gateway's. The handler must receive the inner object,
  // so `ran` later holds {"id":"7"} and nothing of "operation" or "tool".
  const std::string call = R"({"operation":"call","tool":"crm_delete_contact","arguments":{"id":"7"}})";
  provider->Add(Calls({{"call_gw", "integrations", call}}));
  const int64_t session = MakeSession();
  RunTurn(NewTurn(session, "Delete contact 7.", loadout()));
  // The gateway needs no approval for describe, so the card here comes from the requirement of the
  // tool it was asked to call.
  ASSERT_EQ(log->Types(), (std::vector<std::string>{"tool_preparing", "confirm_request"}));
  const Json card = *log->Frames().back().Message;
  // The person must see what they are approving: the card has the title of the contact tool, not
  // of the gateway.
  EXPECT_EQ(card["title"], "Delete a contact") << card.dump();
  EXPECT_TRUE(ran.empty()) << "nothing runs before the person approves";

  const std::string token = card["token"];
  auto claimed = store::parks::Of(*store).ClaimPark(ctx, agent::HashToken(token), "approved", workspace_id, user_id);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  provider->Add(Says({"Deleted."}));
  // The resumed turn gets a loadout that holds the tool again, since the approved call is run from
  // that turn's handlers.
  agent::Turn resumed = NewTurn(session, "", loadout());
  resumed.Resume = agent::Resume{*claimed, true, token};
  RunTurn(resumed);
  // One entry, so the approved call ran exactly once.
  ASSERT_EQ(ran, (std::vector<std::string>{R"({"id":"7"})"}));
  auto outcome = log->OfType("tool");
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ((*outcome[0].Message)["output"], Json::parse(R"({"deleted":true})"));
  // The result is reported under the tool that ran, although the model called "integrations".
  EXPECT_EQ((*outcome[0].Message)["tool_name"], "crm_delete_contact");

  // A call of a tool the turn does not hold reaches the gateway, which
  // cannot run it.
  Json unheld = CallOnce("integrations", R"({"operation":"call","tool":"crm_other"})", loadout());
  EXPECT_EQ(unheld["output"]["error"], "this ability cannot run a tool by itself");
}

// Follows a gateway call over the wire: the handler comes from the App's MCP side and a live test
// server answers it.
TEST_F(BuiltinToolsTest, AGatewayCallReachesAConnectedMCPServersTool) {
  if (Ended()) return;
  // The test depends on a server program outside this one, so what is lacking is reported before
  // any attempt to start it.
  if (auto missing = mcpfixture::Missing(); !missing.empty()) KUV_PEER_MISSING() << missing;
  mcpfixture::Servers servers;
  ASSERT_TRUE(servers.Up());
  model::MCPServer docs;
  docs.WorkspaceID = workspace_id;
  docs.Name = "Docs";
  docs.URL = servers.MCP("open");
  docs.AuthType = "none";
  docs.Status = "active";
  docs.ToolPrefix = MCPToolPrefix(docs.Name);
  // Create fills in docs.ID, by which the handler below finds the server, so the row must be
  // stored first.
  ASSERT_TRUE(store->MCPServers().Create(ctx, docs, {}).has_value());
  // The tool has two names: the model and the gateway use "docs_echo", while the handler is made
  // with "echo", the name on the server itself. It does not ask for approval, so CallOnce can run
  // the turn to its end without a card.
  tool::Tool echo{.Schema = {.Name = "docs_echo",
                             .FriendlyName = "Echo",
                             .Description = "Says the message back.",
                             .InputSchema = R"({"type":"object"})",
                             .Kind = "mcp",
                             .Service = "Docs",
                             .Risk = "read_only"},
                  .Handle = a->MCP->ToolHandler(docs.ID, "echo")};
  Json answered = CallOnce("integrations", R"({"operation":"call","tool":"docs_echo","arguments":{"message":"hi"}})",
                           Gateway(*a, {echo}));
  EXPECT_EQ(answered["tool_name"], "docs_echo") << answered.dump();
  EXPECT_NE(answered["output"].dump().find("hi"), std::string::npos) << answered.dump();
  // The server's log may hold other requests than this one, so just the tools/call entries are
  // counted. Exactly one shows that the call got through and was not sent twice.
  size_t remote_calls = 0;
  for (const auto& r : servers.Log()) remote_calls += r["rpc"] == "tools/call" ? 1 : 0;
  EXPECT_EQ(remote_calls, 1u);
}

}  // namespace
}  // namespace kuv::app
