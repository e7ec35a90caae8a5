// The fixture of the content store tests: a fresh database with the schema
// migrated up, the content stores over it on a fake clock, and makers of
// the rows of other stores that the tests hang off, written directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "store/content.h"
#include "store/errors/errors.h"
#include "store/sqldb/sqldb.h"
#include "store/sqlstore/store_test_util.h"

namespace kuv::store::sqlstore::contenttest {

class ContentStoreTest : public testutil::StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A workspace named `name` (its slug made unique).
  int64_t MakeWorkspace(const std::string& name);
  int64_t MakeUser(const std::string& name);
  void Join(int64_t workspace_id, int64_t user_id);
  int64_t MakeGroup(int64_t workspace_id, const std::string& name);
  void AddToGroup(int64_t group_id, int64_t user_id);
  // A conversation of the person, about an app in a mode when given.
  int64_t MakeSession(int64_t workspace_id, int64_t user_id, std::optional<int64_t> artifact_id = std::nullopt,
                      const std::string& mode = "", const std::string& title = "");
  int64_t MakeTool(int64_t workspace_id, const std::string& name, const std::string& kind = "custom");
  int64_t MakeAgent(int64_t workspace_id, const std::string& key, const std::string& name);
  // A vendor with one model; the model's id.
  int64_t MakeModel(int64_t workspace_id, const std::string& vendor, const std::string& model);
  // An app of the person, made through the store.
  model::Artifact MakeApp(int64_t workspace_id, int64_t user_id, const std::string& handle);

  base::FakeClock clock{base::Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) + std::chrono::hours(10)};

  std::unique_ptr<store::ArtifactStore> apps;
  std::unique_ptr<store::AttachmentStore> attachments;
  std::unique_ptr<store::BrainStore> brains;
  std::unique_ptr<store::SkillStore> skills;
  std::unique_ptr<store::RunbookStore> runbooks;
  std::unique_ptr<store::StatsStore> stats;

  // A workspace with two members, ready in every test.
  int64_t ws = 0;
  int64_t ada = 0;
  int64_t bob = 0;
  model::Actor ada_actor;

 private:
  int workspaces_made_ = 0;
};

}  // namespace kuv::store::sqlstore::contenttest
