// The App's tests share one set-up: the migrated store of every store
// fixture, a configuration with an upload folder of the test's own, and a
// logger whose lines the test can read.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "crypto/bcrypt.h"
#include "store/sqlstore/sqlstore.h"
#include "testing/loglines.h"
#include "testing/migrated.h"

namespace kuv::app::testutil {

inline constexpr std::string_view kKeys = "1:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

using kuv::testing::LogLines;

// Keeps every notification with whom it was for; user 0 workspace -1 marks
// one sent to a person in every workspace. Once passing to another hub, it
// hands every notification to that one instead.
class RecordingHub final : public Hub {
 public:
  struct Sent {
    int64_t WorkspaceID;
    int64_t UserID;
    base::Json Value;
  };
  HubAccess Authenticate(std::string_view) const override { return {}; }
  const std::vector<std::string>& OriginHosts() const override { return hosts_; }
  void Notify(int64_t ws, int64_t user, base::Json value) override {
    if (auto to = Passing()) return to->Notify(ws, user, std::move(value));
    std::lock_guard lock(mu_);
    sent_.push_back({ws, user, std::move(value)});
  }
  void NotifyPerson(int64_t user, base::Json value) override {
    if (auto to = Passing()) return to->NotifyPerson(user, std::move(value));
    std::lock_guard lock(mu_);
    sent_.push_back({-1, user, std::move(value)});
  }
  void PassTo(std::shared_ptr<Hub> to) {
    std::lock_guard lock(mu_);
    to_ = std::move(to);
  }
  void OnChange(std::function<void(int64_t)>) override {}
  std::vector<Sent> OfType(std::string_view type) const {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.Value["type"] == type) out.push_back(s);
    }
    return out;
  }

 private:
  std::shared_ptr<Hub> Passing() const {
    std::lock_guard lock(mu_);
    return to_;
  }

  std::vector<std::string> hosts_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  std::shared_ptr<Hub> to_;
};

// A page's socket as the hub sees it: every frame queued for it, read
// back as JSON.
class RecordingSocket final : public HubClient {
 public:
  bool Enqueue(std::shared_ptr<const std::string> frame) override {
    std::lock_guard lock(mu_);
    frames_.push_back(base::Json::parse(*frame));
    return true;
  }
  void Close() override {}
  std::vector<base::Json> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The payloads of the topic frames of one topic, in order.
  std::vector<base::Json> On(std::string_view topic) const {
    std::lock_guard lock(mu_);
    std::vector<base::Json> out;
    for (const auto& f : frames_) {
      if (f["type"] == "topic" && f["topic"] == topic) out.push_back(f["payload"]);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::Json> frames_;
};

class AppTest : public kuv::testing::MigratedStoreTest {
 protected:
  void SetUp() override {
    MigratedStoreTest::SetUp();
    if (SetUpEnded()) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "kuv-app-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    cfg.UploadDir = dir + "/uploads";
    cfg.SessionSecret = std::string(32, 's');
    cfg.EncryptionKeys = std::string(kKeys);
    cfg.BaseURL = "https://kuv.example.com//";
  }
  void TearDown() override {
    a.reset();
    MigratedStoreTest::TearDown();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Builds `a` from `cfg` and `stand_ins`; wrap in ASSERT_NO_FATAL_FAILURE.
  void Build() {
    auto built = App::New(cfg, *st, logs.Log(), stand_ins);
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    a = std::move(*built);
  }

  model::Workspace MakeWorkspace(const std::string& slug, const std::string& status = "active") {
    model::Workspace ws;
    ws.Slug = slug;
    ws.Name = slug;
    ws.Status = status;
    EXPECT_TRUE(st->Workspaces().Create(ctx, ws, {}).has_value());
    return ws;
  }

  // A person with a cheap password hash, member of the given workspaces.
  model::User MakeUser(const std::string& email, const std::string& password, const std::vector<int64_t>& workspaces,
                       const std::string& status = "active") {
    model::User u;
    u.Email = email;
    u.Name = email.substr(0, email.find('@'));
    u.Status = status;
    u.PasswordHash = crypto::HashPassword(password, 4).value();
    EXPECT_TRUE(st->Users().Create(ctx, u, {}).has_value());
    EXPECT_TRUE(st->Workspaces().SetMembers(ctx, u.ID, workspaces).has_value());
    return u;
  }

  // A chat model of the workspace, on a vendor that nothing listens for:
  // enough for what is prepared and checked before any model is called.
  int64_t MakeChatModel(int64_t workspace_id) {
    model::AIVendor vendor;
    vendor.WorkspaceID = workspace_id;
    vendor.VendorKey = "anthropic";
    vendor.Name = "Vendor";
    vendor.BaseURL = "http://127.0.0.1:1";
    vendor.Status = "active";
    EXPECT_TRUE(st->Vendors().Create(ctx, vendor, {}).has_value());
    model::AIModel m;
    m.WorkspaceID = workspace_id;
    m.VendorID = vendor.ID;
    m.ModelKey = "claude";
    m.Type = "chat";
    m.Status = "active";
    EXPECT_TRUE(st->AIModels().Create(ctx, m, {}).has_value());
    return m.ID;
  }

  // The person holds the permissions in the workspace, through a role of
  // a group of their own.
  void Grant(int64_t workspace_id, int64_t user_id, std::vector<std::string> permissions) {
    model::Role role;
    role.WorkspaceID = workspace_id;
    role.Name = "chat";
    role.Permissions = std::move(permissions);
    ASSERT_TRUE(st->Roles().Create(ctx, role, {}).has_value());
    model::Group group;
    group.WorkspaceID = workspace_id;
    group.Name = "people";
    ASSERT_TRUE(st->Groups().Create(ctx, group, {}).has_value());
    ASSERT_TRUE(st->Groups().AssignRole(ctx, workspace_id, group.ID, role.ID).has_value());
    ASSERT_TRUE(st->Groups().AddMember(ctx, workspace_id, group.ID, user_id).has_value());
  }

  std::string dir;
  config::Config cfg;
  // The test's own stand-ins, put in place when `a` is built.
  App::Options stand_ins;
  LogLines logs;
  std::unique_ptr<App> a;
};

}  // namespace kuv::app::testutil
