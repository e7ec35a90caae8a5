// Apps in transfer bundles over HTTP: a preview restores an app's records
// on trial only for those who manage apps in the workspace it previews
// into, so that nobody else makes the server's databases replay a file.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/apps_test_util.h"
#include "app/transfer/bundle.h"
#include "app/transfer/transferapps.h"
#include "app/transfer/transferapps_test_util.h"
#include "workshop/cagestart.h"
#include "ziparchive/writer.h"
#include "ziparchive/ziparchive.h"

namespace kuv::api {
namespace {

using http::verb;

[[maybe_unused]] const bool kCaged = workshop::testing::kCageStarted;

constexpr std::string_view kPass = "eight chars";
constexpr std::string_view kTransferAppsBoundary = "appB0und";

// A body handed to a streamed route as it asks for it.
class WholeBody : public BodyReader {
 public:
  explicit WholeBody(std::string text) : text_(std::move(text)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buf);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// The locked file with the bytes of one of its entries replaced.
std::string WithEntry(const std::string& file, const std::string& name, const std::string& bytes) {
  auto archive = app::transfer::UnlockBundle(base::Context::Background(), file, kPass);
  EXPECT_OK(archive);
  if (!archive) return "";
  auto zip = ziparchive::Archive::Open(*archive);
  EXPECT_OK(zip);
  if (!zip) return "";
  ziparchive::Writer w;
  bool found = false;
  for (size_t i = 0; i < zip->Entries().size(); ++i) {
    const std::string& entry = zip->Entries()[i].Name;
    auto content = zip->ReadUpTo(i, uint64_t{64} << 20);
    EXPECT_OK(content);
    if (!content) return "";
    found = found || entry == name;
    EXPECT_OK(w.Add(entry, entry == name ? bytes : *content, true));
  }
  EXPECT_TRUE(found) << "no entry " << name;
  auto rewritten = w.Finish();
  EXPECT_OK(rewritten);
  if (!rewritten) return "";
  auto locked = app::transfer::LockBundle(kPass, *rewritten);
  EXPECT_OK(locked);
  return locked ? *locked : "";
}

class TransferAppsAPITest : public testutil::AppsAPITest {
 protected:
  // The preview of the file as the token's holder, into the workspace.
  Answer Preview(const std::string& token, const std::string& file, int64_t workspace) {
    std::string body;
    auto part = [&](std::string_view name, std::string_view extra, std::string_view value) {
      body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"{}\r\n\r\n", kTransferAppsBoundary, name,
                          extra);
      body.append(value);
      body += "\r\n";
    };
    part("file", "; filename=\"apps.kuv\"", file);
    part("passphrase", "", kPass);
    part("workspace_id", "", std::to_string(workspace));
    body += fmt::format("--{}--\r\n", kTransferAppsBoundary);
    Request req;
    req.Raw.method(verb::post);
    req.Raw.target("/v1/transfer/preview");
    req.Path = "/v1/transfer/preview";
    req.Raw.insert("Authorization", "Bearer " + token);
    req.Raw.insert("Content-Type", fmt::format("multipart/form-data; boundary={}", kTransferAppsBoundary));
    req.RemoteAddr = "127.0.0.1:50000";
    req.Body = std::make_shared<WholeBody>(std::move(body));
    Response res;
    router->Serve(req, res);
    return {res.Status, res.Header, res.Body};
  }
};

TEST_F(TransferAppsAPITest, OnlyThoseWhoManageAppsWhereItGoesHaveItsRecordsTried) {
  const model::Workspace to = MakeWorkspace("to");
  ASSERT_OK(st->Workspaces().SetMembers(ctx, owner.ID, {ws.ID, to.ID}));
  Grant(to.ID, owner.ID, {"apps:manage"});
  // Bo builds apps in both workspaces and manages them in the first only;
  // in the second Bo may make runbooks, which is enough to preview a file.
  const model::User bo = MakeUser("bo@example.com", "pw-bo-1", {ws.ID, to.ID});
  Grant(ws.ID, bo.ID, {"apps:build", "apps:manage"});
  Grant(to.ID, bo.ID, {"apps:build", "runbooks:create"});
  const std::string bo_token = SignIn("bo@example.com", "pw-bo-1").first;

  const model::Artifact app =
      app::transfer::testapps::MadeOrders(*a->Apps, *st, ctx, ws.ID, owner.ID, "Orders", "sqlite");
  ASSERT_NO_FATAL_FAILURE(app::transfer::testapps::LayOutPublished(*a->Apps, *st, ctx, app));
  const std::string origin = app::transfer::AppOrigin(app);
  auto exported = As(bo_token, verb::post, "/v1/transfer/export",
                     {{"apps", {origin}}, {"app_records", true}, {"passphrase", kPass}});
  ASSERT_EQ(exported.status, http::status::ok) << exported.body;
  const std::string damaged = WithEntry(exported.body, "apps/000/records", "SQLite format 3, it says");
  ASSERT_FALSE(damaged.empty());

  struct Case {
    std::string who, token;
    std::string status, reason;
  };
  for (const Case& c :
       {Case{"a builder who manages apps only where it came from", bo_token, "new", ""},
        Case{"a manager of apps there", owner_token, "blocked", "Its records could not be restored here."}}) {
    auto previewed = Preview(c.token, damaged, to.ID);
    ASSERT_EQ(previewed.status, http::status::ok) << c.who << ": " << previewed.body;
    auto items = previewed.Json()["items"];
    auto item = std::ranges::find_if(items, [](const base::Json& i) { return i["kind"] == "app"; });
    ASSERT_NE(item, items.end()) << c.who << ": " << previewed.body;
    EXPECT_EQ((*item)["status"], c.status) << c.who;
    EXPECT_EQ(item->value("reason", ""), c.reason) << c.who;
    EXPECT_EQ(logs.Has("an app's records in a file could not be restored"), c.status == "blocked")
        << c.who << ": whether a trial ran";
  }
}

}  // namespace
}  // namespace kuv::api
