// Approval cards: one live card per conversation, the others queued and
// released in order, each claimed once.
#include <atomic>
#include <chrono>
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

// Builds cards for the fixture's one conversation and reads their status straight from the table,
// so a check sees what was stored and not just what a store call reported.
class ParkStoreTest : public OneConversationTest {
 protected:
  model::ParkSnapshot NewPark(const std::string& token, base::Duration expires_in = 10min) {
    model::ParkSnapshot p;
    // Pads the token with leading zeros to 64 characters: "t0" becomes 62 zeros and then t0. The
    // token must not be longer than 64, because the unsigned subtraction would wrap. The same
    // token gives the same hash, which the duplicate check relies on.
    p.TokenHash = std::string(64 - token.size(), '0') + token;
    p.WorkspaceID = ws;
    p.SessionID = session.ID;
    p.UserID = user;
    p.ModelID = 3;
    p.ToolName = "terminal";
    p.ToolCallID = "call_" + token;
    p.ToolArgs = R"({"command":"ls"})";
    p.ActionHash = std::string(64, 'a');
    // A negative expires_in makes a card whose deadline has already passed.
    p.ExpiresAt = base::TruncateToMillis(base::SystemClock().Now() + expires_in);
    return p;
  }

  std::string StatusOf(int64_t id) {
    auto rows = db->Query(ctx, "SELECT status FROM agent_park_snapshots WHERE id = ?", id);
    // A failed query, a missing row and a NULL status all give "?", which matches no real status,
    // so the comparison fails without reading an empty result.
    if (!rows || rows->Empty()) return "?";
    return (*rows)[0].Get<std::string>(0).value_or("?");
  }
};

// Five rounds, each with a fresh card and eight threads, give the race several chances to show a
// second winner.
TEST_F(ParkStoreTest, ConcurrentClaimsOfOneCardHaveExactlyOneWinner) {
  constexpr int kCards = 5, kClaimers = 8;
  for (int card = 0; card < kCards; ++card) {
    model::ParkSnapshot p = NewPark("t" + std::to_string(card));
    ASSERT_TRUE(parks->CreatePark(ctx, p).has_value());
    EXPECT_EQ(p.Status, "pending");

    std::atomic<int> won{0}, not_found{0}, other{0};
    std::vector<std::thread> claimers;
    for (int i = 0; i < kClaimers; ++i) {
      // The index is captured by value because the loop goes on changing it. The card and counters
      // are captured by reference and stay alive because the threads are joined within the same
      // round.
      claimers.emplace_back([&, i] {
        // Even claimers approve and odd ones reject, four of each, so opposite answers compete as
        // well as equal ones.
        auto r = parks->ClaimPark(ctx, p.TokenHash, i % 2 == 0 ? "approved" : "rejected", ws, user);
        if (r) {
          ++won;
        } else if (base::Is(r.error(), store::ErrNotFound)) {
          ++not_found;
        } else {
          ++other;
        }
      });
    }
    for (auto& t : claimers) t.join();
    EXPECT_EQ(won.load(), 1);
    // With eight claimers, seven must be told the card is not found. A database error would be
    // counted in other and fail the test rather than pass for a lost race.
    EXPECT_EQ(not_found.load(), kClaimers - 1);
    EXPECT_EQ(other.load(), 0);
  }
}

TEST_F(ParkStoreTest, ClaimAnswersOnceAndTooLateExpires) {
  model::ParkSnapshot p = NewPark("once");
  ASSERT_TRUE(parks->CreatePark(ctx, p).has_value());
  auto claimed = parks->ClaimPark(ctx, p.TokenHash, "approved", ws, user);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  EXPECT_EQ(claimed->Status, "approved");
  EXPECT_TRUE(claimed->ResolvedAt.has_value());
  EXPECT_EQ(claimed->ToolArgs, p.ToolArgs);
  EXPECT_TRUE(base::Is(parks->ClaimPark(ctx, p.TokenHash, "approved", ws, user).error(), store::ErrNotFound));

  // Reopening takes back an answer: the status returns to pending and resolved_at is cleared,
  // which the count by ID checks as 1.
  ASSERT_TRUE(parks->ReopenPark(ctx, p.ID).has_value());
  EXPECT_EQ(StatusOf(p.ID), "pending");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_park_snapshots WHERE id = ? AND resolved_at IS NULL",
                  {store::sqldb::ToValue(p.ID)}),
            1);

  // The deadline is one second in the past, yet the card is created normally; it is the claim that
  // notices and marks it expired.
  model::ParkSnapshot late = NewPark("late", -1s);
  ASSERT_TRUE(parks->CreatePark(ctx, late).has_value());
  auto expired = parks->ClaimPark(ctx, late.TokenHash, "approved", ws, user);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(base::Is(expired.error(), store::ErrExpired));
  EXPECT_EQ(StatusOf(late.ID), "expired") << "the expiry stays written although the claim failed";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_park_snapshots WHERE id = ? AND resolved_at IS NOT NULL",
                  {store::sqldb::ToValue(late.ID)}),
            1);
  // The first late claim changed the status, so a second one finds no pending card and gets not
  // found, not expired again.
  EXPECT_TRUE(base::Is(parks->ClaimPark(ctx, late.TokenHash, "approved", ws, user).error(), store::ErrNotFound));
  // ReopenPark reports success even when it changes nothing, so the stored status has to be read
  // to see the effect.
  ASSERT_TRUE(parks->ReopenPark(ctx, late.ID).has_value());
  EXPECT_EQ(StatusOf(late.ID), "expired") << "only answered cards reopen";

  EXPECT_TRUE(base::Is(parks->ClaimPark(ctx, std::string(64, 'f'), "approved", ws, user).error(), store::ErrNotFound));
  // The token repeats that of the first card, so the hash and tool call ID are the same and the
  // insert conflicts.
  model::ParkSnapshot dup = NewPark("once");
  auto conflict = parks->CreatePark(ctx, dup);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().Message(), "create park: store: conflict");
}

TEST_F(ParkStoreTest, OnlyTheCardsOwnPersonInItsWorkspaceClaimsIt) {
  struct Case {
    const char* name;
    int64_t workspace_delta;
    int64_t user_delta;
  };
  int cards = 0;
  for (const Case& c : {Case{"another person", 0, 1}, Case{"another workspace", 1, 0}, Case{"neither", 1, 1}}) {
    SCOPED_TRACE(c.name);
    // Each mismatch is tried on a live and on an expired card, six cards in all. The expired ones
    // must also answer not owner, which shows that ownership is settled before the deadline is
    // looked at.
    for (base::Duration expires_in : {base::Duration(10min), base::Duration(-1s)}) {
      model::ParkSnapshot p = NewPark("own" + std::to_string(++cards), expires_in);
      auto made = parks->CreatePark(ctx, p);
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      auto wrong = parks->ClaimPark(ctx, p.TokenHash, "approved", ws + c.workspace_delta, user + c.user_delta);
      ASSERT_FALSE(wrong.has_value());
      EXPECT_TRUE(base::Is(wrong.error(), store::ErrNotOwner)) << wrong.error().Message();
      EXPECT_EQ(StatusOf(p.ID), "pending") << "a wrong caller neither decides nor expires the card";
    }
  }
  // The rightful person can still claim, so the refusals above come from the changed IDs.
  model::ParkSnapshot p = NewPark("ownright");
  ASSERT_TRUE(parks->CreatePark(ctx, p).has_value());
  EXPECT_TRUE(parks->ClaimPark(ctx, p.TokenHash, "rejected", ws, user).has_value());
}

TEST_F(ParkStoreTest, OneLiveCardTheOthersQueuedAndReleasedInOrder) {
  // Two background agents reach approval-gated tools at once.
  model::ParkSnapshot a = NewPark("a"), b = NewPark("b");
  std::atomic<int> live{0};
  // The result is true for a card that went live and false for a queued one. An error also counts
  // as not live here, so the ID checks after the joins tell a failed insert from a queued card.
  std::thread ta([&] { live += parks->CreateParkSequenced(ctx, a).value_or(false) ? 1 : 0; });
  std::thread tb([&] { live += parks->CreateParkSequenced(ctx, b).value_or(false) ? 1 : 0; });
  ta.join();
  tb.join();
  ASSERT_GT(a.ID, 0);
  ASSERT_GT(b.ID, 0);
  EXPECT_EQ(live.load(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_park_snapshots WHERE status = 'pending'"), 1);
  // Either thread may win, so the rest of the test speaks of first and second, not of a and b.
  model::ParkSnapshot& first = a.Status == "pending" ? a : b;
  model::ParkSnapshot& second = a.Status == "pending" ? b : a;
  EXPECT_EQ(second.Status, "queued");

  model::ParkSnapshot c = NewPark("c");
  EXPECT_FALSE(*parks->CreateParkSequenced(ctx, c));
  // Waiting counts the pending card together with the two queued ones, 1 + 2 = 3, while
  // QueuedParks leaves the pending one out.
  EXPECT_EQ(*parks->CountWaitingParks(ctx, session.ID), 3);
  EXPECT_EQ(parks->PendingPark(ctx, session.ID)->ID, first.ID);
  ASSERT_EQ(parks->QueuedParks(ctx, session.ID)->size(), 2u);

  // A queued card cannot be answered before its turn.
  EXPECT_TRUE(base::Is(parks->ClaimPark(ctx, second.TokenHash, "approved", ws, user).error(), store::ErrNotFound));
  EXPECT_EQ(StatusOf(second.ID), "queued");

  ASSERT_TRUE(parks->ClaimPark(ctx, first.TokenHash, "approved", ws, user).has_value());
  // Claiming does not promote the next card. The conversation has no pending card until
  // ReleaseNextQueuedPark is called.
  EXPECT_TRUE(base::Is(parks->PendingPark(ctx, session.ID).error(), store::ErrNotFound));
  auto released = parks->ReleaseNextQueuedPark(ctx, session.ID);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->ID, second.ID) << "the oldest queued card goes first";
  EXPECT_EQ(released->Status, "pending");
  ASSERT_TRUE(parks->ClaimPark(ctx, second.TokenHash, "rejected", ws, user).has_value());
  EXPECT_EQ(parks->ReleaseNextQueuedPark(ctx, session.ID)->ID, c.ID);
  EXPECT_TRUE(base::Is(parks->ReleaseNextQueuedPark(ctx, session.ID).error(), store::ErrNotFound));
}

TEST_F(ParkStoreTest, PassingOverAndDrainingTheQueue) {
  model::ParkSnapshot live = NewPark("live");
  ASSERT_TRUE(*parks->CreateParkSequenced(ctx, live));
  model::ParkSnapshot q1 = NewPark("q1"), q2 = NewPark("q2");
  ASSERT_FALSE(*parks->CreateParkSequenced(ctx, q1));
  ASSERT_FALSE(*parks->CreateParkSequenced(ctx, q2));

  // Passing over swaps places: the live card joins the queue and q1, the oldest one waiting,
  // becomes pending.
  EXPECT_TRUE(*parks->PassOverPark(ctx, live.ID));
  EXPECT_EQ(StatusOf(live.ID), "queued");
  EXPECT_EQ(StatusOf(q1.ID), "pending");
  EXPECT_FALSE(*parks->PassOverPark(ctx, live.ID)) << "no longer pending: nothing changes";
  EXPECT_EQ(StatusOf(q1.ID), "pending");

  // A queued card that expired is skipped and not handed back, though the
  // drain resolves it too.
  model::ParkSnapshot stale = NewPark("stale", 10min);
  ASSERT_FALSE(*parks->CreateParkSequenced(ctx, stale));
  Exec("UPDATE agent_park_snapshots SET expires_at = UTC_TIMESTAMP(3) - INTERVAL 1 SECOND WHERE id = ?",
       {store::sqldb::ToValue(stale.ID)});
  // The queue now holds live, q2 and stale. Only the first two come back, with live ahead of q2
  // although it was queued later, so a card that is passed over keeps its original place.
  auto drained = parks->ResolveQueuedParks(ctx, session.ID, "approved");
  ASSERT_TRUE(drained.has_value());
  ASSERT_EQ(drained->size(), 2u);
  EXPECT_EQ((*drained)[0].ID, live.ID);
  EXPECT_EQ((*drained)[1].ID, q2.ID);
  EXPECT_EQ((*drained)[0].Status, "queued") << "returned as read";
  EXPECT_EQ(StatusOf(stale.ID), "approved");
  EXPECT_TRUE(parks->ResolveQueuedParks(ctx, session.ID, "approved")->empty());

  // False has two meanings. For a card that is not pending nothing changes; here the card does
  // move to the queue, but there was none to promote, so the conversation is left without a
  // pending card.
  EXPECT_FALSE(*parks->PassOverPark(ctx, q1.ID)) << "nothing queued behind it";
  EXPECT_EQ(StatusOf(q1.ID), "queued");
  EXPECT_TRUE(base::Is(parks->PendingPark(ctx, session.ID).error(), store::ErrNotFound));

  ASSERT_TRUE(parks->ResolveParkByID(ctx, q1.ID, "rejected").has_value());
  EXPECT_EQ(StatusOf(q1.ID), "rejected");
  EXPECT_TRUE(parks->OpenParks(ctx, session.ID)->empty());
}

// A card past its deadline keeps the live place until something resolves it, so the next card is
// queued although the waiting count leaves the old one out.
TEST_F(ParkStoreTest, AnExpiredUnansweredLiveCardStillQueuesTheNext) {
  model::ParkSnapshot old = NewPark("old", -1min);
  ASSERT_TRUE(*parks->CreateParkSequenced(ctx, old));
  model::ParkSnapshot next = NewPark("next");
  EXPECT_FALSE(*parks->CreateParkSequenced(ctx, next));
  EXPECT_EQ(next.Status, "queued");
  EXPECT_EQ(*parks->CountWaitingParks(ctx, session.ID), 1) << "the expired card is not waiting";

  model::ParkSnapshot p1 = NewPark("p1"), p2 = NewPark("p2");
  // CreatePark does not look for a live card as the sequenced form does, so p1 and p2 both become
  // pending beside the old one.
  ASSERT_TRUE(parks->CreatePark(ctx, p1).has_value());
  ASSERT_TRUE(parks->CreatePark(ctx, p2).has_value());
  EXPECT_EQ(parks->PendingPark(ctx, session.ID)->ID, p2.ID) << "the newest live card";
}

}  // namespace
}  // namespace kuv::store::sqlstore
