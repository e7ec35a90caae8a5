// Delegations and fleets: completed once, closed once, members paired with
// their own rows.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "store/errors/errors.h"
#include "store/sqlstore/conversation_store_test_util.h"

namespace kuv::store::sqlstore {
namespace {

using testutil::OneConversationTest;
using namespace std::chrono_literals;

// Exercises the delegation store's life cycle for single delegations and for fleets of them. The
// fixture's builders fill in model rows for one shared conversation; a test saves them, drives
// them through progress, restart, completion, closing or abandonment, then reads them back to
// check what was stored. Much of the checking is about second calls: a repeated or losing call
// must leave the first outcome in place, and is reported as a false value, a zero count or
// ErrNotFound, depending on the method.
class DelegationStoreTest : public OneConversationTest {
 protected:
  // Builds an unsaved row. ID, status, attempts and fleet are left unset, so the values the tests
  // check later come from the store. Key and task both derive from the argument, which makes a
  // mix-up between two rows visible.
  model::AgentDelegation Member(const std::string& key) {
    model::AgentDelegation d;
    d.SessionID = session.ID;
    d.WorkspaceID = ws;
    d.ParentToolCallID = "call_fleet";
    d.AgentKey = key;
    d.Mode = "fleet";
    d.Task = "look into " + key;
    return d;
  }

  // Saves the fleet before returning it; CreateFleet writes the ID, status and times back into f.
  // The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value.
  model::AgentFleet Fleet(int64_t size) {
    model::AgentFleet f;
    f.SessionID = session.ID;
    f.WorkspaceID = ws;
    f.ParentToolCallID = "call_fleet";
    f.Size = size;
    auto r = delegations->CreateFleet(ctx, f);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return f;
  }
};

TEST_F(DelegationStoreTest, ConcurrentClosesOfOneFleetCloseItOnce) {
  constexpr int kFleets = 5, kCallers = 16;
  for (int n = 0; n < kFleets; ++n) {
    model::AgentFleet f = Fleet(2);
    std::atomic<int> closed{0}, failed{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      // The lambda borrows f and both counters by reference, so the threads have to be joined
      // before this round of the loop ends.
      callers.emplace_back([&] {
        auto r = delegations->CloseFleet(ctx, f.ID, "done");
        if (!r) {
          // Losing the race is not an error: of the 16 callers one gets true, and the other 15 get
          // a successful result holding false.
          ++failed;
        } else if (*r) {
          ++closed;
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(closed.load(), 1);
    auto got = delegations->Fleet(ctx, f.ID);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Status, "done");
    EXPECT_TRUE(got->CompletedAt.has_value());
  }
  EXPECT_FALSE(*delegations->CloseFleet(ctx, 999999, "cancelled"));
}

TEST_F(DelegationStoreTest, FleetMembersGetTheIdsOfTheirOwnRows) {
  model::AgentFleet f = Fleet(252);
  EXPECT_EQ(f.Status, "running");
  // Fleet() sets no deadline, so this is the store's default, counted from the creation time.
  EXPECT_EQ(f.Deadline - f.CreatedAt, 10min);

  std::vector<model::AgentDelegation> members;
  for (int i = 0; i < 250; ++i) members.push_back(Member("agent-" + std::to_string(i)));
  auto made = delegations->CreateFleetMembers(ctx, f.ID, members);
  ASSERT_TRUE(made.has_value()) << made.error().Message();

  // Called again for the same fleet: the new members must not take the
  // first call's ids.
  std::vector<model::AgentDelegation> more = {Member("late-0"), Member("late-1")};
  ASSERT_TRUE(delegations->CreateFleetMembers(ctx, f.ID, more).has_value());
  // The late members land at indexes 250 and 251, so the ascending check below also covers the
  // step from one call to the next.
  members.insert(members.end(), more.begin(), more.end());

  std::set<int64_t> ids;
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    ids.insert(m.ID);
    if (i > 0) {
      EXPECT_LT(members[i - 1].ID, m.ID) << "ascending in list order";
    }
    EXPECT_EQ(m.Status, "running");
    EXPECT_EQ(m.Attempts, 1);
    ASSERT_TRUE(m.FleetID.has_value());
    EXPECT_EQ(*m.FleetID, f.ID);
  }
  EXPECT_EQ(ids.size(), members.size());
  // Distinct, ascending ids could still be shifted against the list, so rows are read back by id
  // and compared by key. The indexes take both ends of the first call, a pair in its middle, and
  // both members of the second.
  for (size_t i : {size_t{0}, size_t{99}, size_t{100}, size_t{249}, size_t{250}, size_t{251}}) {
    auto stored = delegations->GetDelegation(ctx, members[i].ID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->AgentKey, members[i].AgentKey) << "member " << i;
    EXPECT_EQ(stored->Task, members[i].Task);
  }
  EXPECT_EQ(delegations->FleetMembers(ctx, f.ID)->size(), 252u);

  std::vector<model::AgentDelegation> none;
  EXPECT_TRUE(delegations->CreateFleetMembers(ctx, f.ID, none).has_value());
  std::vector<model::AgentDelegation> stray = {Member("stray")};
  auto refused = delegations->CreateFleetMembers(ctx, f.ID + 1000, stray);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), store::ErrNotFound));
  // Counted by session rather than by fleet, since a leftover stray row would carry this session's
  // ID whatever fleet it named.
  EXPECT_EQ(delegations->SessionDelegations(ctx, session.ID)->size(), 252u) << "nothing of the refused call stays";
}

TEST_F(DelegationStoreTest, TallySettledAndOverdueFleets) {
  model::AgentFleet f = Fleet(3);
  std::vector<model::AgentDelegation> members = {Member("a"), Member("b"), Member("c")};
  ASSERT_TRUE(delegations->CreateFleetMembers(ctx, f.ID, members).has_value());
  ASSERT_TRUE(delegations->CompleteDelegation(ctx, members[0].ID, "done", R"({"ok":true})", "").has_value());
  ASSERT_TRUE(delegations->CompleteDelegation(ctx, members[1].ID, "failed", "", "boom").has_value());

  auto tally = delegations->FleetTally(ctx, f.ID);
  ASSERT_TRUE(tally.has_value());
  EXPECT_EQ(tally->Finished, 2);
  EXPECT_EQ(tally->Size, 3);
  // Done and failed both count as finished, but 2 of 3 does not settle the fleet; the cancelled
  // third member below does.
  EXPECT_TRUE(delegations->SettledFleets(ctx)->empty());
  ASSERT_TRUE(delegations->CompleteDelegation(ctx, members[2].ID, "cancelled", "", "").has_value());
  EXPECT_EQ(delegations->FleetTally(ctx, f.ID)->Finished, 3);
  auto settled = delegations->SettledFleets(ctx);
  ASSERT_EQ(settled->size(), 1u);
  EXPECT_EQ((*settled)[0].ID, f.ID);
  EXPECT_FALSE(delegations->FleetTally(ctx, f.ID + 1000).has_value()) << "a fleet that does not exist has no size";

  // Past its deadline, a fleet is overdue unless a member waits on an
  // open card under the fleet's call.
  model::AgentFleet late;
  late.SessionID = session.ID;
  late.WorkspaceID = ws;
  late.ParentToolCallID = "call_late";
  late.Size = 1;
  // A deadline set by the caller is kept, which lets the fleet start out a minute late.
  late.Deadline = base::TruncateToMillis(base::SystemClock().Now() - 1min);
  ASSERT_TRUE(delegations->CreateFleet(ctx, late).has_value());
  model::ParkSnapshot card;
  card.TokenHash = std::string(64, 'c');
  card.WorkspaceID = ws;
  card.SessionID = session.ID;
  card.UserID = user;
  card.ModelID = 1;
  card.ToolName = "terminal";
  card.ToolCallID = "call_inner";
  card.ToolArgs = "{}";
  card.ActionHash = std::string(64, 'a');
  // This is the link that holds the fleet back: it equals the fleet's own ParentToolCallID, while
  // ToolCallID names a different, inner call.
  card.ParentToolCallID = "call_late";
  card.ExpiresAt = base::TruncateToMillis(base::SystemClock().Now() + 10min);
  ASSERT_TRUE(parks->CreatePark(ctx, card).has_value());
  EXPECT_TRUE(delegations->OverdueFleets(ctx)->empty());
  // Only the card's expiry changes between the two OverdueFleets calls, so an expired card no
  // longer counts as open. The first fleet stays out of the result because its ten minutes are not
  // up.
  Exec("UPDATE agent_park_snapshots SET expires_at = UTC_TIMESTAMP(3) - INTERVAL 1 SECOND");
  auto overdue = delegations->OverdueFleets(ctx);
  ASSERT_EQ(overdue->size(), 1u);
  EXPECT_EQ((*overdue)[0].ID, late.ID);
  EXPECT_EQ(delegations->SessionFleets(ctx, session.ID)->size(), 2u);
}

TEST_F(DelegationStoreTest, DelegationLifecycleEndsOnce) {
  model::AgentDelegation d = Member("researcher");
  d.Mode = "background";
  d.ParentToolCallID = "call_bg";
  ASSERT_TRUE(delegations->CreateDelegation(ctx, d).has_value());
  EXPECT_EQ(d.Status, "running");
  EXPECT_EQ(d.Attempts, 1);

  ASSERT_TRUE(delegations->UpdateDelegationProgress(ctx, d.ID, R"({"step":3})").has_value());
  // ErrNotFound here does not mean that the delegation is gone, only that the update changed
  // nothing.
  EXPECT_TRUE(base::Is(delegations->UpdateDelegationProgress(ctx, d.ID, R"({"step":3})").error(), store::ErrNotFound))
      << "the same progress changes no row";
  // A restart raises the attempts from 1 to 2 and clears the progress of the earlier run. The
  // refused second restart is a false value and leaves the delegation running.
  EXPECT_TRUE(*delegations->RestartDelegation(ctx, d.ID));
  auto got = delegations->GetDelegation(ctx, d.ID);
  EXPECT_EQ(got->Attempts, 2);
  EXPECT_EQ(got->Progress, "");
  EXPECT_FALSE(*delegations->RestartDelegation(ctx, d.ID)) << "started at most twice";

  EXPECT_EQ(delegations->RunningDelegations(ctx, session.ID)->size(), 1u);
  EXPECT_EQ(delegations->AllRunningDelegations(ctx)->size(), 1u);
  EXPECT_EQ(*agent->ChatsWithRunningAgents(ctx, ws, user), std::set<int64_t>{session.ID});

  ASSERT_TRUE(delegations->CompleteDelegation(ctx, d.ID, "done", R"({"answer":42})", "").has_value());
  // A late result cannot replace the first one: status and error text stay as the "done" call left
  // them.
  auto again = delegations->CompleteDelegation(ctx, d.ID, "failed", "", "late");
  EXPECT_TRUE(base::Is(again.error(), store::ErrNotFound));
  got = delegations->GetDelegation(ctx, d.ID);
  EXPECT_EQ(got->Status, "done");
  EXPECT_EQ(got->ErrorText, "");
  EXPECT_TRUE(got->CompletedAt.has_value());
  EXPECT_TRUE(base::Is(delegations->UpdateDelegationProgress(ctx, d.ID, R"({"step":4})").error(), store::ErrNotFound));
  EXPECT_TRUE(agent->ChatsWithRunningAgents(ctx, ws, user)->empty());
  EXPECT_TRUE(base::Is(delegations->GetDelegation(ctx, d.ID + 1000).error(), store::ErrNotFound));
}

TEST_F(DelegationStoreTest, AbandonedMembersKeepACutReason) {
  model::AgentFleet f = Fleet(3);
  std::vector<model::AgentDelegation> members = {Member("a"), Member("b"), Member("c")};
  ASSERT_TRUE(delegations->CreateFleetMembers(ctx, f.ID, members).has_value());
  ASSERT_TRUE(delegations->CompleteDelegation(ctx, members[0].ID, "done", "", "").has_value());

  // 1999 ASCII bytes then a three-byte character across the limit.
  std::string reason = std::string(1999, 'x') + "\xE2\x82\xAC" + std::string(3000, 'y');
  auto n = delegations->AbandonFleetMembers(ctx, f.ID, reason);
  ASSERT_TRUE(n.has_value());
  // Two, not three: the member that already completed is not touched.
  EXPECT_EQ(*n, 2);
  auto got = delegations->GetDelegation(ctx, members[1].ID);
  EXPECT_EQ(got->Status, "failed");
  // The euro sign fills bytes 2000 to 2002, so a plain cut at 2000 would leave a broken character.
  // It is dropped whole and an ellipsis of three bytes follows the 1999 letters, 2002 bytes in
  // all.
  EXPECT_EQ(got->ErrorText, std::string(1999, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(*delegations->AbandonFleetMembers(ctx, f.ID, "again"), 0);
}

}  // namespace
}  // namespace kuv::store::sqlstore
