// Sign-in, refresh rotation with its reuse grace, workspace switching and
// sign-out against the test MariaDB server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/app_test_util.h"
#include "app/signin.h"
#include "auth/tokens.h"

namespace kuv::app {
namespace {

using namespace std::chrono_literals;

// Gives each test an App with two workspaces and one active user, ada, who belongs to both and has
// the password "right". Tests drive a->Accounts and then read session rows and settings from the
// store to see what was really written.
class SignInTest : public testutil::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Each test repeats this check first, so that none goes on with an App that was not built.
    if (SetUpEnded()) return;
    // Build comes before the hook below, which is set on the App's Accounts. Tests that change cfg
    // call Build again before they sign in.
    ASSERT_NO_FATAL_FAILURE(Build());
    // Counts comparisons and does the real one.
    a->Accounts->UsePasswordCheck([this](std::string_view hash, std::string_view password) {
      // The hash is kept so that a test can tell both how many comparisons ran and whose hash was
      // used.
      compared.push_back(std::string(hash));
      return crypto::PasswordMatches(hash, password);
    });
    // The order matters: tests expect workspace one, with the lower id, wherever no valid choice
    // is stored.
    one = MakeWorkspace("one");
    two = MakeWorkspace("two");
    ada = MakeUser("ada@example.com", "right", {one.ID, two.ID});
  }

  // The session row behind a refresh token, looked up by the token's hash just as Refresh and
  // Logout do.
  model::UserSession Row(const std::string& token) {
    return st->Sessions().GetByHash(ctx, auth::HashRefreshToken(token)).value();
  }

  std::vector<std::string> compared;
  model::Workspace one, two;
  model::User ada;
};

TEST_F(SignInTest, RightPasswordOnlyAndTheSameRefusalForEveryOtherCase) {
  if (SetUpEnded()) return;
  // This account has the right password, so its status alone is the reason for the refusal.
  auto off = MakeUser("off@example.com", "right", {one.ID}, "disabled");

  // The address is stored in lower case; signing in with "ADA" shows that letter case does not
  // matter to the lookup.
  auto good = a->Accounts->Login(ctx, "ADA@example.com", "right", "ua", "10.0.0.1");
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  EXPECT_EQ(good->User.ID, ada.ID);
  EXPECT_EQ(good->Workspace.ID, one.ID);
  ASSERT_EQ(good->Workspaces.size(), 2u);
  EXPECT_EQ(good->Workspaces[1].ID, two.ID);
  auto claims = a->Tokens.ParseAccessToken(good->AccessToken).value();
  auto row = Row(good->RefreshToken);
  // The access token names the session row of the refresh token issued with it, which ties the two
  // together.
  EXPECT_EQ(claims.SessionID, row.ID);
  EXPECT_EQ(claims.WorkspaceID, one.ID);
  EXPECT_EQ(row.UserAgent, "ua");
  EXPECT_EQ(row.IP, "10.0.0.1");
  EXPECT_EQ(row.FamilyID.size(), 22u);
  EXPECT_FALSE(row.Used);
  // The lifetime is 30 days; a day of slack on either side keeps the time the test itself takes
  // out of the result.
  EXPECT_GT(good->RefreshTokenExpiresAt, std::chrono::system_clock::now() + 24h * 29);
  EXPECT_LT(good->RefreshTokenExpiresAt, std::chrono::system_clock::now() + 24h * 31);

  struct Case {
    std::string name, email, password;
    bool own_hash;  // compared with the account's hash, else a dummy one
  } refused[] = {
      {"wrong password", "ada@example.com", "wrong", true},
      {"unknown e-mail", "nobody@example.com", "right", false},
      {"inactive account, right password", "off@example.com", "right", false},
  };
  for (const auto& c : refused) {
    // The successful sign-in and the earlier cases also added to the list, so it is emptied to
    // count this case alone.
    compared.clear();
    auto r = a->Accounts->Login(ctx, c.email, c.password, "ua", "ip");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidCredentials)) << c.name;
    EXPECT_EQ(r.error().Message(), "invalid credentials") << c.name;
    ASSERT_EQ(compared.size(), 1u) << c.name << ": one bcrypt comparison, whatever the reason";
    if (c.own_hash) {
      EXPECT_EQ(compared[0], ada.PasswordHash) << c.name;
    } else {
      // The prefix is that of a bcrypt 2b hash with cost 12. A cheaper dummy hash would make
      // unknown accounts answer faster than real ones.
      EXPECT_TRUE(compared[0].starts_with("$2b$12$")) << c.name << ": at the cost real accounts get";
      EXPECT_NE(compared[0], off.PasswordHash) << c.name;
    }
  }
}

TEST_F(SignInTest, TheChosenWorkspaceWhileItIsStillTheirs) {
  if (SetUpEnded()) return;
  // The password is right but the person belongs to no workspace, so Login passes Authenticate and
  // fails in ActiveWorkspace.
  auto lonely = MakeUser("lonely@example.com", "pw", {});
  auto none = a->Accounts->Login(ctx, "lonely@example.com", "pw", "ua", "ip");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrNoWorkspace));

  // Only a stored value that is wholly a number and names a listed workspace is followed. With
  // two's id followed by "x", from_chars stops at the "x" before the end of the text, so the
  // choice is dropped and the first workspace is used; "999999" parses but matches none.
  struct Case {
    std::string setting;  // empty: none stored
    int64_t expected;
  } cases[] = {
      {"", one.ID},
      {std::to_string(two.ID), two.ID},
      {std::to_string(two.ID) + "x", one.ID},
      {"not a number", one.ID},
      {"999999", one.ID},
  };
  for (const auto& c : cases) {
    // Clears the previous case's choice; without this the case with no setting would depend on
    // what ran before it.
    ASSERT_TRUE(st->Settings().Delete(ctx, ada.ID, "workspace").has_value());
    if (!c.setting.empty()) {
      ASSERT_TRUE(st->Settings().Set(ctx, ada.ID, "workspace", c.setting).has_value());
    }
    auto r = a->Accounts->Login(ctx, "ada@example.com", "right", "ua", "ip");
    ASSERT_TRUE(r.has_value()) << c.setting;
    EXPECT_EQ(r->Workspace.ID, c.expected) << c.setting;
  }

  // Chosen, then archived: the lowest active one again.
  ASSERT_TRUE(st->Settings().Set(ctx, ada.ID, "workspace", std::to_string(two.ID)).has_value());
  // The stored choice still names two. Since a suspended workspace is not among those listed for
  // the person, the id matches nothing and the sign-in falls back to one.
  two.Status = "suspended";
  ASSERT_TRUE(st->Workspaces().Update(ctx, two, {}).has_value());
  EXPECT_EQ(a->Accounts->Login(ctx, "ada@example.com", "right", "ua", "ip").value().Workspace.ID, one.ID);
}

// Follows one rotation through the store: the old row is marked spent with a time, and the new row
// carries on its family and workspace.
TEST_F(SignInTest, RotationGivesANewPairInTheSameFamily) {
  if (SetUpEnded()) return;
  auto first = a->Accounts->Login(ctx, "ada@example.com", "right", "ua", "ip").value();
  // The address differs from the one at sign-in on purpose: a refresh records it in the new row
  // but does not compare it.
  auto second = a->Accounts->Refresh(ctx, first.RefreshToken, "ua", "ip2");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_NE(second->RefreshToken, first.RefreshToken);
  EXPECT_NE(second->AccessToken, first.AccessToken);
  auto old_row = Row(first.RefreshToken), new_row = Row(second->RefreshToken);
  EXPECT_TRUE(old_row.Used);
  EXPECT_TRUE(old_row.UsedAt.has_value());
  EXPECT_EQ(new_row.FamilyID, old_row.FamilyID);
  EXPECT_EQ(new_row.WorkspaceID, one.ID);
  EXPECT_EQ(a->Tokens.ParseAccessToken(second->AccessToken).value().SessionID, new_row.ID);
  // The successor is an unspent row of its own and can be rotated in turn.
  EXPECT_TRUE(a->Accounts->Refresh(ctx, second->RefreshToken, "ua", "ip").has_value());

  auto unknown = a->Accounts->Refresh(ctx, "kuv_ut_nothing", "ua", "ip");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrInvalidRefreshToken));
}

TEST_F(SignInTest, AReplayWithinTheGraceFromTheSameClientIsALostRotationOnce) {
  if (SetUpEnded()) return;
  auto first = a->Accounts->Login(ctx, "ada@example.com", "right", "ua", "ip").value();
  auto lost = a->Accounts->Refresh(ctx, first.RefreshToken, "ua", "ip").value();
  // The client gives up waiting for the lost answer before it retries;
  // requests sent together with the first come sooner.
  std::this_thread::sleep_for(2100ms);
  // About 2.1 seconds after the spend the two-second window of Concurrent has passed, so the call
  // goes on to RefreshRetry, which accepts the same user agent within the longer grace.
  auto retry = a->Accounts->Refresh(ctx, first.RefreshToken, "ua", "ip");
  ASSERT_TRUE(retry.has_value()) << retry.error().Message();
  EXPECT_TRUE(logs.Has("refresh token replayed within the grace window; treating as a lost rotation"));
  EXPECT_TRUE(Row(lost.RefreshToken).Revoked) << "the successor the client never received";
  EXPECT_EQ(Row(retry->RefreshToken).FamilyID, Row(first.RefreshToken).FamilyID);
  EXPECT_FALSE(Row(retry->RefreshToken).Revoked);
  // Refresh turns away a revoked row before it looks at reuse, so presenting the lost token does
  // not revoke the family.
  EXPECT_FALSE(a->Accounts->Refresh(ctx, lost.RefreshToken, "ua", "ip").has_value());

  // A third presentation is a replay: the whole family goes, the pair the
  // retry issued included.
  auto third = a->Accounts->Refresh(ctx, first.RefreshToken, "ua", "ip");
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(base::Is(third.error(), ErrInvalidRefreshToken));
  EXPECT_TRUE(Row(retry->RefreshToken).Revoked);
  EXPECT_FALSE(a->WS->Authenticate(retry->AccessToken).Accepted);
}

// A client with a user agent longer than a session row holds signs in,
// refreshes and keeps its reuse grace.
TEST_F(SignInTest, ALongUserAgentSignsInAndKeepsItsGrace) {
  if (SetUpEnded()) return;
  // The text is 32 characters long, so the loop stops after 13 rounds at 416, the first multiple
  // of 32 that reaches 400.
  std::string agent;
  while (agent.size() < 400) agent += "Mozilla/5.0 (X11; Linux x86_64) ";
  auto first = a->Accounts->Login(ctx, "ada@example.com", "right", agent, "ip");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto lost = a->Accounts->Refresh(ctx, first->RefreshToken, agent, "ip");
  ASSERT_TRUE(lost.has_value()) << lost.error().Message();
  // There is no wait here, so this normally falls in the two-second window and is answered as a
  // concurrent request. Both that check and the retry check pass the agent through StoredUserAgent
  // first; comparing the full text with the shortened one in the row would refuse this client.
  auto retry = a->Accounts->Refresh(ctx, first->RefreshToken, agent, "ip");
  ASSERT_TRUE(retry.has_value()) << retry.error().Message();
  EXPECT_FALSE(Row(retry->RefreshToken).Revoked);
}

TEST_F(SignInTest, AReplayFromAnotherClientOrWithoutGraceRevokesTheFamily) {
  if (SetUpEnded()) return;
  // Each case fails both Concurrent and RefreshRetry, which leads Refresh to revoke the family.
  // The first fails on the user agent, the second because a grace of zero turns both checks off,
  // and the third because 2.1 seconds exceed the grace of one second.
  struct Case {
    std::string name;
    std::chrono::nanoseconds grace;
    std::string replay_agent;
    std::chrono::milliseconds wait;
  } cases[] = {
      {"another user agent", 60s, "other-ua", 0ms},
      {"grace switched off", 0s, "ua", 0ms},
      {"after the grace", 1s, "ua", 2100ms},
  };
  for (const auto& c : cases) {
    cfg.RefreshReuseGrace = c.grace;
    ASSERT_NO_FATAL_FAILURE(Build());
    auto first = a->Accounts->Login(ctx, "ada@example.com", "right", "ua", "ip").value();
    auto next = a->Accounts->Refresh(ctx, first.RefreshToken, "ua", "ip").value();
    std::this_thread::sleep_for(c.wait);
    auto replay = a->Accounts->Refresh(ctx, first.RefreshToken, c.replay_agent, "ip");
    ASSERT_FALSE(replay.has_value()) << c.name;
    EXPECT_TRUE(base::Is(replay.error(), ErrInvalidRefreshToken)) << c.name;
    // The successor was valid and unspent until the replay, so its revocation shows that the whole
    // family went and not just the spent row.
    EXPECT_TRUE(Row(next.RefreshToken).Revoked) << c.name;
    EXPECT_FALSE(a->Accounts->Refresh(ctx, next.RefreshToken, "ua", "ip").has_value()) << c.name;
  }
}

// Two threads present one token at the same moment. Whichever way they interleave, one spends the
// row and the other finds it spent, either on its first read or when its rotation is refused.
TEST_F(SignInTest, OfTwoConcurrentRefreshesOfOneTokenExactlyOneWins) {
  if (SetUpEnded()) return;
  cfg.RefreshReuseGrace = 0s;  // the loser must not be taken for a retry
  ASSERT_NO_FATAL_FAILURE(Build());
  // The interleaving differs from run to run, so several rounds give both paths a chance to occur.
  for (int round = 0; round < 20; ++round) {
    auto pair = a->Accounts->Login(ctx, "ada@example.com", "right", "ua", "ip").value();
    std::atomic<int> wins = 0, refused = 0;
    // Both threads spin on this flag, so that the time taken to start them does not put one far
    // ahead of the other.
    std::atomic<bool> go = false;
    auto refresh = [&] {
      while (!go.load()) std::this_thread::yield();
      auto r = a->Accounts->Refresh(ctx, pair.RefreshToken, "ua", "ip");
      if (r) {
        ++wins;
      } else if (base::Is(r.error(), ErrInvalidRefreshToken)) {
        ++refused;
      }
    };
    std::thread x(refresh), y(refresh);
    go = true;
    x.join();
    y.join();
    // An answer with some other error counts as neither, so one win and one refusal also show that
    // no call failed in another way.
    EXPECT_EQ(wins.load(), 1) << "round " << round;
    EXPECT_EQ(refused.load(), 1) << "round " << round;
  }
}

TEST_F(SignInTest, RefreshRefusesLostAccessAndLeavesTheRowUnused) {
  if (SetUpEnded()) return;
  auto pair = a->Accounts->Login(ctx, "ada@example.com", "right", "ua", "ip").value();
  // Takes ada out of workspace one, which the pair was issued for, while she stays active and a
  // member of two.
  ASSERT_TRUE(st->Workspaces().SetMembers(ctx, ada.ID, {two.ID}).has_value());
  auto left = a->Accounts->Refresh(ctx, pair.RefreshToken, "ua", "ip");
  ASSERT_FALSE(left.has_value());
  EXPECT_TRUE(base::Is(left.error(), ErrInvalidRefreshToken));
  // RotateSession checks the user and the membership before IssueTokens spends the row. Refresh
  // then reads the row again, finds it unspent and returns the refusal without revoking anything.
  EXPECT_FALSE(Row(pair.RefreshToken).Used);
  ASSERT_TRUE(st->Workspaces().SetMembers(ctx, ada.ID, {one.ID, two.ID}).has_value());
  EXPECT_TRUE(a->Accounts->Refresh(ctx, pair.RefreshToken, "ua", "ip").has_value()) << "the row was kept";

  auto revoked = a->Accounts->Login(ctx, "ada@example.com", "right", "ua", "ip").value();
  ASSERT_TRUE(a->Accounts->Logout(ctx, revoked.RefreshToken).has_value());
  EXPECT_FALSE(a->Accounts->Refresh(ctx, revoked.RefreshToken, "ua", "ip").has_value());
  // Signing out with an unknown token succeeds, as there is no session left to end.
  EXPECT_TRUE(a->Accounts->Logout(ctx, "kuv_ut_never-issued").has_value());
}

TEST_F(SignInTest, SwitchingWorkspaceRemembersItAndEndsThePreviousSession) {
  if (SetUpEnded()) return;
  auto third = MakeWorkspace("three");
  auto pair = a->Accounts->Login(ctx, "ada@example.com", "right", "ua", "ip").value();

  // Membership is checked before anything is written, so the refusal must leave the setting unset
  // and the current session alive.
  auto refused = a->Accounts->SwitchWorkspace(ctx, ada.ID, third.ID, pair.RefreshToken, "ua", "ip");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrNotMember));
  EXPECT_FALSE(st->Settings().Get(ctx, ada.ID, "workspace").has_value());
  EXPECT_FALSE(Row(pair.RefreshToken).Revoked);

  auto moved = a->Accounts->SwitchWorkspace(ctx, ada.ID, two.ID, pair.RefreshToken, "ua", "ip");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->Workspace.ID, two.ID);
  EXPECT_EQ(a->Tokens.ParseAccessToken(moved->AccessToken).value().WorkspaceID, two.ID);
  EXPECT_EQ(st->Settings().Get(ctx, ada.ID, "workspace").value(), std::to_string(two.ID));
  // The old session is ended only after the new pair has been issued, so a failure to issue would
  // leave the person signed in.
  EXPECT_TRUE(Row(pair.RefreshToken).Revoked);
  EXPECT_NE(Row(moved->RefreshToken).FamilyID, Row(pair.RefreshToken).FamilyID) << "a new family";
  // Without a stored choice this sign-in would land in one, so two shows that the switch was
  // remembered.
  EXPECT_EQ(a->Accounts->Login(ctx, "ada@example.com", "right", "ua", "ip").value().Workspace.ID, two.ID);
}

TEST_F(SignInTest, ThePersonalEditionKeepsItsSignInsForAHundredYears) {
  if (SetUpEnded()) return;
  cfg.Personal = true;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto pair = a->Accounts->Login(ctx, "ada@example.com", "right", "ua", "ip").value();
  // The lifetime is 36500 days; the bound is one day lower to allow for the time the test takes.
  EXPECT_GT(pair.RefreshTokenExpiresAt, std::chrono::system_clock::now() + 24h * 36499);
}

}  // namespace
}  // namespace kuv::app
