// The app area over HTTP: who finds which app and what its body shows them,
// pins, the checks that come before any lookup, the plan streamed while the
// model writes it, making, publishing, versions and copies, and the area's
// absence on a server without apps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

#include "api/apps_test_util.h"
#include "app/appmaking.h"
#include "app/apps.h"
#include "app/apps_test_fixture.h"
#include "apprunner/runner.h"
#include "testing/result.h"
#include "vendor_fixture.h"
#include "workshop/cage.h"

namespace kuv::api {
namespace {

using http::verb;

using AppAreaOffTest = testutil::APITest;

// The fixture here is the plain API one, without the apps setup. Both a missing route and a
// missing app answer 404, so the description is what tells them apart: "no such endpoint" comes
// from the router, while the lookups in the tests below say "resource not found".
TEST_F(AppAreaOffTest, AppAreaIsAbsentWithoutAnAppsFolder) {
  model::Workspace first, second;
  model::User admin;
  SetUpAdministrator(first, second, admin, "noapps-a", "noapps-b");
  auto r = Send(verb::get, "/v1/artifacts");
  EXPECT_EQ(r.status, http::status::not_found);
  EXPECT_EQ(r.Json().value("error_description", ""), "no such endpoint");
}

// Adds people and ready-made apps to the apps fixture, which supplies the workspace, the owner
// with a token, the store and the running server. The tests build their callers from two
// independent things, permission keys given by Person and grants set on one app, because the
// refusals depend on which of the two is absent.
class AppAreaTest : public testutil::AppsAPITest {
 protected:
  // Makes a member of the workspace, signs them in and returns the token that As sends. With no
  // keys the Grant call is left out, so the person has nothing beyond membership. The user is also
  // kept in people under the bare name, because grants need the ID and the token does not give it.
  std::string Person(const std::string& name, const std::vector<std::string>& keys) {
    auto u = MakeUser(name + "@example.com", "pw-" + name + "-1", {ws.ID});
    if (!keys.empty()) Grant(ws.ID, u.ID, keys);
    people[name] = u;
    return SignIn(name + "@example.com", "pw-" + name + "-1").first;
  }

  // A new app of the owner on the templates. Its first start is given up:
  // nothing of it runs or builds.
  model::Artifact Made(const std::string& name) {
    // The look is the first one of the catalog, so this needs a catalog with at least one look;
    // front() on an empty one is undefined.
    auto made = a->Apps->Making().Create(ctx, ws.ID, owner.ID,
                                         {.Name = name,
                                          .Description = "Notes the team keeps.",
                                          .Database = "sqlite",
                                          .Look = a->Apps->Catalog()->Looks.front().Key,
                                          .Plan = "A list of notes."});
    // EXPECT and not ASSERT, since a fatal gtest assertion returns without a value and cannot
    // stand in a function that returns one. On failure the caller goes on with an empty Artifact,
    // and its later checks fail too.
    EXPECT_OK(made);
    a->Apps->Stop();
    return made ? *made : model::Artifact{};
  }

  // Filled by Person alone. Reading a name that Person was not called with inserts an empty user
  // through operator[], so the call has to come before the grant that uses the ID.
  std::map<std::string, model::User> people;
};

// Asks for one app as three callers: its owner, a person with a grant and no keys, and a builder
// with no grant. At the end the owner's groups are taken away, which shows that ownership by
// itself does not open the app.
TEST_F(AppAreaTest, EachCallerSeesWhatTheRuleAllows) {
  auto shop = Record("shop");
  const std::string granted = Person("bea", {});
  const std::string builder_without_grant = Person("cy", {"apps:build"});
  ASSERT_OK(st->Artifacts().SetGrants(ctx, shop.ID, {.UserIDs = {people["bea"].ID}}));

  auto mine = As(owner_token, verb::get, "/v1/artifacts/" + shop.UID);
  ASSERT_EQ(mine.status, http::status::ok) << mine.body;
  auto body = mine.Json();
  // The owner's body and the grantee's mirror each other: "mine" is true and "owner" is absent
  // here, while further down "mine" is false and "owner" names the person.
  EXPECT_TRUE(body["mine"].get<bool>());
  EXPECT_EQ(body["plan"], "A list of orders.");
  EXPECT_EQ(body["state"]["status"], "stopped");
  EXPECT_EQ(body["dev"]["status"], "stopped");
  EXPECT_FALSE(body.contains("owner"));
  EXPECT_FALSE(body.contains("latest")) << "never versioned";
  EXPECT_EQ(body["database"]["key"], "sqlite");
  EXPECT_FALSE(body["database"]["name"].get<std::string>().empty());

  auto theirs = As(granted, verb::get, "/v1/artifacts");
  ASSERT_EQ(theirs.status, http::status::ok) << theirs.body;
  // Fatal, because the next line takes element 0 and must not run on an empty list.
  ASSERT_EQ(theirs.Json().size(), 1u);
  auto seen = theirs.Json()[0];
  EXPECT_FALSE(seen["mine"].get<bool>());
  EXPECT_EQ(seen["owner"], "ada");
  // The plan is blanked but its key stays, unlike the development fields in the loop below, whose
  // keys must be absent altogether.
  EXPECT_EQ(seen["plan"], "");
  for (const char* hidden : {"dev", "latest", "earlier_conversations", "chat_id", "build_only"}) {
    EXPECT_FALSE(seen.contains(hidden)) << hidden;
  }

  auto stranger = As(builder_without_grant, verb::get, "/v1/artifacts");
  // The list simply leaves the app out, and asking for it by its UID gives 404 rather than 403, so
  // the answer does not reveal that the app exists.
  EXPECT_EQ(stranger.body, "[]\n");
  EXPECT_EQ(As(builder_without_grant, verb::get, "/v1/artifacts/" + shop.UID).status, http::status::not_found);

  // The owner who lost "apps:build" needs a grant like anyone else.
  auto groups = st->Groups().ListForUser(ctx, owner.ID);
  ASSERT_OK(groups);
  // The app still records this user as its owner; only the group memberships go. The same request
  // that gave 200 at the start of the test must now give 404.
  for (const auto& g : *groups) ASSERT_OK(st->Groups().RemoveMember(ctx, ws.ID, g.ID, owner.ID));
  EXPECT_EQ(As(owner_token, verb::get, "/v1/artifacts/" + shop.UID).status, http::status::not_found);
}

// Both callers here hold a grant on the app, so each refusal comes from the route being the
// owner's and not from the app being hidden from them.
TEST_F(AppAreaTest, OwnerOnlyRoutesRefuseWhoeverHasAGrant) {
  auto shop = Record("till");
  const std::string granted = Person("dan", {});
  const std::string granted_builder = Person("eve", {"apps:build"});
  ASSERT_OK(st->Artifacts().SetGrants(ctx, shop.ID, {.UserIDs = {people["dan"].ID, people["eve"].ID}}));
  const std::string base = "/v1/artifacts/" + shop.UID;

  // The two statuses show the order of the checks. Without "apps:build" the permission check
  // refuses first, with 403; with it the request gets as far as the ownership check, which answers
  // 404.
  EXPECT_EQ(As(granted, verb::post, base + "/stop").status, http::status::forbidden);
  EXPECT_EQ(As(granted_builder, verb::post, base + "/stop").status, http::status::not_found);
  EXPECT_EQ(As(granted_builder, verb::delete_, base).status, http::status::not_found);
  // Without a mode the person with a grant gets 404, while mode=use on the same path gives them a
  // list, empty here as an array and not as null.
  EXPECT_EQ(As(granted, verb::get, base + "/conversations").status, http::status::not_found);
  auto used = As(granted, verb::get, base + "/conversations?mode=use");
  ASSERT_EQ(used.status, http::status::ok) << used.body;
  EXPECT_EQ(used.Json()["conversations"], base::Json::array());

  // The mode is checked before the app is looked up.
  auto wrong = As(granted, verb::get, "/v1/artifacts/app_nosuchapp/conversations?mode=Use");
  // The app in this path does not exist, so a lookup made first would have given 404. The value
  // also shows that the mode is case-sensitive: "Use" is not "use".
  EXPECT_EQ(wrong.status, http::status::bad_request);
  EXPECT_EQ(wrong.Json()["fields"]["mode"], "is develop or use");

  // Stopping an app that never ran answers its body.
  auto stopped = As(owner_token, verb::post, base + "/stop");
  ASSERT_EQ(stopped.status, http::status::ok) << stopped.body;
  EXPECT_EQ(stopped.Json()["state"]["status"], "stopped");
}

TEST_F(AppAreaTest, PinsAreLabelledWithinTheirLimits) {
  auto shop = Record("stall");
  const std::string pin = "/v1/artifacts/" + shop.UID + "/pin";

  // The fields come before the lookup: a bad colour on a missing app is 400.
  auto early = As(owner_token, verb::put, "/v1/artifacts/app_nosuchapp/pin", {{"title_color", "Red"}});
  // 400 and not 404 is the proof of the order, since the UID names no app.
  EXPECT_EQ(early.status, http::status::bad_request);
  EXPECT_EQ(early.Json()["fields"]["title_color"], "That is not one of the colours a title can have.");
  // Labelling does not create a pin: the app exists and is the caller's, yet PUT answers 404 until
  // the POST below has pinned it.
  EXPECT_EQ(As(owner_token, verb::put, pin, {{"title", "Mine"}}).status, http::status::not_found) << "not pinned yet";

  // Pinning twice gives the same answer, and the count of stored pins further down must still be
  // 1. Unpinning at the end of the test is repeatable in the same way.
  EXPECT_EQ(As(owner_token, verb::post, pin).status, http::status::no_content);
  EXPECT_EQ(As(owner_token, verb::post, pin).status, http::status::no_content);
  // An empty field means that only the status is compared; otherwise the named field must be among
  // the reported problems.
  struct Case {
    base::Json body;
    http::status want;
    std::string field;
  };
  // The title is trimmed before it is measured: 2 + 255 + 2 characters are sent in the first row
  // and 255 remain, which is the limit. 256 is one too many, and so is 255 plus one accented
  // letter. An empty colour and null values are accepted. The rows run in order against the same
  // pin.
  const std::vector<Case> cases = {
      {{{"title", "  " + std::string(255, 'x') + "  "}}, http::status::no_content, ""},
      {{{"title", std::string(256, 'x')}}, http::status::bad_request, "title"},
      {{{"title", std::string(255, 'x') + "é"}}, http::status::bad_request, "title"},
      {{{"title_color", "teal"}}, http::status::no_content, ""},
      {{{"title_color", ""}}, http::status::no_content, ""},
      {{{"title", nullptr}, {"title_color", nullptr}}, http::status::no_content, ""},
  };
  for (const auto& c : cases) {
    auto r = As(owner_token, verb::put, pin, c.body);
    EXPECT_EQ(r.status, c.want) << c.body.dump() << " " << r.body;
    if (!c.field.empty()) {
      EXPECT_TRUE(r.Json()["fields"].contains(c.field)) << r.body;
    }
  }
  // Read from the store and not over HTTP, so that a doubled row could not be hidden by the way
  // the list is drawn.
  auto pins = st->Artifacts().Pins(ctx, ws.ID, owner.ID);
  ASSERT_OK(pins);
  ASSERT_EQ(pins->size(), 1u);
  // The chat list draws a pinned app's icon as the Apps page does: a tone
  // even where none was chosen, and the glyph as shapes, not as text.
  auto listed = As(owner_token, verb::get, "/v1/chat/chats");
  ASSERT_EQ(listed.status, http::status::ok) << listed.body;
  auto page = As(owner_token, verb::get, "/v1/artifacts/" + shop.UID);
  ASSERT_EQ(page.status, http::status::ok) << page.body;
  ASSERT_EQ(listed.Json()["pinned_apps"].size(), 1u) << listed.body;
  const base::Json icon = listed.Json()["pinned_apps"][0]["icon"];
  // Compares the whole icon object with the one on the app's own page, so a change to how one of
  // the two routes draws icons has to be made for the other as well.
  EXPECT_EQ(icon, page.Json()["icon"]);
  // value() falls back to "" when the key is absent, so a missing tone fails here just as an empty
  // one does.
  EXPECT_NE(icon.value("tone", ""), "") << icon.dump();
  EXPECT_EQ(As(owner_token, verb::delete_, pin).status, http::status::no_content);
  EXPECT_EQ(As(owner_token, verb::delete_, pin).status, http::status::no_content);
}

// Sends refused forms to both the making and the planning route, then looks in the store to see
// that neither left an app behind.
TEST_F(AppAreaTest, NewAppsAreCheckedBeforeAnythingIsMade) {
  auto r = As(owner_token, verb::post, "/v1/artifacts",
              {{"name", std::string(121, 'n')},
               {"description", "d"},
               {"database", "sqlite"},
               {"look", a->Apps->Catalog()->Looks.front().Key}});
  ASSERT_EQ(r.status, http::status::bad_request) << r.body;
  // Two faults in one form are reported together: the name is 121 characters, one over the limit,
  // and the plan was left out. Validation must therefore not stop at the first problem.
  EXPECT_EQ(r.Json()["fields"]["name"], "is at most 120 characters");
  EXPECT_EQ(r.Json()["fields"]["plan"], "is required");

  auto plan =
      As(owner_token, verb::post, "/v1/artifacts/plan",
         {{"name", std::string(121, 'n')}, {"description", ""}, {"database", "sqlite"}, {"look", "no-such-look"}});
  ASSERT_EQ(plan.status, http::status::bad_request) << plan.body;
  // The planning form has the same limit on the name, but here an empty description is the second
  // problem, and no plan is sent because this route is the one that writes it.
  EXPECT_EQ(plan.Json()["fields"]["name"], "is at most 120 characters");
  EXPECT_EQ(plan.Json()["fields"]["description"], "is required");

  const std::string plain = Person("fay", {});
  EXPECT_EQ(As(plain, verb::get, "/v1/artifacts/options").status, http::status::forbidden);
  auto options = As(owner_token, verb::get, "/v1/artifacts/options");
  ASSERT_EQ(options.status, http::status::ok) << options.body;
  EXPECT_TRUE(options.Json()["databases"].is_array());
  EXPECT_TRUE(options.Json()["tools"].is_array());
  auto apps = st->Artifacts().InWorkspace(ctx, ws.ID);
  ASSERT_OK(apps);
  EXPECT_TRUE(apps->empty());
}

// Goes through the console's routes as a person with "apps:manage": the settings, the list, the
// access form and the edit form. An app recorded in a second workspace shows where this person's
// reach ends.
TEST_F(AppAreaTest, TheConsoleManagesTheWorkspacesAppsOnly) {
  const std::string admin = Person("gus", {"apps:manage"});
  // Owning and building apps does not open the console; it has its own key, which the owner lacks.
  EXPECT_EQ(As(owner_token, verb::get, "/v1/apps").status, http::status::forbidden);

  auto empty = As(admin, verb::get, "/v1/apps");
  ASSERT_EQ(empty.status, http::status::ok) << empty.body;
  EXPECT_EQ(empty.Json()["apps"], base::Json::array());
  // With nothing saved yet, every one of these settings reads as allowed.
  for (const char* flag : {"allow_mariadb", "allow_postgres", "allow_sqlite", "allow_ask"}) {
    EXPECT_TRUE(empty.Json()["settings"][flag].get<bool>()) << flag;
  }
  // allow_ask alone does not make a valid form, and the problem is reported on allow_mariadb.
  auto ask_only = As(admin, verb::put, "/v1/apps/settings", {{"allow_ask", true}});
  EXPECT_EQ(ask_only.status, http::status::bad_request);
  EXPECT_TRUE(ask_only.Json()["fields"].contains("allow_mariadb"));
  auto sqlite = As(admin, verb::put, "/v1/apps/settings", {{"allow_sqlite", true}});
  ASSERT_EQ(sqlite.status, http::status::ok) << sqlite.body;
  // Saving replaces the settings as a whole: the form before this named only allow_sqlite, and
  // allow_mariadb, which was true until then, now reads false.
  EXPECT_FALSE(As(admin, verb::get, "/v1/apps").Json()["settings"]["allow_mariadb"].get<bool>());

  auto shop = Record("kiosk");
  auto team = st->Groups().ListForUser(ctx, owner.ID);
  ASSERT_OK(team);
  // One person and one group are granted, so that the later PUT, which names only the person, has
  // a group grant to remove.
  ASSERT_OK(st->Artifacts().SetGrants(ctx, shop.ID, {.UserIDs = {people["gus"].ID}, .GroupIDs = {team->front().ID}}));
  auto listed = As(admin, verb::get, "/v1/apps");
  ASSERT_EQ(listed.Json()["apps"].size(), 1u);
  auto row = listed.Json()["apps"][0];
  EXPECT_EQ(row["owner"], "ada");
  EXPECT_EQ(row["status"], "stopped");
  EXPECT_EQ(row["people"], base::Json::array({"gus"}));
  EXPECT_EQ(row["tools"], base::Json::array());

  // A list left out removes every grant of its kind; a person of another
  // workspace is refused as a field.
  const std::string access = "/v1/apps/" + shop.UID + "/access";
  // The body has "users" and no "groups". The form read back next must show an empty group list.
  EXPECT_EQ(As(admin, verb::put, access, {{"users", {people["gus"].ID}}}).status, http::status::no_content);
  auto form = As(admin, verb::get, access);
  ASSERT_EQ(form.status, http::status::ok) << form.body;
  EXPECT_EQ(form.Json()["groups"], base::Json::array());
  EXPECT_EQ(form.Json()["owner"], "ada");
  auto elsewhere = MakeWorkspace("appsarea-other");
  auto outsider = MakeUser("hal@example.com", "pw-hal-1", {elsewhere.ID});
  auto refused = As(admin, verb::put, access, {{"users", {outsider.ID}}});
  EXPECT_EQ(refused.status, http::status::bad_request);
  EXPECT_EQ(refused.Json()["fields"]["users"], "everybody it is given to must be in this workspace");

  // Written straight into the store, as an app of the other workspace with its own owner. It is a
  // real record, so the 404 answers below come from the workspace not matching and not from an
  // unknown UID.
  model::Artifact theirs;
  theirs.WorkspaceID = elsewhere.ID;
  theirs.UserID = outsider.ID;
  theirs.Handle = "theirs";
  theirs.Name = "theirs";
  theirs.Database = "sqlite";
  ASSERT_OK(st->Artifacts().Create(ctx, theirs));
  for (const char* form_of : {"/access", "/tools"}) {
    EXPECT_EQ(As(admin, verb::get, "/v1/apps/" + theirs.UID + form_of).status, http::status::not_found) << form_of;
  }
  EXPECT_EQ(As(admin, verb::delete_, "/v1/apps/" + theirs.UID).status, http::status::not_found);

  auto renamed =
      As(admin, verb::put, "/v1/apps/" + shop.UID, {{"name", ""}, {"icon", "initial"}, {"data_access", "everything"}});
  ASSERT_EQ(renamed.status, http::status::bad_request) << renamed.body;
  // Again both problems come in one answer: the empty name and a data_access value that is not
  // accepted.
  EXPECT_TRUE(renamed.Json()["fields"].contains("name"));
  EXPECT_TRUE(renamed.Json()["fields"].contains("data_access"));
}

// The area on a loopback port, with the Gateway on a model of the vendor
// fixture.
class AppPlanTest : public AppAreaTest {
 protected:
  // Starts the parent first, then the vendor, then the listener. The port is read last because it
  // is known only once serving has started.
  void SetUp() override {
    AppAreaTest::SetUp();
    // A fatal failure inside the parent's SetUp returns from that function only, so it has to be
    // asked about here; otherwise the lines below would use an app that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    vendor_id = app::testutil::FixtureVendor(*a, ctx, ws.ID, vendors.BaseURL());
    ASSERT_NO_FATAL_FAILURE(serving.Start(*router));
    port = serving.Port();
  }
  // Undoes SetUp in reverse, so no request can arrive while the parent is being taken down. gtest
  // calls TearDown even after SetUp returned early, so Stop may run without a Start before it.
  void TearDown() override {
    serving.Stop();
    AppAreaTest::TearDown();
  }
  // Needs the vendor_id that SetUp stores. A test may call it again to switch models midway, as
  // the plan test does.
  void UseModel(const std::string& key) { app::testutil::UseGatewayModel(*a, ctx, ws.ID, vendor_id, key); }
  // The whole answer of one POST over the network.
  http::response<http::string_body> Post(const std::string& path, const base::Json& body) {
    namespace asio = boost::asio;
    // Each call opens a connection of its own and blocks until the answer is complete. The Boost
    // calls used here throw on a network error, which gtest reports as a failed test.
    asio::io_context ioc;
    boost::beast::tcp_stream s(ioc);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    http::request<http::string_body> req(http::verb::post, path, 11);
    req.set(http::field::host, "kuv.test");
    req.set(http::field::authorization, "Bearer " + owner_token);
    req.set(http::field::content_type, "application/json");
    req.body() = body.dump();
    // Sets Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    // Returns when the message has ended, so a streamed answer arrives here in one piece. The
    // tests can check the order of its events but not when each was sent.
    http::read(s, buf, res);
    return res;
  }
  // The stream's events by type, and its comments as "comment".
  static std::vector<base::Json> Events(const std::string& body) {
    // Cuts the body at blank lines. For ": x", a blank line and then "data: {...}", the first
    // block is bytes 0 to 2, the search goes on at 5, and the result is a comment followed by the
    // parsed object.
    std::vector<base::Json> out;
    for (size_t at = 0; at < body.size();) {
      size_t end = body.find("\n\n", at);
      // A last block without its closing blank line is still taken, and the step of 2 then carries
      // the position past the end, which ends the loop.
      if (end == std::string::npos) end = body.size();
      const std::string block = body.substr(at, end - at);
      if (block.starts_with("data: ")) {
        out.push_back(base::Json::parse(block.substr(6)));
      } else if (block.starts_with(":")) {
        out.push_back({{"type", "comment"}});
      } else {
        // Anything unexpected is kept as an event instead of being skipped, so that comparing the
        // whole list fails and shows the text.
        out.push_back({{"type", "torn"}, {"text", block}});
      }
      at = end + 2;
    }
    return out;
  }
  // The name is 120 characters, the longest that is accepted; 121 is refused in the test of new
  // apps. Plan is left unset, since planning comes before it.
  app::NewApp Idea() {
    return {.Name = std::string(120, 'n'),
            .Description = "Notes the team keeps.",
            .Database = "sqlite",
            .Look = a->Apps->Catalog()->Looks.front().Key};
  }
  base::Json IdeaJson(const app::NewApp& idea) {
    return {{"name", idea.Name}, {"description", idea.Description}, {"database", idea.Database}, {"look", idea.Look}};
  }

  vendorfixture::Server vendors;
  int64_t vendor_id = 0;
  testutil::LoopbackServing serving;
  int port = 0;
};

TEST_F(AppPlanTest, ThePlanStreamsAsTheModelWritesItAndTheAppIsMadeFromIt) {
  ASSERT_NO_FATAL_FAILURE(UseModel("gpt-plan"));
  auto drafted = Post("/v1/artifacts/plan", IdeaJson(Idea()));
  ASSERT_EQ(drafted.result(), http::status::ok) << drafted.body();
  EXPECT_EQ(drafted[http::field::content_type], "text/event-stream");
  // no-transform and the X-Accel-Buffering header, which nginx obeys, ask proxies on the way not
  // to hold back or rewrite the stream, so events reach the browser as they are written.
  EXPECT_EQ(drafted[http::field::cache_control], "no-cache, no-transform");
  EXPECT_EQ(drafted["X-Accel-Buffering"], "no");
  const std::string plan = "## What it is for\nNotes the team keeps.\n\n## The screens\n- Notes: every note.";
  // The whole list is compared, so an extra, missing, torn or reordered event fails. The model's
  // status line appears as narration, and the plan's text comes only once, complete, in the
  // closing event.
  EXPECT_EQ(Events(drafted.body()), (std::vector<base::Json>{{{"type", "thinking"}},
                                                             {{"type", "narration"}, {"text", "Saying what it is for"}},
                                                             {{"type", "thinking"}},
                                                             {{"type", "done"}, {"plan", plan}}}))
      << drafted.body();

  // A model that writes status lines alone ends the stream with its error.
  ASSERT_NO_FATAL_FAILURE(UseModel("gpt-plan-only"));
  auto none = Events(Post("/v1/artifacts/plan", IdeaJson(Idea())).body());
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(none.back(),
            (base::Json{{"type", "error"},
                        {"message", "The plan could not be written just now. Try again, or write it yourself."}}));
  // The stream has one kind of ending: after an error there must be no "done" anywhere, or a
  // client could take an empty plan for a finished one.
  for (const auto& e : none) EXPECT_NE(e["type"], "done");
  EXPECT_TRUE(logs.Has("an app's plan could not be written"));

  base::Json create = IdeaJson(Idea());
  create["plan"] = "  " + plan + "\n";
  auto made = As(owner_token, verb::post, "/v1/artifacts", create);
  ASSERT_EQ(made.status, http::status::created) << made.body;
  auto body = made.Json();
  EXPECT_EQ(body["plan"], plan) << "stored trimmed";
  EXPECT_TRUE(body["id"].get<std::string>().starts_with("app_"));
  EXPECT_FALSE(body.value("chat_id", "").empty()) << "made with its development conversation";
  EXPECT_EQ(As(owner_token, verb::get, "/v1/artifacts").Json().size(), 1u);
  // Creating an app sets off its first start; giving it up here, as Made does, keeps the test from
  // waiting on a build.
  a->Apps->Stop();
}

// Uses two apps of the owner: one made here that has not run, and one that came with its build but
// without its source. A table of refusals is run first, then the publishing offers, a successful
// copy and the deletion.
TEST_F(AppAreaTest, PublishingVersionsAndCopiesAnswerTheOwnerOnly) {
  auto notes = Made("Team notes");
  auto carried = Record("carried", true);
  std::filesystem::create_directories(cfg.AppsDir + "/carried");
  const std::string granted = Person("dan", {});
  const std::string granted_builder = Person("eve", {"apps:build"});
  // Both people get both apps, so none of their refusals below can be put down to a missing grant.
  for (int64_t id : {notes.ID, carried.ID}) {
    ASSERT_OK(st->Artifacts().SetGrants(ctx, id, {.UserIDs = {people["dan"].ID, people["eve"].ID}}));
  }
  const std::string base = "/v1/artifacts/" + notes.UID;
  const std::string not_run = "The app has not run yet. Start the version in development, then publish.";
  const std::string elsewhere =
      "This app came here with its build and not its source, so it is used here and developed where it came from.";

  struct Case {
    std::string who;
    verb method;
    std::string path;
    base::Json body;
    http::status want;
    std::string said;  // the error's description, or the one field's problem
  };
  // On publish and copy, a person without "apps:build" gets 403; a builder who is not the owner
  // gets 404, or for copy a problem on the field. For the owner, bad input comes before the app's
  // state: 2001 characters give 400, while 2000 pass the limit and meet the 409 for not having
  // run. Likewise number 0 is a 400, and 7, a possible number that this app lacks, a 409.
  const std::vector<Case> cases = {
      {granted, verb::get, base + "/versions", nullptr, http::status::not_found, "resource not found"},
      {granted, verb::post, base + "/back", {{"number", 1}}, http::status::not_found, "resource not found"},
      {granted, verb::get, base + "/publish", nullptr, http::status::forbidden, ""},
      {granted, verb::post, base + "/publish", {{"words", ""}}, http::status::forbidden, ""},
      {granted, verb::post, "/v1/artifacts/copy", {{"from", notes.UID}}, http::status::forbidden, ""},
      {granted_builder, verb::get, base + "/publish", nullptr, http::status::not_found, "resource not found"},
      {granted_builder, verb::post, base + "/publish", {{"words", ""}}, http::status::not_found, "resource not found"},
      {granted_builder, verb::get, base + "/versions", nullptr, http::status::not_found, "resource not found"},
      {owner_token, verb::post, "/v1/artifacts/" + carried.UID + "/develop/start", nullptr, http::status::conflict,
       elsewhere},
      {owner_token, verb::post, "/v1/artifacts/" + carried.UID + "/develop/open", nullptr, http::status::conflict,
       elsewhere},
      {owner_token, verb::post, base + "/start", nullptr, http::status::ok, ""},
      {owner_token,
       verb::post,
       base + "/back",
       {{"number", 0}},
       http::status::bad_request,
       "is the version to go back to"},
      {owner_token, verb::post, base + "/back", {{"number", 7}}, http::status::conflict, "This app has no version 7."},
      {owner_token,
       verb::post,
       "/v1/artifacts/" + carried.UID + "/back",
       {{"number", 1}},
       http::status::conflict,
       elsewhere},
      {owner_token,
       verb::post,
       base + "/publish",
       {{"words", std::string(2001, 'w')}},
       http::status::bad_request,
       "is at most 2000 characters"},
      {owner_token,
       verb::post,
       base + "/publish",
       {{"words", std::string(2000, 'w')}},
       http::status::conflict,
       not_run},
      {owner_token,
       verb::post,
       "/v1/artifacts/" + carried.UID + "/publish",
       {{"words", ""}},
       http::status::conflict,
       elsewhere},
      {granted_builder,
       verb::post,
       "/v1/artifacts/copy",
       {{"from", notes.UID}, {"name", "Mine now"}, {"description", "d"}},
       http::status::bad_request,
       "is not one of your apps"},
      {owner_token,
       verb::post,
       "/v1/artifacts/copy",
       {{"from", carried.UID}, {"name", "Again"}, {"description", "d"}},
       http::status::bad_request,
       "came here with its build and not its source, so it cannot be copied"},
  };
  for (const auto& c : cases) {
    auto r = As(c.who, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.want) << c.path << " " << c.body.dump() << ": " << r.body;
    if (c.said.empty()) continue;
    auto j = r.Json();
    // Takes the message of the field when exactly one is reported, otherwise the description.
    // Number 0 gives one field, so its text is compared; an answer with two fields would fall back
    // to the description and fail the comparison, which keeps each row to a single problem.
    const std::string said = j.contains("fields") && j["fields"].size() == 1 ? j["fields"].begin()->get<std::string>()
                                                                             : j.value("error_description", "");
    EXPECT_EQ(said, c.said) << c.path << " " << c.body.dump();
  }

  EXPECT_FALSE(logs.Has("an app could not be started")) << "starting what was never published is no failure";
  auto offer = As(owner_token, verb::get, base + "/publish");
  ASSERT_EQ(offer.status, http::status::ok) << offer.body;
  // The offer answers 200 even when publishing is impossible: it names the number the version
  // would get, 1, and the reason it cannot be made yet. The app without source gets number 0.
  EXPECT_EQ(offer.Json(), (base::Json{{"number", 1}, {"cannot", not_run}}));
  EXPECT_EQ(As(owner_token, verb::get, "/v1/artifacts/" + carried.UID + "/publish").Json(),
            (base::Json{{"number", 0}, {"cannot", elsewhere}}));
  auto versions = As(owner_token, verb::get, base + "/versions");
  ASSERT_EQ(versions.status, http::status::ok) << versions.body;
  EXPECT_EQ(versions.Json(), (base::Json{{"versions", base::Json::array()}}));
  auto body = As(owner_token, verb::get, base).Json();
  EXPECT_FALSE(body.contains("published")) << "never published";
  EXPECT_FALSE(body.contains("cannot_copy"));
  EXPECT_EQ(As(owner_token, verb::get, "/v1/artifacts/" + carried.UID).Json()["cannot_copy"],
            "It came here with its build and not its source, so it cannot be copied.");
  EXPECT_FALSE(As(granted, verb::get, "/v1/artifacts/" + carried.UID).Json().contains("cannot_copy"))
      << "only its owner is told";

  auto copy = As(owner_token, verb::post, "/v1/artifacts/copy",
                 {{"from", notes.UID}, {"name", "  Team notes 2 "}, {"description", "The copy."}, {"records", true}});
  ASSERT_EQ(copy.status, http::status::created) << copy.body << logs.Text();
  // The name was sent with spaces around it and is stored trimmed.
  EXPECT_EQ(copy.Json()["name"], "Team notes 2");
  EXPECT_TRUE(copy.Json()["mine"].get<bool>());
  EXPECT_NE(copy.Json()["id"], notes.UID);
  // An app's folder is named by its handle, not by its UID or its name. The check at the end
  // relies on the same rule to see that deleting removes the folder.
  EXPECT_TRUE(std::filesystem::exists(cfg.AppsDir + "/" + copy.Json()["handle"].get<std::string>()));

  EXPECT_EQ(As(owner_token, verb::delete_, base).status, http::status::no_content);
  for (const char* after : {"", "/publish", "/versions"}) {
    EXPECT_EQ(As(owner_token, verb::get, base + after).status, http::status::not_found) << after;
  }
  EXPECT_FALSE(std::filesystem::exists(cfg.AppsDir + "/" + notes.Handle));
}

// Follows one app from its first run through publishing to the page that a person with a grant
// opens, including a script file and its caching.
TEST_F(AppAreaTest, APublishedVersionIsWhatItsPeopleOpen) {
  auto notes = Made("Field log");
  // The server starts again with the runner's small app as the source,
  // which builds in seconds.
  router.reset();
  // The router was built on this object, so it is dropped first and made again only after Build
  // has supplied a new one.
  a.reset();
  ASSERT_NO_FATAL_FAILURE(Build());
  router = serve::NewRouter(*a);
  const std::string root = cfg.AppsDir + "/" + notes.Handle;
  app::testutil::UseSmallApp(root);
  std::filesystem::create_directories(root + "/web/dist/assets");
  // The folder is created beforehand because ofstream does not make directories. The temporary
  // stream closes at the end of the statement, so the file is complete before the run starts.
  std::ofstream(root + "/web/dist/assets/app.js") << "console.log('notes')";
  // Has to come before publishing; an app that has not run is refused with 409, as the test above
  // shows.
  ASSERT_NO_FATAL_FAILURE(app::testutil::RunPendingOf(*a->Apps, ctx, cfg.AppsDir, notes));
  const std::string granted = Person("fay", {});
  ASSERT_OK(st->Artifacts().SetGrants(ctx, notes.ID, {.UserIDs = {people["fay"].ID}}));
  const std::string base = "/v1/artifacts/" + notes.UID;

  auto published = As(owner_token, verb::post, base + "/publish", {{"words", "The first notes."}});
  ASSERT_EQ(published.status, http::status::ok) << published.body << logs.Text();
  EXPECT_EQ(published.Json()["published"], 1);
  EXPECT_EQ(published.Json()["latest"], 1);
  EXPECT_EQ(As(granted, verb::get, base).Json()["published"], 1) << "everyone sees the version in use";
  // Version 1 is in use, so the next would be 2. The exact comparison also shows that "cannot" is
  // gone now that the app has run.
  EXPECT_EQ(As(owner_token, verb::get, base + "/publish").Json(), (base::Json{{"number", 2}, {"published", 1}}));

  auto versions = As(owner_token, verb::get, base + "/versions");
  ASSERT_EQ(versions.status, http::status::ok) << versions.body;
  ASSERT_EQ(versions.Json()["versions"].size(), 1u) << versions.body;
  auto first = versions.Json()["versions"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // Order counts as well as presence: the list is not alphabetical, so the JSON type keeps the
  // order in which the server wrote the keys. Adding or moving a key there means changing this
  // list.
  EXPECT_EQ(keys, (std::vector<std::string>{"number", "note", "created_at", "latest", "in_use", "published_at",
                                            "published_by", "words"}));
  EXPECT_EQ(first["note"], "The first notes.");
  EXPECT_TRUE(first["latest"].get<bool>());
  EXPECT_TRUE(first["in_use"].get<bool>());
  EXPECT_EQ(first["published_by"], "ada");
  auto back = As(owner_token, verb::post, base + "/back", {{"number", 1}});
  EXPECT_EQ(back.status, http::status::conflict);
  // Version 1 exists, so the conflict is not the one for an unknown number: going back to the
  // version already in development is refused too.
  EXPECT_EQ(back.Json().value("error_description", ""), "The app in development is version 1 already.");

  // A person it is given to opens the published build, as often as they
  // ask.
  auto opened = As(granted, verb::post, base + "/open");
  ASSERT_EQ(opened.status, http::status::ok) << opened.body;
  EXPECT_EQ(opened.header[http::field::cache_control], "no-store");
  const std::string door = opened.Json()["address"];
  // A second opening gets an address that works, and the first address, kept in door, is used
  // after it and must still answer. Neither call is handed the person's token.
  EXPECT_EQ(Call(verb::get, As(granted, verb::post, base + "/open").Json()["address"]).status, http::status::ok);
  auto index = Call(verb::get, door);
  ASSERT_EQ(index.status, http::status::ok) << index.body;
  EXPECT_NE(index.body.find("<title>fixture</title>"), std::string::npos) << index.body;
  // The path is appended directly, so the address must end in a slash.
  auto asset = Call(verb::get, door + "assets/app.js");
  ASSERT_EQ(asset.status, http::status::ok) << asset.body;
  // 31536000 seconds are 365 days. The script may be cached that long, unlike the answer that
  // hands out the address, which is marked no-store.
  EXPECT_EQ(asset.header[http::field::cache_control], "public, max-age=31536000, immutable");
}

}  // namespace
}  // namespace kuv::api
