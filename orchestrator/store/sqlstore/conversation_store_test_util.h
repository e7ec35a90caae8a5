// The fixture of the conversation store tests: a fresh database with the
// schema migrated up, the stores over it, and small makers of the rows the
// conversations hang off (workspaces, people, conversations).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "store/conversations.h"
#include "store/delegations/delegations.h"
#include "store/jobs.h"
#include "store/memory.h"
#include "store/parks/parks.h"
#include "store/runs.h"
#include "store/sqldb/sqldb.h"
#include "store/sqlstore/store_test_util.h"

namespace kuv::store::sqlstore::testutil {

class ConversationStoreTest : public StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  int64_t MakeWorkspace();
  int64_t MakeUser();
  // A conversation of that person in that workspace, created through the store.
  model::AgentSession MakeSession(int64_t workspace_id, int64_t user_id, const std::string& title = "");
  // An app of that person, by its public id.
  int64_t MakeApp(int64_t workspace_id, int64_t user_id, const std::string& uid);
  std::unique_ptr<store::AgentStore> agent;
  std::shared_ptr<store::parks::ParkStore> parks;
  std::shared_ptr<store::delegations::DelegationStore> delegations;
  std::unique_ptr<store::RunStore> runs;
  std::unique_ptr<store::JobStore> jobs;
  std::unique_ptr<store::MemoryStore> memory;

 private:
  int next_ = 0;
};

// The same with one workspace, one person in it and one conversation of
// theirs, made before each test.
class OneConversationTest : public ConversationStoreTest {
 protected:
  void SetUp() override;

  int64_t ws = 0, user = 0;
  model::AgentSession session;
};

}  // namespace kuv::store::sqlstore::testutil
