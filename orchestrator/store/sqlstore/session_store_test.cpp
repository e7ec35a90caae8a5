// Sign-in sessions, settings and the OAuth records: the one-time steps
// (spending a refresh token, consuming a code) are decided by the database
// even when two connections race.
#include <atomic>
#include <functional>

#include "store/sqlstore/identity_test_util.h"

namespace kuv::store::sqlstore::testutil {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Provides one workspace with one member, whom the sessions made by NewSession belong to.
class SessionStoreTest : public IdentityStoreTest {
 protected:
  void SetUp() override {
    IdentityStoreTest::SetUp();
    // Without this return the seeding would go on after the base had skipped the test or failed.
    if (IsSkipped() || HasFatalFailure()) return;
    ws = MakeWorkspace("main");
    person = MakeUser("p@example.com");
    Join(ws, person);
  }

  // Stores an unspent session and returns it with the ID that Create filled in. It uses EXPECT
  // because a function that returns a value cannot use ASSERT.
  model::UserSession NewSession(const std::string& hash, const std::string& family) {
    model::UserSession s;
    s.TokenHash = hash;
    s.FamilyID = family;
    s.UserID = person;
    s.WorkspaceID = ws;
    s.UserAgent = "Firefox";
    // Thirty days is far beyond the minutes these tests move the clock, so expiry does not
    // interfere with what they check.
    s.ExpiresAt = clock.Now() + std::chrono::hours(24 * 30);
    auto r = sessions->Create(ctx, s);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return s;
  }

  int64_t ws = 0;
  int64_t person = 0;
};

// Pads the number to 64 hex digits, so Hash(255) is 62 zeros followed by "ff". Different small
// numbers give different token hashes of equal length.
std::string Hash(int n) { return fmt::format("{:064x}", n); }

// One round of a rotation racing a replay of the same token: `rotate`
// spends the token and stores its successor; the replay looks (`spent`)
// until it sees the token spent and then revokes its family (`revoke`), or
// gives up once the rotation has ended. True when the replay revoked.
bool RotationMeetsReplay(const std::function<void()>& rotate, const std::function<bool()>& spent,
                         const std::function<void()>& revoke) {
  // Both threads touch these flags, hence the atomics.
  std::atomic<bool> rotated{false}, revoked{false};
  Race(2, [&](int i) {
    if (i == 0) {
      rotate();
      // Set even when the rotation failed: it says that the attempt is over, not that it worked.
      rotated = true;
      return;
    }
    for (;;) {
      // Read before looking at the token, not after. Otherwise the rotation could spend the token
      // and end between the two, and the replay would give up on a stale look. This way one look
      // always follows the end of the rotation.
      const bool finished = rotated.load();
      if (spent()) {
        revoke();
        revoked = true;
        return;
      }
      if (finished) return;
    }
  });
  return revoked.load();
}

TEST_F(SessionStoreTest, RotationSpendsOnceAndGraceIsClaimedOnce) {
  model::UserSession first = NewSession(Hash(1), "fam-1");
  // The first spend succeeds and stamps UsedAt; a second one gets ErrNotFound, the same error an
  // unknown row gives.
  ASSERT_OK(sessions->MarkUsed(ctx, first.ID));
  const base::Time spent_at = clock.Now();
  EXPECT_FAILS_WITH(sessions->MarkUsed(ctx, first.ID), store::ErrNotFound);
  auto read = sessions->GetByHash(ctx, Hash(1));
  ASSERT_OK(read);
  EXPECT_TRUE(read->Used);
  ASSERT_TRUE(read->UsedAt.has_value());
  EXPECT_EQ(*read->UsedAt, spent_at);

  // The successor the lost answer carried.
  model::UserSession successor = NewSession(Hash(2), "fam-1");

  // The same browser comes back 10 s later: within a 60 s grace, once.
  clock.Advance(seconds(10));
  // The last argument is the earliest spending time still accepted. The token was spent at T and
  // it is now T+10, so the limit is T-50 and the claim succeeds. The same call again says false,
  // because the grace is given once.
  auto claimed = sessions->ClaimReuseGrace(ctx, first.ID, clock.Now() - seconds(60));
  ASSERT_OK(claimed);
  EXPECT_TRUE(*claimed);
  claimed = sessions->ClaimReuseGrace(ctx, first.ID, clock.Now() - seconds(60));
  ASSERT_OK(claimed);
  EXPECT_FALSE(*claimed);
  // Only unspent rows of the family are revoked: the successor goes, while the spent first row
  // stays and keeps the family open for a new session.
  ASSERT_OK(sessions->RevokeUnusedInFamily(ctx, "fam-1"));
  auto succ = sessions->GetByHash(ctx, Hash(2));
  ASSERT_OK(succ);
  EXPECT_TRUE(succ->Revoked);
  read = sessions->GetByHash(ctx, Hash(1));
  ASSERT_OK(read);
  EXPECT_FALSE(read->Revoked);  // a spent row is not "unused"
  // UsedAt was set before the claim and is empty now, so there is no spending time left to claim
  // against.
  EXPECT_FALSE(read->UsedAt.has_value());

  // Spent two minutes before the replay: outside the grace.
  model::UserSession late = NewSession(Hash(3), "fam-2");
  ASSERT_OK(sessions->MarkUsed(ctx, late.ID));
  // Spent at T and claimed at T+120, the limit is T+60, so the spending time lies before it and
  // the claim is refused.
  clock.Advance(minutes(2));
  claimed = sessions->ClaimReuseGrace(ctx, late.ID, clock.Now() - seconds(60));
  ASSERT_OK(claimed);
  EXPECT_FALSE(*claimed);

  // Unspent, and revoked rows, have no grace to claim.
  model::UserSession fresh = NewSession(Hash(4), "fam-3");
  claimed = sessions->ClaimReuseGrace(ctx, fresh.ID, clock.Now() - seconds(60));
  ASSERT_OK(claimed);
  EXPECT_FALSE(*claimed);
  // Spent this very moment, the token would be well within its grace; the revocation alone makes
  // the next claim fail.
  ASSERT_OK(sessions->MarkUsed(ctx, fresh.ID));
  ASSERT_OK(sessions->Revoke(ctx, fresh.ID));
  claimed = sessions->ClaimReuseGrace(ctx, fresh.ID, clock.Now() - seconds(60));
  ASSERT_OK(claimed);
  EXPECT_FALSE(*claimed);

  // Replay outside the grace: the family goes, and only that family.
  ASSERT_OK(sessions->RevokeFamily(ctx, "fam-2"));
  auto l = sessions->GetByHash(ctx, Hash(3));
  ASSERT_OK(l);
  EXPECT_TRUE(l->Revoked);
  read = sessions->GetByHash(ctx, Hash(1));
  ASSERT_OK(read);
  EXPECT_FALSE(read->Revoked);
}

TEST_F(SessionStoreTest, TwoConcurrentRotationsHaveOneWinner) {
  // A single round might run one call after the other, so the race is repeated with a new token
  // and family each time.
  for (int round = 0; round < 20; ++round) {
    model::UserSession s = NewSession(Hash(100 + round), fmt::format("fam-{}", round));
    // Other errors, such as a deadlock, are counted apart, so that they do not pass for an orderly
    // loss.
    std::atomic<int> won{0}, lost{0}, failed{0};
    Race(2, [&](int) {
      auto r = sessions->MarkUsed(ctx, s.ID);
      if (r) {
        ++won;
      } else if (base::Is(r.error(), store::ErrNotFound)) {
        ++lost;
      } else {
        ++failed;
      }
    });
    EXPECT_EQ(won.load(), 1) << "round " << round;
    EXPECT_EQ(lost.load(), 1) << "round " << round;
    EXPECT_EQ(failed.load(), 0);
  }
  // At least two connections were open, which shows that the calls did not simply queue for one.
  EXPECT_GE(db->Stats().open, 2);
}

// A rotation and a replay of the same token race: the replay that finds the
// token spent revokes the family, and whatever the rotation stored must be
// revoked with it, spent and successor alike. Both ways of rotating are
// raced: the spend and the store as two steps, and as one.
TEST_F(SessionStoreTest, NoRowOfAFamilyOutlivesItsRevocation) {
  using Rotation = std::function<base::Result<>(int64_t spent, model::UserSession & successor)>;
  // Both variants have the same signature, so the same loop and the same checks serve them.
  const std::vector<std::pair<std::string, Rotation>> rotations = {
      {"spend then create",
       [&](int64_t spent, model::UserSession& successor) -> base::Result<> {
         // A revocation can fall between these two steps. Create then has to notice that the
         // family has ended and refuse the successor, or a live row would be left behind.
         if (auto r = sessions->MarkUsed(ctx, spent); !r) return r;
         return sessions->Create(ctx, successor);
       }},
      {"rotate", [&](int64_t spent, model::UserSession& successor) { return sessions->Rotate(ctx, spent, successor); }},
  };
  // Runs on through both variants, so no hash or family repeats: 1 to 100 for the first and 101 to
  // 200 for the second. Tokens use 10001 to 10200 and successors 20001 to 20200, which do not
  // meet.
  int n = 0;
  for (const auto& [name, rotate] : rotations) {
    int revoked_rounds = 0;
    for (int round = 0; round < 100; ++round) {
      const std::string family = fmt::format("race-{}", ++n);
      model::UserSession token = NewSession(Hash(10000 + n), family);
      // The copy brings the family, person and workspace along; only the hash has to differ.
      model::UserSession successor = token;
      successor.TokenHash = Hash(20000 + n);
      base::Result<> rotated;
      const bool replay_revoked = RotationMeetsReplay([&] { rotated = rotate(token.ID, successor); },
                                                      [&] {
                                                        auto seen = sessions->GetByHash(ctx, token.TokenHash);
                                                        EXPECT_TRUE(seen.has_value()) << seen.error().Message();
                                                        return seen && seen->Used;
                                                      },
                                                      [&] { EXPECT_OK(sessions->RevokeFamily(ctx, family)); });
      // A rotation may lose to the revocation, but then with ErrNotFound and no other error.
      if (!rotated) EXPECT_FAILS_WITH(rotated, store::ErrNotFound);
      // A round in which the replay revoked nothing has no outcome to check.
      if (!replay_revoked) continue;
      ++revoked_rounds;
      // Either order has to leave nothing live: a successor stored before the revocation is
      // revoked with the family, and one that comes after it is refused.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM user_sessions WHERE family_id = ? AND revoked = 0",
                      {store::sqldb::ToValue(family)}),
                0)
          << name << ", round " << round << (rotated ? ": the successor was stored" : "");
    }
    // If the replay had never revoked, every round would have been skipped and the test would pass
    // without checking anything.
    EXPECT_GT(revoked_rounds, 0) << name;
  }
}

TEST_F(SessionStoreTest, AnEndedFamilyTakesNoRowAndRotationIsAllOrNothing) {
  model::UserSession first = NewSession(Hash(1), "fam-a");
  model::UserSession second = first;
  second.TokenHash = Hash(2);
  // Spends the first row and stores the second in one call, writing the new ID into `second`.
  ASSERT_OK(sessions->Rotate(ctx, first.ID, second));
  auto spent = sessions->GetByHash(ctx, Hash(1));
  ASSERT_OK(spent);
  EXPECT_TRUE(spent->Used);
  // The clock has not moved since, so the stamp can be compared exactly.
  EXPECT_EQ(spent->UsedAt, clock.Now());
  auto stored = sessions->GetByHash(ctx, Hash(2));
  ASSERT_OK(stored);
  EXPECT_EQ(stored->ID, second.ID);
  EXPECT_FALSE(stored->Used);

  // Spent again: refused, nothing stored.
  model::UserSession third = first;
  third.TokenHash = Hash(3);
  // The first row is already spent, so the rotation fails. The lookup by hash then shows that no
  // successor was left behind.
  EXPECT_FAILS_WITH(sessions->Rotate(ctx, first.ID, third), store::ErrNotFound);
  EXPECT_FAILS_WITH(sessions->GetByHash(ctx, Hash(3)), store::ErrNotFound);

  // The lost-answer path: the undelivered successor revoked, a new row of
  // the same family made, since the spent row still lives.
  ASSERT_OK(sessions->RevokeUnusedInFamily(ctx, "fam-a"));
  model::UserSession retry = NewSession(Hash(4), "fam-a");
  EXPECT_GT(retry.ID, 0);

  // Once the family is revoked it takes nothing, either way.
  ASSERT_OK(sessions->RevokeFamily(ctx, "fam-a"));
  model::UserSession late = first;
  late.TokenHash = Hash(5);
  EXPECT_FAILS_WITH(sessions->Create(ctx, late), store::ErrNotFound);
  // `retry` was never spent, so the ended family is the sole reason for the refusal. That it reads
  // back as unused below shows that the spend does not remain when the successor cannot be stored.
  EXPECT_FAILS_WITH(sessions->Rotate(ctx, retry.ID, late), store::ErrNotFound);
  EXPECT_FAILS_WITH(sessions->GetByHash(ctx, Hash(5)), store::ErrNotFound);
  auto unspent = sessions->GetByHash(ctx, Hash(4));
  ASSERT_OK(unspent);
  EXPECT_FALSE(unspent->Used);
  EXPECT_FAILS_WITH(sessions->Rotate(ctx, 999999, late), store::ErrNotFound);

  // A new family, and rows without one, are always taken.
  NewSession(Hash(6), "fam-b");
  NewSession(Hash(7), "");
}

// The user agent column holds 255 characters; a client that sends more can
// still sign in, and what is stored is what the comparison of a replay uses.
TEST_F(SessionStoreTest, ALongUserAgentIsCutToTheColumn) {
  std::string agent;
  // Each piece has 14 characters but 15 bytes, because é takes two, which makes 1400 characters in
  // all. The first 255 are 18 pieces and three characters, or 273 bytes, so a cut counted in bytes
  // would fall elsewhere.
  for (int i = 0; i < 100; ++i) agent += "Mozilla/5.0 é ";
  model::UserSession s;
  s.TokenHash = Hash(1);
  s.FamilyID = "fam-ua";
  s.UserID = person;
  s.WorkspaceID = ws;
  s.UserAgent = agent;
  s.ExpiresAt = clock.Now() + minutes(5);
  ASSERT_OK(sessions->Create(ctx, s));
  model::UserSession next = s;
  next.TokenHash = Hash(2);
  // The row read below was written by Rotate, so this covers the cut there, while the Create above
  // covers its own.
  ASSERT_OK(sessions->Rotate(ctx, s.ID, next));
  auto read = sessions->GetByHash(ctx, Hash(2));
  ASSERT_OK(read);
  EXPECT_EQ(read->UserAgent, store::StoredUserAgent(agent));
  EXPECT_EQ(base::RuneCount(read->UserAgent), 255u);
  // A value that already fits comes back unchanged.
  EXPECT_EQ(store::StoredUserAgent("Firefox"), "Firefox");
}

TEST_F(SessionStoreTest, EmptyFamilyNeverSweepsAndAccessNeedsALiveMembership) {
  model::UserSession old1 = NewSession(Hash(1), "");
  model::UserSession old2 = NewSession(Hash(2), "");
  // An empty family means no family. If it were matched like any other, these calls would sign out
  // every session that has none.
  ASSERT_OK(sessions->RevokeFamily(ctx, ""));
  ASSERT_OK(sessions->RevokeUnusedInFamily(ctx, ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_sessions WHERE revoked = 1"), 0);

  // No user agent or address is stored as NULL and read back empty.
  model::UserSession bare;
  bare.TokenHash = Hash(3);
  bare.UserID = person;
  bare.WorkspaceID = ws;
  bare.ExpiresAt = clock.Now() + minutes(5);
  ASSERT_OK(sessions->Create(ctx, bare));
  EXPECT_TRUE(IsNull("SELECT user_agent FROM user_sessions WHERE id = ?", {store::sqldb::ToValue(bare.ID)}));
  EXPECT_TRUE(IsNull("SELECT ip FROM user_sessions WHERE id = ?", {store::sqldb::ToValue(bare.ID)}));
  auto read = sessions->GetByHash(ctx, Hash(3));
  ASSERT_OK(read);
  EXPECT_EQ(read->UserAgent, "");
  EXPECT_EQ(read->IP, "");
  EXPECT_EQ(read->CreatedAt, clock.Now());
  EXPECT_FAILS_WITH(sessions->GetByHash(ctx, Hash(99)), store::ErrNotFound);
  // The same token hash a second time is a conflict, a different error from the ErrNotFound of an
  // ended family.
  model::UserSession dup = bare;
  EXPECT_FAILS_WITH(sessions->Create(ctx, dup), store::ErrConflict);

  // The result has two layers: the outer one says whether the check could be made, the inner one
  // whether access is granted. A failed check is reported as a test failure and then treated as no
  // access.
  auto valid = [&](int64_t session, int64_t workspace) {
    auto r = sessions->ValidateAccess(ctx, session, person, workspace);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.has_value() && r->has_value();
  };
  // Spent but unrevoked: access tokens issued with it stay valid.
  ASSERT_OK(sessions->MarkUsed(ctx, old1.ID));
  EXPECT_TRUE(valid(old1.ID, ws));
  // Not for a workspace the session was not issued for, member or not.
  int64_t other = MakeWorkspace("other");
  // Membership is added so that the refusal can only come from the session having been issued for
  // the other workspace.
  Join(other, person);
  EXPECT_FALSE(valid(old1.ID, other));
  ASSERT_OK(sessions->Revoke(ctx, old2.ID));
  EXPECT_FALSE(valid(old2.ID, ws));

  auto p = users->GetByID(ctx, person);
  ASSERT_OK(p);
  // No session row changes here. The check reads the person's present status, so disabling shuts
  // the session out at once and enabling lets the same session in again.
  p->Status = "disabled";
  ASSERT_OK(users->Update(ctx, *p, admin));
  EXPECT_FALSE(valid(old1.ID, ws));
  p->Status = "active";
  ASSERT_OK(users->Update(ctx, *p, admin));
  EXPECT_TRUE(valid(old1.ID, ws));

  auto w = workspaces->GetByID(ctx, ws);
  ASSERT_OK(w);
  // The workspace's status acts in the same way and is just as reversible.
  w->Status = "suspended";
  ASSERT_OK(workspaces->Update(ctx, *w, admin));
  EXPECT_FALSE(valid(old1.ID, ws));
  w->Status = "active";
  ASSERT_OK(workspaces->Update(ctx, *w, admin));
  // This replaces the memberships with the other workspace alone. The session is still unrevoked
  // but fails for want of a membership.
  ASSERT_OK(workspaces->SetMembers(ctx, person, {other}));
  EXPECT_FALSE(valid(old1.ID, ws));

  // Covers spent rows and rows without a family as well, so no unrevoked session is left.
  ASSERT_OK(sessions->RevokeAllForUser(ctx, person));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_sessions WHERE revoked = 0"), 0);
}

// The admission answers exactly when the check does, and hands over the
// person and the workspace as they are stored, never the password hash.
TEST_F(SessionStoreTest, AnAdmissionCarriesWhatTheCheckReadAndNoHash) {
  model::UserSession s = NewSession(Hash(1), "fam-admit");
  // Asks ValidateAccess and Admit the same question and checks that they agree, on the version too
  // when access is granted. It returns the admission, so each case below tests both methods.
  auto both = [&](int64_t workspace) {
    auto checked = sessions->ValidateAccess(ctx, s.ID, person, workspace);
    auto admitted = sessions->Admit(ctx, s.ID, person, workspace);
    EXPECT_TRUE(checked.has_value() && admitted.has_value());
    // The type is spelled out because every return of the lambda has to have the same one as
    // `*admitted`.
    if (!checked || !admitted) return std::optional<store::Admission>();
    EXPECT_EQ(checked->has_value(), admitted->has_value());
    if (*checked && *admitted) {
      EXPECT_EQ(**checked, (*admitted)->Version);
    }
    return *admitted;
  };

  auto stored = users->GetByID(ctx, person);
  ASSERT_OK(stored);
  // A stored hash has to exist first; without one, finding the admission's hash empty would prove
  // nothing.
  ASSERT_FALSE(stored->PasswordHash.empty());
  auto room = workspaces->GetByID(ctx, ws);
  ASSERT_OK(room);
  auto a = both(ws);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Person.ID, person);
  EXPECT_EQ(a->Person.Email, stored->Email);
  EXPECT_EQ(a->Person.Name, stored->Name);
  EXPECT_EQ(a->Person.Status, "active");
  EXPECT_EQ(a->Person.CreatedAt, stored->CreatedAt);
  EXPECT_EQ(a->Person.UpdatedByName, stored->UpdatedByName);
  EXPECT_EQ(a->Person.PasswordHash, "");
  EXPECT_EQ(a->Workspace.ID, ws);
  EXPECT_EQ(a->Workspace.Slug, room->Slug);
  EXPECT_EQ(a->Workspace.Name, room->Name);
  EXPECT_EQ(a->Workspace.UpdatedAt, room->UpdatedAt);

  // Another workspace, a disabled person, a revoked row: nothing admitted.
  int64_t other = MakeWorkspace("elsewhere");
  // The person is a member of this workspace too, so it is the session's own workspace that
  // decides.
  Join(other, person);
  EXPECT_FALSE(both(other).has_value());
  stored->Status = "disabled";
  ASSERT_OK(users->Update(ctx, *stored, admin));
  EXPECT_FALSE(both(ws).has_value());
  stored->Status = "active";
  ASSERT_OK(users->Update(ctx, *stored, admin));
  // Access works again before the session is revoked, which ties the last refusal to the
  // revocation and not to the earlier status.
  EXPECT_TRUE(both(ws).has_value());
  ASSERT_OK(sessions->Revoke(ctx, s.ID));
  EXPECT_FALSE(both(ws).has_value());
}

using SettingStoreTest = IdentityStoreTest;

// A setting is identified by person and key together, so p and q can both store "workspace"
// without touching each other's value.
TEST_F(SettingStoreTest, KeysArePerPersonAndSetReplacesTheValue) {
  int64_t p = MakeUser("p@example.com"), q = MakeUser("q@example.com");
  ASSERT_OK(settings->Set(ctx, p, "workspace", "7"));
  const base::Time first = clock.Now();
  // Three seconds keep the creation time and the time of the second Set apart.
  clock.Advance(seconds(3));
  ASSERT_OK(settings->Set(ctx, p, "workspace", "9"));
  ASSERT_OK(settings->Set(ctx, p, "dashboard.period", "30d"));
  ASSERT_OK(settings->Set(ctx, q, "workspace", "1"));

  auto v = settings->Get(ctx, p, "workspace");
  ASSERT_OK(v);
  EXPECT_EQ(*v, "9");
  v = settings->Get(ctx, q, "workspace");
  ASSERT_OK(v);
  EXPECT_EQ(*v, "1");
  EXPECT_FAILS_WITH(settings->Get(ctx, q, "time_zone"), store::ErrNotFound);

  auto all = settings->All(ctx, p);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  // The list is in key order, not in the order of saving: "dashboard.period" was stored last.
  EXPECT_EQ((*all)[0].Key, "dashboard.period");
  EXPECT_EQ((*all)[1].Key, "workspace");
  EXPECT_EQ((*all)[1].UpdatedAt, clock.Now());
  // The row still has the time of the first Set, so a replacement updates it in place and does not
  // delete and insert.
  int64_t created_unchanged =
      Count("SELECT COUNT(*) FROM user_settings WHERE user_id = ? AND `key` = 'workspace' AND created_at = ?",
            {store::sqldb::ToValue(p), store::sqldb::ToValue(first)});
  EXPECT_EQ(created_unchanged, 1);

  ASSERT_OK(settings->Delete(ctx, p, "workspace"));
  // Deleting a key that is already gone succeeds, whereas Get on a missing key reports
  // ErrNotFound.
  ASSERT_OK(settings->Delete(ctx, p, "workspace"));
  // No person has this id, and the store reports that as ErrNotFound.
  EXPECT_FAILS_WITH(settings->Set(ctx, q + 100, "workspace", "1"), store::ErrNotFound);
}

// Adds a second workspace and a client to the person and workspace, so that tokens can be issued
// and reach across workspaces can be tested.
class OAuthStoreTest : public IdentityStoreTest {
 protected:
  void SetUp() override {
    IdentityStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ws = MakeWorkspace("main");
    other_ws = MakeWorkspace("other");
    person = MakeUser("p@example.com");
    Join(ws, person);
    client = NewClient(ws, "cli-main");
  }

  // Without a workspace the client is one that every workspace can see, as
  // ClientsStayInTheirWorkspace checks.
  model::OAuthClient NewClient(std::optional<int64_t> workspace, const std::string& client_id) {
    model::OAuthClient c;
    c.WorkspaceID = workspace;
    c.ClientID = client_id;
    c.ClientType = "public";
    c.Name = "Client " + client_id;
    auto r = oauth->CreateClient(ctx, c, admin);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return c;
  }

  model::OAuthRefreshToken NewRefresh(const std::string& hash, const std::string& family) {
    model::OAuthRefreshToken t;
    t.TokenHash = hash;
    // Tokens refer to the client by its row id, not by the public ClientID text.
    t.ClientPK = client.ID;
    t.UserID = person;
    t.WorkspaceID = ws;
    t.Scopes = {"mcp"};
    t.FamilyID = family;
    t.ExpiresAt = clock.Now() + std::chrono::hours(24);
    auto r = oauth->InsertRefreshToken(ctx, t);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return t;
  }

  // An empty family makes an access token that stands alone, which no RevokeFamily call should
  // reach.
  model::OAuthAccessToken NewAccess(const std::string& hash, const std::string& family) {
    model::OAuthAccessToken t;
    t.TokenHash = hash;
    t.ClientPK = client.ID;
    t.UserID = person;
    t.WorkspaceID = ws;
    t.FamilyID = family;
    t.ExpiresAt = clock.Now() + std::chrono::hours(1);
    auto r = oauth->InsertAccessToken(ctx, t);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return t;
  }

  int64_t ws = 0, other_ws = 0, person = 0;
  model::OAuthClient client;
};

TEST_F(OAuthStoreTest, CodeIsConsumedOnceUnderConcurrency) {
  for (int round = 0; round < 10; ++round) {
    model::OAuthAuthCode code;
    code.CodeHash = Hash(round);
    code.ClientPK = client.ID;
    code.UserID = person;
    code.WorkspaceID = ws;
    code.RedirectURI = "http://127.0.0.1:5000/cb";
    code.Scopes = {"mcp", "profile"};
    code.CodeChallenge = "challenge";
    code.ExpiresAt = clock.Now() - seconds(1);  // expired codes are consumed too
    ASSERT_OK(oauth->InsertAuthCode(ctx, code));

    std::atomic<int> won{0}, lost{0}, failed{0};
    std::optional<model::OAuthAuthCode> got;
    // Several threads could assign `got` if the store let more than one win. The mutex keeps that
    // fault a failed count and not a data race.
    std::mutex mu;
    Race(4, [&](int) {
      // The code is handed out and removed in one step, so of four callers one gets it and three
      // get ErrNotFound.
      auto r = oauth->ConsumeAuthCode(ctx, Hash(round));
      if (r) {
        ++won;
        std::lock_guard lock(mu);
        got = *r;
      } else if (base::Is(r.error(), store::ErrNotFound)) {
        ++lost;
      } else {
        ++failed;
        ADD_FAILURE() << r.error().Message();
      }
    });
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(lost.load(), 3);
    EXPECT_EQ(failed.load(), 0);
    ASSERT_TRUE(got.has_value());
    // The winner receives the whole code as it was stored, so the exchange can go on although the
    // row is gone.
    EXPECT_EQ(got->ID, code.ID);
    EXPECT_EQ(got->RedirectURI, code.RedirectURI);
    EXPECT_THAT(got->Scopes, ElementsAre("mcp", "profile"));
    EXPECT_EQ(got->ExpiresAt, code.ExpiresAt);
  }
  // Consumed codes are deleted, not marked, so ten rounds leave an empty table.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_auth_codes"), 0);
}

TEST_F(OAuthStoreTest, RefreshTokenIsSpentOnceAndFamiliesAreRevokedTogether) {
  for (int round = 0; round < 10; ++round) {
    model::OAuthRefreshToken t = NewRefresh(Hash(1000 + round), fmt::format("{:032x}", round));
    std::atomic<int> won{0}, replayed{0};
    Race(2, [&](int) {
      // Losing is not an error here, unlike MarkUsed for sessions: the call succeeds and answers
      // false.
      auto r = oauth->MarkRefreshTokenUsed(ctx, t.ID);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      (*r ? won : replayed)++;
    });
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(replayed.load(), 1);
  }
  // An unknown id gives the same false as a spent token, so the caller cannot tell the two apart
  // from this answer.
  auto unknown = oauth->MarkRefreshTokenUsed(ctx, 999999);
  ASSERT_OK(unknown);
  EXPECT_FALSE(*unknown);

  const std::string fam = std::string(32, 'a'), other = std::string(32, 'b');
  model::OAuthRefreshToken r1 = NewRefresh(Hash(1), fam);
  model::OAuthRefreshToken r2 = NewRefresh(Hash(2), fam);
  model::OAuthRefreshToken r3 = NewRefresh(Hash(3), other);
  NewAccess(Hash(4), fam);
  NewAccess(Hash(5), other);
  NewAccess(Hash(6), "");
  // One call covers both tables: the refresh tokens and the access tokens of the family are
  // revoked, while the other family and the token without one stay.
  ASSERT_OK(oauth->RevokeFamily(ctx, fam));
  for (int h : {1, 2}) {
    auto t = oauth->GetRefreshTokenByHash(ctx, Hash(h));
    ASSERT_OK(t);
    EXPECT_TRUE(t->Revoked);
  }
  auto kept = oauth->GetRefreshTokenByHash(ctx, Hash(3));
  ASSERT_OK(kept);
  EXPECT_FALSE(kept->Revoked);
  EXPECT_FALSE(kept->ParentID.has_value());
  auto a4 = oauth->GetAccessTokenByHash(ctx, Hash(4));
  ASSERT_OK(a4);
  EXPECT_TRUE(a4->Revoked);
  auto a5 = oauth->GetAccessTokenByHash(ctx, Hash(5));
  ASSERT_OK(a5);
  EXPECT_FALSE(a5->Revoked);
  auto a6 = oauth->GetAccessTokenByHash(ctx, Hash(6));
  ASSERT_OK(a6);
  EXPECT_FALSE(a6->Revoked);
  EXPECT_EQ(a6->FamilyID, "");
  EXPECT_EQ(a6->Audience, "");
  // Revoking a family or an access token that does not exist is a success without effect.
  ASSERT_OK(oauth->RevokeFamily(ctx, std::string(32, 'c')));
  ASSERT_OK(oauth->RevokeAccessToken(ctx, 999999));

  // Deleting the client deletes its tokens.
  ASSERT_OK(oauth->DeleteClient(ctx, ws, client.ID));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_refresh_tokens"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_access_tokens"), 0);
}

// As with sign-in sessions: a replay that finds the refresh token used
// revokes the family, and the successor of the racing rotation goes with it.
TEST_F(OAuthStoreTest, NoTokenOfAFamilyOutlivesItsRevocation) {
  using Rotation = std::function<base::Result<bool>(int64_t spent, model::OAuthRefreshToken & successor)>;
  const std::vector<std::pair<std::string, Rotation>> rotations = {
      {"spend then insert",
       [&](int64_t spent, model::OAuthRefreshToken& successor) -> base::Result<bool> {
         auto won = oauth->MarkRefreshTokenUsed(ctx, spent);
         // An error and a lost spend both end here, before the insert, so no successor is stored
         // for a token that was not won.
         if (!won || !*won) return won;
         if (auto r = oauth->InsertRefreshToken(ctx, successor); !r) return base::Fail(r.error());
         return true;
       }},
      {"rotate", [&](int64_t spent,
                     model::OAuthRefreshToken& successor) { return oauth->RotateRefreshToken(ctx, spent, successor); }},
  };
  int n = 0;
  for (const auto& [name, rotate] : rotations) {
    int revoked_rounds = 0;
    for (int round = 0; round < 100; ++round) {
      const std::string family = fmt::format("{:032x}", ++n);
      model::OAuthRefreshToken token = NewRefresh(Hash(10000 + n), family);
      model::OAuthRefreshToken successor = token;
      successor.TokenHash = Hash(20000 + n);
      // Names the spent token as the parent, as a regular rotation does.
      successor.ParentID = token.ID;
      base::Result<bool> rotated = false;
      const bool replay_revoked = RotationMeetsReplay([&] { rotated = rotate(token.ID, successor); },
                                                      [&] {
                                                        auto seen = oauth->GetRefreshTokenByHash(ctx, token.TokenHash);
                                                        EXPECT_TRUE(seen.has_value()) << seen.error().Message();
                                                        return seen && seen->Used;
                                                      },
                                                      [&] { EXPECT_OK(oauth->RevokeFamily(ctx, family)); });
      // This asks for an error, not for the value: a rotation that came too late may also succeed
      // and answer false. If there is an error, it has to be ErrNotFound.
      if (!rotated) EXPECT_FAILS_WITH(rotated, store::ErrNotFound);
      if (!replay_revoked) continue;
      ++revoked_rounds;
      // Counts refresh tokens of the family that are still live, the racing successor included if
      // it was stored.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_refresh_tokens WHERE family_id = ? AND revoked = 0",
                      {store::sqldb::ToValue(family)}),
                0)
          << name << ", round " << round;
    }
    // Makes sure that some rounds reached the check above.
    EXPECT_GT(revoked_rounds, 0) << name;
  }
}

TEST_F(OAuthStoreTest, ARevokedFamilyTakesNoTokenAndNoFamilyRevokesNothing) {
  const std::string fam = std::string(32, 'd');
  model::OAuthRefreshToken first = NewRefresh(Hash(1), fam);
  model::OAuthRefreshToken second = first;
  second.TokenHash = Hash(2);
  second.ParentID = first.ID;
  auto rotated = oauth->RotateRefreshToken(ctx, first.ID, second);
  ASSERT_OK(rotated);
  EXPECT_TRUE(*rotated);
  auto spent = oauth->GetRefreshTokenByHash(ctx, Hash(1));
  ASSERT_OK(spent);
  EXPECT_TRUE(spent->Used);
  auto stored = oauth->GetRefreshTokenByHash(ctx, Hash(2));
  ASSERT_OK(stored);
  // The stored successor keeps its link to the token it replaced.
  EXPECT_EQ(stored->ParentID, first.ID);

  // Used already, or unknown: false, and nothing stored.
  model::OAuthRefreshToken third = first;
  third.TokenHash = Hash(3);
  // Both cases give false without an error, and the lookup after the loop shows that neither
  // stored the third token.
  for (int64_t id : {first.ID, int64_t{999999}}) {
    rotated = oauth->RotateRefreshToken(ctx, id, third);
    ASSERT_OK(rotated);
    EXPECT_FALSE(*rotated);
  }
  EXPECT_FAILS_WITH(oauth->GetRefreshTokenByHash(ctx, Hash(3)), store::ErrNotFound);

  // Tokens minted outside any family, of another person, are untouched by
  // an empty family.
  int64_t other = MakeUser("o@example.com");
  Join(ws, other);
  model::OAuthAccessToken loose;
  loose.TokenHash = Hash(4);
  loose.ClientPK = client.ID;
  loose.UserID = other;
  loose.WorkspaceID = ws;
  loose.ExpiresAt = clock.Now() + std::chrono::hours(1);
  ASSERT_OK(oauth->InsertAccessToken(ctx, loose));
  ASSERT_OK(oauth->RevokeFamily(ctx, ""));
  // With no revoked row in either table, the empty family matched neither the loose token nor
  // those of the real family.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_access_tokens WHERE revoked = 1"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_refresh_tokens WHERE revoked = 1"), 0);

  // Revoked: neither a refresh nor an access token joins it any more.
  ASSERT_OK(oauth->RevokeFamily(ctx, fam));
  // `second` itself is unspent, yet its family has ended. RotateRefreshToken answers that with
  // false, while the plain inserts below report ErrNotFound.
  rotated = oauth->RotateRefreshToken(ctx, second.ID, third);
  ASSERT_OK(rotated);
  EXPECT_FALSE(*rotated);
  EXPECT_FAILS_WITH(oauth->InsertRefreshToken(ctx, third), store::ErrNotFound);
  model::OAuthAccessToken access;
  access.TokenHash = Hash(5);
  access.ClientPK = client.ID;
  access.UserID = person;
  access.WorkspaceID = ws;
  // The family alone makes this insert fail; NewAccess stores the same kind of token for live
  // families.
  access.FamilyID = fam;
  access.ExpiresAt = clock.Now() + std::chrono::hours(1);
  EXPECT_FAILS_WITH(oauth->InsertAccessToken(ctx, access), store::ErrNotFound);
  EXPECT_FAILS_WITH(oauth->GetAccessTokenByHash(ctx, Hash(5)), store::ErrNotFound);
  EXPECT_FAILS_WITH(oauth->GetRefreshTokenByHash(ctx, Hash(3)), store::ErrNotFound);
}

TEST_F(OAuthStoreTest, ClientsStayInTheirWorkspace) {
  // The clock moves before each new client, so creation times run T, T+1 and T+2 and "newest
  // first" has one possible order.
  clock.Advance(seconds(1));
  model::OAuthClient platform = NewClient(std::nullopt, "cli-dcr");
  clock.Advance(seconds(1));
  model::OAuthClient foreign = NewClient(other_ws, "cli-other");

  auto listed = oauth->ListClients(ctx, ws);
  ASSERT_OK(listed);
  // The workspace sees its own client and the one without a workspace, but not the client of the
  // other workspace.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ClientID, "cli-dcr");  // newest first
  EXPECT_EQ((*listed)[1].ClientID, "cli-main");
  EXPECT_FALSE((*listed)[0].WorkspaceID.has_value());
  EXPECT_THAT((*listed)[1].RedirectURIs, IsEmpty());
  // Lists left empty are stored as the JSON text [] and not as NULL; this holds for all three
  // clients.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_clients WHERE redirect_uris = '[]' AND scopes = '[]'"), 3);

  // The client without a workspace can be read through any workspace, whereas one that belongs
  // elsewhere is reported as not found.
  ASSERT_OK(oauth->GetClientForWorkspace(ctx, other_ws, platform.ID));
  EXPECT_FAILS_WITH(oauth->GetClientForWorkspace(ctx, ws, foreign.ID), store::ErrNotFound);
  EXPECT_FAILS_WITH(oauth->DeleteClient(ctx, ws, foreign.ID), store::ErrNotFound);

  // An update through the wrong workspace changes nothing.
  model::OAuthClient edit = foreign;
  edit.Name = "Renamed";
  edit.ClientSecretHash = "$2b$12$secret";
  // The call succeeds although no row matched, so only reading the client back shows that nothing
  // changed. Deleting through the wrong workspace, in contrast, gives ErrNotFound.
  ASSERT_OK(oauth->UpdateClient(ctx, ws, edit, admin));
  auto read = oauth->GetClientByClientID(ctx, "cli-other");
  ASSERT_OK(read);
  EXPECT_EQ(read->Name, "Client cli-other");
  EXPECT_EQ(read->ClientSecretHash, "");

  edit.RedirectURIs = {"https://app.example.com/cb"};
  ASSERT_OK(oauth->UpdateClient(ctx, other_ws, edit, admin));
  read = oauth->GetClientByClientID(ctx, "cli-other");
  ASSERT_OK(read);
  EXPECT_EQ(read->Name, "Renamed");
  EXPECT_EQ(read->ClientSecretHash, "$2b$12$secret");
  EXPECT_THAT(read->RedirectURIs, ElementsAre("https://app.example.com/cb"));
  // An emptied secret hash is stored as NULL, so an update can also take a client's secret away.
  edit.ClientSecretHash.clear();
  ASSERT_OK(oauth->UpdateClient(ctx, other_ws, edit, admin));
  EXPECT_TRUE(IsNull("SELECT client_secret_hash FROM oauth_clients WHERE id = ?", {store::sqldb::ToValue(foreign.ID)}));

  ASSERT_OK(oauth->DeleteClient(ctx, ws, platform.ID));
  EXPECT_FAILS_WITH(oauth->GetClientByClientID(ctx, "cli-dcr"), store::ErrNotFound);
}

// Person and client together identify a consent. A second Upsert changes the scopes and UpdatedAt
// of the same row and keeps its CreatedAt.
TEST_F(OAuthStoreTest, ConsentIsOnePerPersonAndClient) {
  EXPECT_FAILS_WITH(oauth->GetConsent(ctx, person, client.ID), store::ErrNotFound);
  model::OAuthConsent c;
  c.UserID = person;
  c.ClientPK = client.ID;
  c.Scopes = {"mcp"};
  ASSERT_OK(oauth->UpsertConsent(ctx, c));
  const base::Time first = clock.Now();
  // The two seconds make it visible which of the two times the second Upsert moved.
  clock.Advance(seconds(2));
  c.Scopes = {"mcp", "profile"};
  ASSERT_OK(oauth->UpsertConsent(ctx, c));
  auto read = oauth->GetConsent(ctx, person, client.ID);
  ASSERT_OK(read);
  EXPECT_THAT(read->Scopes, ElementsAre("mcp", "profile"));
  EXPECT_EQ(read->CreatedAt, first);
  EXPECT_EQ(read->UpdatedAt, clock.Now());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_consents"), 1);
}

}  // namespace
}  // namespace kuv::store::sqlstore::testutil
