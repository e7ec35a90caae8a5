// Custom tools and kept databases through the real route tree on the test
// database: what each refusal answers, uploads too large for the cap or for
// the body, and files of another workspace.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "api/api_test_util.h"
#include "app/mcpsurface.h"
#include "app/seeding.h"
#include "testing/httpserver.h"
#include "testing/result.h"

namespace kuv::api {
namespace {

using testutil::APITest;

// Sends requests about custom tools and databases through the router and compares the answers with
// what the store, the kept files and the MCP surface show afterwards. JSON calls go through Send;
// uploads go through Upload, which builds a request by hand around a GeneratedForm. That form and
// the Content-Type header must name this same boundary, or the parts would not be found. No server
// reads the body, so the form itself enforces the limit it is given. SetUp stores the built-in
// tools first, because several refusals need one to aim at.
constexpr std::string_view kCustomtoolsBoundary = "dbB0und";

// A form whose part `name` holds `size` bytes of `fill`, produced as it is
// read: large uploads never sit in memory. Past `limit` it fails the way
// the server's reader does.
class GeneratedForm : public BodyReader {
 public:
  // The head ends with the blank line that starts the part's data. The line break opening the tail
  // belongs to the closing boundary and is not data, so the part is exactly `size` bytes long.
  GeneratedForm(std::string part, std::string file_name, size_t size, char fill, size_t limit)
      : head_(fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n",
                          kCustomtoolsBoundary, part, file_name)),
        tail_(fmt::format("\r\n--{}--\r\n", kCustomtoolsBoundary)),
        size_(size),
        fill_(fill),
        limit_(limit) {}
  // The same with the bytes given.
  GeneratedForm(std::string part, std::string file_name, std::string bytes, size_t limit)
      : GeneratedForm(std::move(part), std::move(file_name), bytes.size(), '\0', limit) {
    // Moved only in the body, after the delegated constructor has taken bytes.size().
    bytes_ = std::move(bytes);
  }

  // Hands out the next piece of head, part and tail as one stream, and 0 at its end. The end is
  // tested before the limit, so a body of exactly `limit` bytes finishes cleanly; a 150 MiB part
  // with a limit of 101 MiB yields 101 MiB and then fails.
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t total = head_.size() + size_ + tail_.size();
    if (at_ >= total) return size_t{0};
    if (at_ >= limit_) return base::Fail(ErrBodyTooLarge);
    // At most 64 KiB at a time, and never past the end or the limit. Neither subtraction can wrap,
    // since both bounds were checked above.
    n = std::min({n, size_t{64 * 1024}, total - at_, limit_ - at_});
    for (size_t i = 0; i < n; ++i) buf[i] = At(at_ + i);
    at_ += n;
    return n;
  }

 private:
  // Maps an offset in the whole body to its byte. With a head of 150 bytes and a part of 10,
  // offset 155 is byte 5 of the part and offset 160 is the first byte of the tail.
  char At(size_t i) const {
    if (i < head_.size()) return head_[i];
    i -= head_.size();
    if (i < size_) return bytes_.empty() ? fill_ : bytes_[i];
    return tail_[i - size_];
  }
  std::string head_, tail_, bytes_;
  size_t size_;
  char fill_;
  // Counts the whole body, head and tail included, and not just the file's bytes.
  size_t limit_;
  size_t at_ = 0;
};

// Adds to the base fixture an administrator known in two workspaces, the id of one built-in tool,
// and helpers for uploading and for listing kept files.
class CustomToolsAPITest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    if (SetUpEnded()) return;
    SetUpAdministrator(ws, other, admin, "main", "other", true);
    // The tools must be stored before they are listed; `builtin` is simply the first of them, and
    // front() needs the list to have one.
    ASSERT_OK(a->Seeds->SyncTools(ctx, ws.ID));
    auto tools = st->Tools().List(ctx, ws.ID);
    ASSERT_OK(tools);
    ASSERT_FALSE(tools->empty());
    builtin = tools->front().ID;
  }

  // Serves the request in this process. The path is set twice because no server derives Path from
  // the target here. Without `as` the call is made with admin_token.
  Answer Upload(std::unique_ptr<GeneratedForm> body, const std::string& as = "") {
    Request req;
    req.Raw.method(http::verb::post);
    req.Raw.target("/v1/tools/databases");
    req.Path = "/v1/tools/databases";
    req.Raw.insert("Authorization", "Bearer " + (as.empty() ? admin_token : as));
    req.Raw.insert("Content-Type", fmt::format("multipart/form-data; boundary={}", kCustomtoolsBoundary));
    req.RemoteAddr = "127.0.0.1:50000";
    req.Body = std::move(body);
    Response res;
    router->Serve(req, res);
    return {res.Status, res.Header, res.Body};
  }

  // Asks the file store directly instead of a route. A failed listing is recorded as a failure and
  // then gives an empty list, since a function that returns a value cannot use ASSERT.
  std::vector<filestore::Kept> Kept(int64_t workspace) {
    auto files = a->Databases.List(workspace);
    EXPECT_TRUE(files.has_value());
    return files ? *files : std::vector<filestore::Kept>{};
  }

  model::Workspace ws, other;
  model::User admin;
  int64_t builtin = 0;
};

// The route's limit with the cap unset: 100 MiB and 1 MiB for the form.
constexpr size_t kMiB = size_t{1} << 20;
// The size is 105,906,176 bytes. The forms are built with it so that they break off where the
// route's own body limit would.
constexpr size_t kRouteLimit = 101 * kMiB;

// Wrong requests are refused with 400 or 404, but the two test routes answer 200 with "ok" false:
// a tool that fails its test is a result, not a failed request.
TEST_F(CustomToolsAPITest, RefusalsOfCustomToolRoutes) {
  const std::string tool = "/v1/tools/" + std::to_string(builtin);
  // Complete settings for a server on port 1, where no database is expected to listen, so creation
  // gets as far as connecting. The other cases change one thing in it and are refused for that
  // instead.
  const base::Json mysql = {
      {"template", "query"},
      {"variant", "mysql"},
      {"display_name", "Shop"},
      {"settings", {{"host", "127.0.0.1"}, {"port", "1"}, {"database", "shop"}, {"access", "read"}}}};
  struct Case {
    std::string name;
    http::verb method;
    std::string path;
    base::Json body;
    http::status status;
    // Compared member by member at the top level; whatever else the answer holds is ignored.
    base::Json says;  // members the answer holds
  };
  // Works on its own copy, so `mysql` stays whole for the cases after it. A value replaces the old
  // one entirely: new "settings" are not merged with the host and port above.
  auto with = [](base::Json j, const std::string& key, base::Json v) {
    j[key] = std::move(v);
    return j;
  };
  const Case cases[] = {
      {"a name without letters",
       http::verb::post,
       "/v1/tools/custom",
       with(mysql, "display_name", "2024 / 7"),
       http::status::bad_request,
       {{"error", "invalid_request"},
        {"error_description", "give this tool a name with letters in it, so the agent has something to call it by"}}},
      {"an unknown template",
       http::verb::post,
       "/v1/tools/custom",
       with(mysql, "template", "nope"),
       http::status::bad_request,
       {{"error", "invalid_request"}, {"error_description", R"(unknown tool template "nope")"}}},
      {"a server that cannot be reached",
       http::verb::post,
       "/v1/tools/custom",
       mysql,
       http::status::bad_request,
       {{"error", "invalid_request"}}},
      {"a plain setting that reads as sealed",
       http::verb::post,
       "/v1/tools/custom",
       with(mysql, "settings", {{"host", "enc:abc"}, {"access", "read"}}),
       http::status::bad_request,
       {{"fields", {{"host", "a setting may not begin with enc:"}}}}},
      {"an action the template does not have",
       http::verb::post,
       "/v1/tools/custom/test",
       {{"template", "query"}, {"variant", "mysql"}, {"settings", mysql["settings"]}, {"action", "rotate"}},
       http::status::ok,
       {{"ok", false},
        {"message", R"(this tool has no "rotate" action)"},
        {"error", R"(this tool has no "rotate" action)"}}},
      {"a test that cannot connect",
       http::verb::post,
       "/v1/tools/custom/test",
       {{"template", "query"}, {"variant", "mysql"}, {"settings", mysql["settings"]}},
       http::status::ok,
       {{"ok", false}}},
      {"editing a built-in tool",
       http::verb::put,
       "/v1/tools/custom/" + std::to_string(builtin),
       {{"display_name", "x"}},
       http::status::bad_request,
       {{"error_description", "only a custom tool can be edited this way"}}},
      {"testing a built-in tool's edit",
       http::verb::post,
       "/v1/tools/custom/" + std::to_string(builtin) + "/test",
       base::Json::object(),
       http::status::ok,
       {{"ok", false}, {"error", "only a custom tool can be tested this way"}}},
      {"editing a missing tool",
       http::verb::put,
       "/v1/tools/custom/999999",
       {{"display_name", "x"}},
       http::status::not_found,
       {{"error", "not_found"}}},
      {"deleting a built-in tool",
       http::verb::delete_,
       tool,
       nullptr,
       http::status::not_found,
       {{"error", "not_found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const base::Json got = r.Json();
    for (const auto& [key, value] : c.says.items()) EXPECT_EQ(got[key], value) << r.body;
  }
  // Sent a second time because the description ends with the reason the connection failed, which
  // can differ between machines. Only the fixed beginning is compared.
  auto unreachable = Send(http::verb::post, "/v1/tools/custom", mysql).Json();
  EXPECT_TRUE(unreachable["error_description"].get<std::string>().starts_with(
      "this server could not be connected to, so the tool was not created: "))
      << unreachable.dump();
  auto rows = st->Tools().List(ctx, ws.ID);
  ASSERT_OK(rows);
  // None of the refused creations, including the ones that failed at connecting, left a row
  // behind.
  EXPECT_TRUE(std::none_of(rows->begin(), rows->end(), [](const model::Tool& t) { return t.Kind == "custom"; }));
  EXPECT_EQ(Send(http::verb::get, tool).status, http::status::ok) << "the built-in tool is still there";
}

// Where its settings are, the administrator says whether a custom tool asks
// the person before each call; an edit that leaves it out keeps it. One
// that asks is refused over the MCP endpoint, where nobody can answer.
TEST_F(CustomToolsAPITest, AnAdministratorSetsWhetherACustomToolAsksFirst) {
  // A fresh SQLite database lets the tool be created without any server to connect to.
  auto fresh = Send(http::verb::post, "/v1/tools/databases/new");
  ASSERT_EQ(fresh.status, http::status::created) << fresh.body;
  const base::Json settings = {{"database", fresh.Json()["id"]}, {"access", "read"}};
  auto made = Send(http::verb::post, "/v1/tools/custom",
                   {{"template", "query"},
                    {"variant", "sqlite"},
                    {"display_name", "Fruit"},
                    {"requires_approval", true},
                    {"settings", settings}});
  ASSERT_EQ(made.status, http::status::created) << made.body;
  EXPECT_EQ(made.Json()["requires_approval"], true) << made.body;
  const int64_t id = made.Json()["id"];
  const std::string path = "/v1/tools/custom/" + std::to_string(id);
  // The surface calls a tool by the name the server gave it, so it is read from the answer and not
  // derived from "Fruit".
  const std::string name = made.Json()["name"];

  // Built directly from the application's parts, so the call skips the HTTP side of the MCP
  // endpoint.
  app::MCPSurface surface(app::MCPSurfaceDeps(a->Store, *a->OAuth, *a->Rights, *a->Inputs, a->Log));
  // A refusal arrives as content of an ordinary answer, not as an error. On an error the empty
  // text would differ from `refused`, but the expectation above has then already failed the test.
  auto over_mcp = [&] {
    auto answer = surface.CallTool(ctx, app::MCPCaller{admin.ID, ws.ID}, name, R"({"sql":"SELECT 1"})");
    EXPECT_TRUE(answer.has_value()) << answer.error().Message();
    return answer ? answer->Content : std::string();
  };
  const std::string refused =
      R"({"error":"this action requires a person's approval and cannot run over this surface","success":false})";
  EXPECT_EQ(over_mcp(), refused);

  // Each step starts from the value the one before left. Leaving the key out keeps true, false
  // turns it off, null counts as left out and so keeps false, and true turns it on again.
  struct Step {
    base::Json body;
    bool asks;
  } steps[] = {
      {{{"display_name", "Fruit"}, {"settings", settings}}, true},
      {{{"display_name", "Fruit"}, {"settings", settings}, {"requires_approval", false}}, false},
      {{{"display_name", "Fruit"}, {"settings", settings}, {"requires_approval", nullptr}}, false},
      {{{"display_name", "Fruit"}, {"settings", settings}, {"requires_approval", true}}, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body.dump());
    auto edited = Send(http::verb::put, path, s.body);
    ASSERT_EQ(edited.status, http::status::ok) << edited.body;
    EXPECT_EQ(edited.Json()["requires_approval"], s.asks);
    auto row = st->Tools().GetByID(ctx, ws.ID, id);
    ASSERT_OK(row);
    // The answer, the stored row and the surface are checked separately, so a flag that is
    // reported but not stored or obeyed shows up.
    EXPECT_EQ(row->RequiresApproval, s.asks);
    if (s.asks) {
      EXPECT_EQ(over_mcp(), refused);
    } else {
      // Only the approval refusal must be gone; what the query itself answers is not looked at.
      EXPECT_NE(over_mcp(), refused);
    }
  }
  // A text is the wrong type for an optional boolean, so the body is refused instead of "yes"
  // being read as true.
  auto wrong = Send(http::verb::put, path, {{"display_name", "Fruit"}, {"requires_approval", "yes"}});
  EXPECT_EQ(wrong.status, http::status::bad_request) << wrong.body;
}

// An edit's answer says when settings that point elsewhere left the
// stored secrets behind, since the answer never shows them.
TEST_F(CustomToolsAPITest, AnEditSaysWhenItForgotTheStoredSecrets) {
  const auto answers = [](const testing::HTTPRequest&, testing::HTTPResponse& res) { res.body() = "{}"; };
  // Three servers with the same behaviour, so the steps differ in the address alone and the tool
  // always has something that answers.
  testing::LoopbackServer one(answers), two(answers), three(answers);
  auto made = Send(http::verb::post, "/v1/tools/custom",
                   {{"template", "api"},
                    {"variant", "basic"},
                    {"display_name", "Ledger"},
                    {"settings", {{"base_url", one.URL("/api")}, {"auth.user", "u"}, {"auth.password", "p-1"}}}});
  ASSERT_EQ(made.status, http::status::created) << made.body;
  const std::string path = "/v1/tools/custom/" + std::to_string(made.Json()["id"].get<int64_t>());
  // Run in order against the same tool. The second step brings "p-2" along with the new address,
  // so nothing is forgotten. Moving on to `three` leaves the stored secret behind, and repeating
  // that same address afterwards has nothing more to forget.
  struct Step {
    std::string base_url, password;
    bool forgotten;
  } steps[] = {
      {one.URL("/api"), "", false},
      {two.URL("/api"), "p-2", false},
      {three.URL("/api"), "", true},
      {three.URL("/api"), "", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.base_url + " " + s.password);
    auto edited = Send(http::verb::put, path,
                       {{"display_name", "Ledger"},
                        {"settings", {{"base_url", s.base_url}, {"auth.user", "u"}, {"auth.password", s.password}}}});
    ASSERT_EQ(edited.status, http::status::ok) << edited.body;
    EXPECT_EQ(edited.Json()["secrets_forgotten"], s.forgotten) << edited.body;
    // Both are looked for in each round, so a password that was just sent may not be echoed
    // either.
    for (const char* secret : {"p-1", "p-2"}) EXPECT_EQ(edited.body.find(secret), std::string::npos) << edited.body;
  }
}

// The callback address a sign-in form shows is the server's address with
// exactly one slash before its path, however many the address ends with
// (the fixture's ends with two).
TEST_F(CustomToolsAPITest, TheCallbackAddressHasOneSlashBeforeItsPath) {
  // Checks the premise: with an address that ends otherwise, the comparison at the end would prove
  // nothing about surplus slashes.
  ASSERT_TRUE(a->Config.BaseURL.ends_with("//")) << a->Config.BaseURL;
  auto got = Send(http::verb::get, "/v1/tools/templates/api/fields?variant=oauth_client_credentials");
  ASSERT_EQ(got.status, http::status::ok) << got.body;
  const base::Json body = got.Json();
  // Stays empty when no field has the type "callback", so a form without one fails the comparison
  // below.
  std::string shown;
  for (const auto& section : body["sections"]) {
    for (const auto& field : section["fields"]) {
      if (field.value("type", "") == "callback") shown = field.value("default", "");
    }
  }
  EXPECT_EQ(shown, "https://kuv.example.com/connect/tool/callback");
}

TEST_F(CustomToolsAPITest, UploadsThatAreNotKept) {
  // The body is a function because a form can be read only once; each is built when its case runs.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<GeneratedForm>()> body;
    std::string error;
    std::string description;
  };
  // The sizes pick which check refuses. A part of 100.5 MiB with its head and tail stays under 101
  // MiB, so it is read and then fails the cap as "not_kept"; one of 150 MiB breaks off while being
  // read and answers "invalid_request".
  const Case cases[] = {
      {"a text file",
       [] { return std::make_unique<GeneratedForm>("file", "notes.db", std::string("apple,pear\n"), kRouteLimit); },
       "not_a_database", "That is not a SQLite database, so it was not kept."},
      {"a file over the cap within the body's limit",
       [] { return std::make_unique<GeneratedForm>("file", "big.db", 100 * kMiB + kMiB / 2, '\0', kRouteLimit); },
       "not_kept", "the database could not be kept; it may be larger than 100 MB"},
      {"a body over its limit",
       [] { return std::make_unique<GeneratedForm>("file", "huge.db", 150 * kMiB, '\0', kRouteLimit); },
       "invalid_request", "that was not a database upload, or it is larger than 100 MB"},
      {"a form without a file part",
       [] { return std::make_unique<GeneratedForm>("upload", "fruit.db", std::string("x"), kRouteLimit); },
       "invalid_request", "no file was sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Upload(c.body());
    EXPECT_EQ(r.status, http::status::bad_request) << r.body;
    EXPECT_EQ(r.Json()["error"], c.error) << r.body;
    EXPECT_EQ(r.Json()["error_description"], c.description) << r.body;
    // Checked after each case, so a file left by one refusal is noticed there and not blamed on
    // the next.
    EXPECT_TRUE(Kept(ws.ID).empty()) << "nothing is left behind";
  }
}

TEST_F(CustomToolsAPITest, KeptDatabasesAreReachedOnlyInTheirWorkspace) {
  // A real database, uploaded from a path with backslashes.
  const std::string path = dir + "/fruit.db";
  sqlite3* db = nullptr;
  // Made by SQLite itself, since an upload that is no SQLite database is refused.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE fruit (name TEXT); INSERT INTO fruit VALUES ('apple')", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // Closed before the file is read back, so the bytes are those of a finished database.
  sqlite3_close(db);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The raw string keeps the backslashes as they are. Only the last part of the path may survive
  // as the name.
  auto kept = Upload(std::make_unique<GeneratedForm>("file", R"(C:\Users\ada\fruit.db)", bytes, kRouteLimit));
  ASSERT_EQ(kept.status, http::status::created) << kept.body;
  const std::string id = kept.Json()["id"];
  EXPECT_TRUE(id.starts_with("at_")) << id;
  EXPECT_EQ(kept.Json()["name"], "fruit.db");

  auto fresh = Send(http::verb::post, "/v1/tools/databases/new");
  ASSERT_EQ(fresh.status, http::status::created) << fresh.body;
  EXPECT_EQ(fresh.Json()["name"], "database.db");

  auto got = Send(http::verb::get, "/v1/tools/databases/" + id);
  EXPECT_EQ(got.status, http::status::ok) << got.body;
  EXPECT_EQ(got.header[http::field::content_type], "application/vnd.sqlite3");
  // The download is offered under a fixed name: this file was kept as "fruit.db".
  EXPECT_EQ(got.header[http::field::content_disposition], "attachment; filename=\"database.db\"");

  // The same administrator in the other workspace, and ids that name no file.
  auto theirs = SignIn("admin@example.com", "pw-admin-1").first;
  auto switched = As(theirs, http::verb::post, "/v1/auth/workspace", {{"workspace_id", other.ID}});
  ASSERT_EQ(switched.status, http::status::ok) << switched.body;
  const std::string other_token = switched.Json().value("access_token", "");
  ASSERT_FALSE(other_token.empty()) << switched.body;
  struct Case {
    std::string name;
    std::string path;
    std::string token;
  };
  // All four must give the same status and text, so the answer does not reveal that an id exists
  // in another workspace. In the third path %20 stands for the space.
  for (const auto& c : {Case{"another workspace's file", "/v1/tools/databases/" + id, other_token},
                        Case{"an id with a dot", "/v1/tools/databases/at_x.db", admin_token},
                        Case{"an id with a space", "/v1/tools/databases/at%20x", admin_token},
                        Case{"an id never kept", "/v1/tools/databases/at_never", admin_token}}) {
    SCOPED_TRACE(c.name);
    auto r = As(c.token, http::verb::get, c.path);
    EXPECT_EQ(r.status, http::status::not_found) << r.body;
    EXPECT_EQ(r.Json()["error_description"], "there is no such database here") << r.body;
  }
}

}  // namespace
}  // namespace kuv::api
