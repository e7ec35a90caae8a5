/*
 * Checks Smoke and its helpers against a small HTTP server that lives inside the test. The Smoke
 * tests give FakeApp a map from path to answer, run Smoke at its address and compare the failures,
 * whose order matters. The requests FakeApp recorded show which paths were visited and under which
 * identity. The last two tests call Said and SmokeError directly, with no server.
 */
#include "apprunner/smoke.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <fmt/ranges.h>

#include "base/text.h"

#include "testing/httpserver.h"

namespace kuv::apprunner {
namespace {

namespace http = boost::beast::http;

// The app of the test: each path answers a status and a body; it keeps the
// paths it was asked and the identity each came with.
class FakeApp {
 public:
  explicit FakeApp(std::map<std::string, std::pair<int, std::string>> answers)
      : answers_(std::move(answers)), server_([this](const testing::HTTPRequest& req, testing::HTTPResponse& res) {
          // Shared with Asked, which may read the list while the server is still up.
          std::lock_guard lock(mu_);
          // Recorded as "path identity" and before the lookup, so a path without an answer is
          // recorded too.
          asked_.push_back(std::string(req.target()) + " " + std::string(req["X-KUV-Identity"]));
          auto it = answers_.find(std::string(req.target()));
          // A path missing from the map answers 404, which the route test uses for "/b/missing".
          if (it == answers_.end()) {
            res.result(http::status::not_found);
            res.body() = "404 page not found";
            return;
          }
          res.result(static_cast<unsigned>(it->second.first));
          res.body() = it->second.second;
        }) {}

  workshop::Addr Addr() const { return {server_.Port(), ""}; }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> asked_;
  // Declared last: the handler uses the members above, which are thus built before the server and
  // destroyed after it.
  testing::LoopbackServer server_;
};

// The object stays open after the group so that an input can be added before the closing brace.
// The input goes in as raw JSON, and the name and group are not escaped, so they must hold no
// quotes or backslashes.
std::string Action(std::string_view name, std::string_view group, std::string_view input = "") {
  std::string a = fmt::format(R"({{"name":"{}","title":"T","description":"D","group":"{}")", name, group);
  if (!input.empty()) a += fmt::format(R"(,"input":{})", input);
  return a + "}";
}

std::string List(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, ",")); }

std::vector<std::string> Strings(const std::vector<Failure>& failures) {
  std::vector<std::string> out;
  for (const auto& f : failures) out.push_back(f.String());
  return out;
}

constexpr std::string_view kNoRoutes = "[]";

// Names the group without blanks, although its actions are offered under " Thirteen ".
constexpr std::string_view kThirteen =
    "the group \"Thirteen\": it holds 13 actions, and a group holds at most 12 so the agent finds what it needs in a "
    "short list: split its file in two, each offered under a group of its own";

TEST(Smoke, HoldsActionsAndGroupsToTheirRules) {
  std::vector<std::string> actions;
  // Without an input, which is sound.
  for (int i = 0; i < 12; ++i) actions.push_back(Action(fmt::format("twelve_{}", i), "Twelve"));
  // One more than the limit, beside the group above that sits exactly on it. The blanks around the
  // name must be trimmed away.
  for (int i = 0; i < 13; ++i) actions.push_back(Action(fmt::format("thirteen_{}", i), " Thirteen "));
  // Sound as an action, so it shows up in the failures just once, through its missing group.
  actions.push_back(Action("loose", ""));
  actions.push_back(Action("listed", "Small", R"({"type":"array"})"));
  actions.push_back(Action("Bad-Name", "Small"));
  // Member names in other letter case must be found as well; this action is sound and has no line
  // below.
  actions.push_back(R"({"NAME":"cased","Title":"T","DESCRIPTION":"D","Group":"Small","Input":{"type":"object"}})");
  // The missing title is read as empty text, so the rule for actions reports it and the list still
  // decodes.
  actions.push_back(R"({"name":"untitled","description":"D","group":"Small"})");
  FakeApp app({{"/api/kuv/actions", {200, List(actions)}}, {"/api/kuv/routes", {200, std::string(kNoRoutes)}}});

  auto report = Smoke(base::Context::Background(), app.Addr(), "as-assistant", "as-person");
  EXPECT_FALSE(report.Err);
  // Failures of actions come first, in list order, then those of groups in order of first
  // appearance. "Twelve" is at the limit and "Small" holds four, so neither has a line.
  EXPECT_EQ(
      Strings(report.Failures),
      (std::vector<std::string>{
          R"(the action "listed": its Input must be a JSON Schema object: {"type":"object","properties":{...}})",
          R"(the action "Bad-Name": its name must be lower-case words joined by underscores, at most 32 characters)",
          R"(the action "untitled": it needs a Title and a Description)",
          std::string(kThirteen),
          R"(the group "": 1 actions are offered under no group: name the part of the app they belong to in their file's offer("Group", ...))",
      }));
}

TEST(Smoke, VisitsOnlyPlainGetRoutes) {
  // Listed out of path order to show the sorting. Four of the seven must be skipped or pass
  // unvisited: the POST, the two with a pattern in the path, and the lower-case "get".
  const std::string routes = R"([{"method":"GET","path":"/z/fine"},{"method":"POST","path":"/a/posted"},
      {"method":"GET","path":"/a/{id}"},{"method":"GET","path":"/a/files/*"},{"method":"GET","path":"/b/missing"},
      {"method":"GET","path":"/c/broken"},{"method":"get","path":"/d/lower"}])";
  FakeApp app({{"/api/kuv/actions", {200, "[]"}},
               {"/api/kuv/routes", {200, routes}},
               {"/z/fine", {200, "ok"}},
               {"/c/broken", {500, "  " + std::string(400, 'x') + "\n"}}});

  auto report = Smoke(base::Context::Background(), app.Addr(), "as-assistant", "as-person");
  EXPECT_FALSE(report.Err);
  // "/b/missing" is visited and answers 404, yet it is no failure; the 500 is the single one.
  ASSERT_EQ(report.Failures.size(), 1u);
  EXPECT_EQ(report.Failures[0].What, "GET /c/broken");
  EXPECT_EQ(report.Failures[0].Status, 500);
  // The blanks around the 400 letters are trimmed before the cut, so the 300 bytes kept are all
  // letters.
  EXPECT_EQ(report.Failures[0].Said, std::string(300, 'x') + "…");
  // In path order, each with the routes identity; the lists with the other.
  EXPECT_EQ(app.Asked(),
            (std::vector<std::string>{"/api/kuv/actions as-assistant", "/api/kuv/routes as-assistant",
                                      "/b/missing as-person", "/c/broken as-person", "/z/fine as-person"}));
}

// In each case one of the two lists is wrong and the other is empty, so exactly one line is
// wanted. The last case also shows that null passes as an empty list of actions.
TEST(Smoke, TellsWhatTheListsDoWrong) {
  struct Case {
    const char* name;
    std::pair<int, std::string> actions;
    std::pair<int, std::string> routes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the actions are missing",
       {404, "404 page not found"},
       {200, "[]"},
       {"GET /api/kuv/actions answered 404: 404 page not found"}},
      {"the actions are no list",
       {200, R"({"name":"x"})"},
       {200, "[]"},
       {"GET /api/kuv/actions: not a list of actions: the answer is object, not a list"}},
      {"a name is no text",
       {200, R"([{"name":5}])"},
       {200, "[]"},
       {"GET /api/kuv/actions: not a list of actions: name of entry 1 is number, not a text"}},
      {"the routes answer 401", {200, "[]"}, {401, "who are you"}, {"GET /api/kuv/routes answered 401: who are you"}},
      {"the routes are no JSON",
       {200, "null"},
       {200, "<html>"},
       {"GET /api/kuv/routes: not a list of routes: the answer is not JSON"}},
  };
  for (const auto& c : cases) {
    FakeApp app({{"/api/kuv/actions", c.actions}, {"/api/kuv/routes", c.routes}});
    auto report = Smoke(base::Context::Background(), app.Addr(), "a", "p");
    EXPECT_FALSE(report.Err) << c.name;
    EXPECT_EQ(Strings(report.Failures), c.want) << c.name;
  }
}

TEST(Smoke, AnAppThatIsGoneOrACancelledTest) {
  workshop::Addr gone;
  {
    // Lives for this block alone, so the address taken from it belongs to a server that is gone.
    FakeApp app({});
    gone = app.Addr();
  }
  auto report = Smoke(base::Context::Background(), gone, "a", "p");
  // An app that does not answer is a failure of the app, not an end of the test, so Err stays
  // empty.
  EXPECT_FALSE(report.Err);
  ASSERT_EQ(report.Failures.size(), 2u);
  EXPECT_EQ(report.Failures[0].What, "GET /api/kuv/actions");
  EXPECT_TRUE(report.Failures[0].Said.starts_with("no answer: read /api/kuv/actions: ")) << report.Failures[0].Said;
  EXPECT_EQ(report.Failures[1].What, "GET /api/kuv/routes");

  FakeApp app({{"/api/kuv/actions", {200, "[]"}}, {"/api/kuv/routes", {200, "[]"}}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the run, so both reads fail at once: Err is set and the two failures are
  // still listed.
  cancel();
  report = Smoke(ctx, app.Addr(), "a", "p");
  ASSERT_TRUE(report.Err);
  EXPECT_TRUE(base::Is(*report.Err, base::ErrCanceled));
  ASSERT_EQ(report.Failures.size(), 2u);
  EXPECT_TRUE(report.Failures[1].Said.starts_with("no answer: ")) << report.Failures[1].Said;
  // Shows that no request went out under the ended context.
  EXPECT_TRUE(app.Asked().empty());
}

TEST(Smoke, SaidIsCutOnACharacter) {
  EXPECT_EQ(Said("  short \n"), "short");
  // Exactly 300 bytes fit, so nothing is cut and no "…" is added.
  EXPECT_EQ(Said(std::string(300, 'a')), std::string(300, 'a'));
  // 299 bytes, then a two-byte character that would end past the limit.
  const std::string cut = Said(std::string(299, 'a') + "é and more");
  // The character would end at byte 301, so it is dropped whole and 299 bytes remain before the
  // "…".
  EXPECT_EQ(cut, std::string(299, 'a') + "…");
  EXPECT_TRUE(base::ValidUTF8(cut));
}

TEST(Smoke, ErrorHoldsOneLinePerFailure) {
  auto err = SmokeError({{"GET /x", 500, "boom"}, {"the action \"a\"", 0, "bad"}});
  EXPECT_EQ(err.Message(), "- GET /x answered 500: boom\n- the action \"a\": bad");
  // The failures come back out of the error under the exact type they were stored as.
  auto failures = base::As<std::vector<Failure>>(err);
  ASSERT_TRUE(failures);
  EXPECT_EQ(failures->size(), 2u);
}

}  // namespace
}  // namespace kuv::apprunner
