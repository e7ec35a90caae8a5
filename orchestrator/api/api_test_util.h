// The API's tests share one set-up: the App on the test database, the
// whole route tree, and calls answered in process.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/serve/serve.h"
#include "api/server.h"
#include "app/app_test_util.h"

namespace kuv::api::testutil {

using app::testutil::AppTest;

// A route tree served over the network on a loopback port of its own,
// until it is stopped or gone.
class LoopbackServing {
 public:
  LoopbackServing() = default;
  LoopbackServing(const LoopbackServing&) = delete;
  LoopbackServing& operator=(const LoopbackServing&) = delete;
  ~LoopbackServing() { Stop(); }

  void Start(const Router& r) {
    server_ = std::make_unique<HTTPServer>(r, logging::Logger());
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    port_ = l->Port();
    serving_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_->Serve(std::move(l)); });
  }
  // Lets the open requests finish within `grace`.
  void Stop(std::chrono::seconds grace = std::chrono::seconds(1)) {
    if (server_) (void)server_->Shutdown(grace);
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }
  int Port() const { return port_; }

 private:
  std::unique_ptr<HTTPServer> server_;
  std::thread serving_;
  int port_ = 0;
};

class APITest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (SetUpEnded()) return;
    cfg.Dev = true;
    cfg.DevSignInEmail = "dev@example.com";
    cfg.DevSignInPassword = "dev-password";
    Configure();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Build());
    router = serve::NewRouter(*a);
  }

  // Changes the configuration before the App is built; may skip the test.
  virtual void Configure() {}

  struct Answer {
    http::status status;
    http::fields header;
    std::string body;
    base::Json Json() const { return base::Json::parse(body); }
  };

  Answer Call(const Router& r, http::verb method, std::string path, std::map<std::string, std::string> headers = {},
              std::string body = "", std::string peer = "127.0.0.1:50000") {
    Request req;
    req.Raw.method(method);
    req.Raw.target(path);
    req.Path = path.substr(0, path.find('?'));
    if (path.find('?') != std::string::npos) req.Query = path.substr(path.find('?') + 1);
    for (const auto& [k, v] : headers) req.Raw.insert(k, v);
    req.Raw.body() = std::move(body);
    req.RemoteAddr = std::move(peer);
    Response res;
    r.Serve(req, res);
    return {res.Status, res.Header, res.Body};
  }
  Answer Call(http::verb method, std::string path, std::map<std::string, std::string> headers = {},
              std::string body = "", std::string peer = "127.0.0.1:50000") {
    return Call(*router, method, std::move(path), std::move(headers), std::move(body), std::move(peer));
  }

  // Signs in with e-mail and password: the access token and the refresh cookie.
  std::pair<std::string, std::string> SignIn(const std::string& email, const std::string& password) {
    auto r = Call(http::verb::post, "/v1/auth/login", {{"Content-Type", "application/json"}},
                  base::Json{{"email", email}, {"password", password}}.dump());
    EXPECT_EQ(r.status, http::status::ok) << r.body;
    std::string cookie(r.header[http::field::set_cookie]);
    cookie = cookie.substr(0, cookie.find(';'));
    return {r.Json().value("access_token", ""), cookie};
  }

  // A JSON call with the bearer token.
  Answer As(const std::string& token, http::verb method, std::string path, const base::Json& body = nullptr) {
    std::map<std::string, std::string> h = {{"Authorization", "Bearer " + token}};
    std::string text;
    if (!body.is_null()) {
      h["Content-Type"] = "application/json";
      text = body.dump();
    }
    return Call(method, std::move(path), h, std::move(text));
  }
  // As `admin_token`, or as `as`.
  Answer Send(http::verb method, const std::string& path, const base::Json& body = nullptr,
              const std::string& as = "") {
    return As(as.empty() ? admin_token : as, method, path, body);
  }

  // A role with the keys, held by the person through a group of their own;
  // the role is answered so that a test can change its keys later.
  model::Role Grant(int64_t ws, int64_t user_id, std::vector<std::string> keys) {
    model::Role role;
    role.WorkspaceID = ws;
    role.Name = "r" + std::to_string(user_id);
    role.Permissions = std::move(keys);
    EXPECT_TRUE(st->Roles().Create(ctx, role, {}).has_value());
    model::Group group;
    group.WorkspaceID = ws;
    group.Name = "g" + std::to_string(user_id);
    EXPECT_TRUE(st->Groups().Create(ctx, group, {}).has_value());
    EXPECT_TRUE(st->Groups().AssignRole(ctx, ws, group.ID, role.ID).has_value());
    EXPECT_TRUE(st->Groups().AddMember(ctx, ws, group.ID, user_id).has_value());
    return role;
  }

  // Two workspaces and a member of both holding every right in the first
  // (in both when `of_both`), signed in as the fixture's administrator.
  void SetUpAdministrator(model::Workspace& first, model::Workspace& second, model::User& admin,
                          const std::string& first_slug, const std::string& second_slug, bool of_both = false) {
    first = MakeWorkspace(first_slug);
    second = MakeWorkspace(second_slug);
    admin = MakeUser("admin@example.com", "pw-admin-1", {first.ID, second.ID});
    Grant(first.ID, admin.ID, {"*"});
    if (of_both) Grant(second.ID, admin.ID, {"*"});
    admin_token = SignIn("admin@example.com", "pw-admin-1").first;
  }

  std::unique_ptr<Router> router;

  // The fixture's signed-in administrator, whom Send uses unless told
  // otherwise.
  std::string admin_token;
};

}  // namespace kuv::api::testutil
