// The remote-access service as the page's commands reach it: the answers
// and events in the window's form, the credential, the pairing and phones
// record, and the commands' arguments checked before their bodies run.
#include "shared/remote/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/tempdir.h"

namespace kuv::desktop::remote {
namespace {

namespace fs = std::filesystem;
using kuv::testing::TempDir;

// Compares serialized text rather than parsed values, so member order and left-out members are
// checked too. The up member appears for kRegistered alone, and a refusal's newline must come back
// escaped.
TEST(RemoteTest, StatusEventsAndAnswersAreCompactAndOrdered) {
  using Kind = RemoteStatus::Kind;
  const std::pair<RemoteStatus, std::string> events[] = {
      {{Kind::kRegistered, true, ""}, R"({"kind":"registered","up":true})"},
      {{Kind::kRegistered, false, ""}, R"({"kind":"registered","up":false})"},
      {{Kind::kNeedsToken, false, ""}, R"({"kind":"needs_token"})"},
      {{Kind::kWaiting, false, "Ann's \"phone\""}, R"({"kind":"waiting","phone":"Ann's \"phone\""})"},
      {{Kind::kPaired, false, "P"}, R"({"kind":"paired","phone":"P"})"},
      {{Kind::kFailed, false, "no\nway"}, R"({"kind":"failed","reason":"no\nway"})"},
      {{Kind::kPhones, false, ""}, R"({"kind":"phones"})"},
  };
  for (const auto& [status, want] : events) EXPECT_EQ(RemoteStatusJson(status), want);
  EXPECT_EQ(RemoteOverviewJson(false, 2).dump(), R"({"registered":false,"phones":2})");
  // An absent last_seen is written as null, while a false connected is left out altogether; the
  // next case shows both members filled.
  EXPECT_EQ(PhoneStatusJson({"id", "n", "ios", 5, std::nullopt, false}).dump(),
            R"({"identity":"id","name":"n","platform":"ios","paired_at":5,"last_seen":null})");
  EXPECT_EQ(PhoneStatusJson({"id", "n", "ios", 5, 9, true}).dump(),
            R"({"identity":"id","name":"n","platform":"ios","paired_at":5,"last_seen":9,"connected":true})");
}

TEST(RemoteTest, CredentialPairingAndPhonesRecord) {
  TempDir dir;
  RemoteShared remote(dir / "remote-phones.json");
  int woken = 0;
  // The callback is added again before each change because one registration is run once. Three
  // registrations and three changes give 3; callbacks that stayed would have given 1 + 2 + 3 = 6.
  auto wake = [&] { remote.Changed().Add([&] { ++woken; }); };
  wake();
  remote.SetCredential("http://127.0.0.1:1", "t1", nlohmann::json{{"ws", "3"}});
  wake();
  remote.SetCredential("http://127.0.0.1:2", "t2", std::nullopt);
  EXPECT_EQ(remote.Credential().extras, (nlohmann::json{{"ws", "3"}})) << "absent extras keep the earlier ones";
  wake();
  // Signing out empties the token alone. The address and the extras of the last credential stay,
  // as the three checks below show.
  remote.SignedOut();
  EXPECT_EQ(woken, 3);
  auto after = remote.Credential();
  EXPECT_EQ(after.token, "");
  EXPECT_EQ(after.address, "http://127.0.0.1:2");
  EXPECT_EQ(after.extras, (nlohmann::json{{"ws", "3"}}));

  // Start was not called, so no relay is up and no phone waits. These calls must answer with their
  // own errors.
  EXPECT_EQ(remote.PairStart().error(), kRelayDown);
  EXPECT_EQ(remote.PairPin(" 123 ").error(), kNoPhoneWaiting);
  EXPECT_TRUE(remote.Phones().empty());
  EXPECT_EQ(remote.RemovePhone("x").error(), kPhoneNotPaired);
  EXPECT_FALSE(fs::exists(dir / "remote-phones.json")) << "a refused removal writes nothing";

  // The record is written directly to the file after Phones() has already answered with an empty
  // list, so the next call passes only if it reads the file again. The temporary stream closes at
  // the end of this statement, which flushes the text before that read.
  std::ofstream(dir / "remote-phones.json")
      << R"([{"identity":"a","name":"A","platform":"ios","paired_at":1,"last_seen":4},)"
      << R"({"identity":"b","name":"B","platform":"android","paired_at":2,"last_seen":null}])";
  auto phones = remote.Phones();
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0].last_seen, 4);
  EXPECT_EQ(phones[1].last_seen, std::nullopt);
  ASSERT_TRUE(remote.RemovePhone("a").has_value());
  phones = remote.Phones();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].identity, "b");
}

// A computer whose identity cannot be read is never offered to phones
// under some other key; one that reads it is.
TEST(RemoteTest, AnIdentityThatCannotBeReadKeepsTheComputerFromPhones) {
  TempDir dir;
  {
    // The first construction in an empty folder makes the identity file beside the phones record.
    // The inner scope ends this object before the file is overwritten.
    RemoteShared made(dir / "remote-phones.json");
    EXPECT_EQ(made.Unavailable(), std::nullopt);
    EXPECT_TRUE(fs::exists(dir / "remote-identity"));
  }
  std::ofstream(dir / "remote-identity", std::ios::trunc) << "not a key";
  RemoteShared damaged(dir / "remote-phones.json");
  // An assertion that stops the test, because the lines below dereference the value.
  ASSERT_TRUE(damaged.Unavailable());
  EXPECT_EQ(UnavailableLine(*damaged.Unavailable()),
            "remote: continuing on a phone, and notices, are unavailable: " + *damaged.Unavailable() + "\n");
  damaged.Start([](const RemoteStatus&) {});
  EXPECT_FALSE(damaged.Context()->relay_started) << "no relay task starts";
  EXPECT_EQ(damaged.PairStart().error(), kRelayDown);
}

TEST(RemoteTest, CommandsCheckTheirArgumentsBeforeTheBodyRuns) {
  TempDir dir;
  // The name is given with spaces and a tab around it to show that both ends are trimmed and the
  // inner space is kept.
  RemoteShared remote(dir / "remote-phones.json", "  Ana's Mac\t");
  EXPECT_EQ(remote.Context()->ComputerName(), "Ana's Mac");
  const std::optional<std::string> gateway = "http://127.0.0.1:9";
  // An expected value holds the answer's JSON text, an expected error the exact message the page
  // gets.
  struct Case {
    const char* cmd;
    nlohmann::json args;
    std::optional<std::string> gateway;
    std::expected<std::string, std::string> want;
  };
  // The cases share one service and run in order. The two credential cases that succeed leave
  // token u and the extras of the first, which is checked after the loop. Empty braces for the
  // arguments make a JSON null, not an empty object, so commands are also run with no arguments
  // object at all.
  const Case cases[] = {
      {"remote_credential",
       {},
       gateway,
       std::unexpected("invalid args `token` for command `remote_credential`: expected a string")},
      {"remote_credential",
       {{"token", 5}},
       gateway,
       std::unexpected("invalid args `token` for command `remote_credential`: expected a string")},
      {"remote_credential",
       {{"token", "t"}, {"extras", {1}}},
       gateway,
       std::unexpected("invalid args `extras` for command `remote_credential`: expected an object")},
      {"remote_credential", {{"token", "t"}}, std::nullopt, std::unexpected(std::string(kGatewayNotStarted))},
      {"remote_credential", {{"token", "t"}, {"extras", {{"ws", 3}}}}, gateway, "null"},
      {"remote_credential", {{"token", "u"}, {"extras", nullptr}}, gateway, "null"},
      {"remote_status", {}, std::nullopt, R"({"registered":false,"phones":0})"},
      {"remote_pair_start", {}, std::nullopt, std::unexpected(std::string(kRelayDown))},
      {"remote_pair_pin",
       {{"code", "12345"}},
       std::nullopt,
       std::unexpected("invalid args `pin` for command `remote_pair_pin`: expected a string")},
      {"remote_pair_pin", {{"pin", "12345"}}, std::nullopt, std::unexpected(std::string(kNoPhoneWaiting))},
      {"remote_pair_cancel", {}, std::nullopt, "null"},
      {"remote_phones", {}, std::nullopt, "[]"},
      {"remote_phone_remove",
       {{"identity", nullptr}},
       std::nullopt,
       std::unexpected("invalid args `identity` for command `remote_phone_remove`: expected a string")},
      {"remote_phone_remove", {{"identity", "x"}}, std::nullopt, std::unexpected(std::string(kPhoneNotPaired))},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(IsRemoteCommand(c.cmd));
    auto got = RunRemoteCommand(remote, c.cmd, c.args, c.gateway);
    // Starts as an error and is replaced by the dumped answer on success, so that answers and
    // errors compare with the table in one step.
    std::expected<std::string, std::string> seen = std::unexpected(got ? std::string() : got.error());
    if (got) seen = got->dump();
    EXPECT_EQ(seen, c.want) << c.cmd << " " << c.args.dump();
  }
  // The last credential case that succeeded passed token u with null extras, so the token is new
  // and the extras are those of the case before it.
  auto kept = remote.Credential();
  EXPECT_EQ(kept.address, "http://127.0.0.1:9");
  EXPECT_EQ(kept.token, "u");
  EXPECT_EQ(kept.extras, (nlohmann::json{{"ws", 3}})) << "a null `extras` keeps the stored ones";
  EXPECT_EQ(RunRemoteCommand(remote, "remote_signed_out", {}, std::nullopt)->dump(), "null");
  EXPECT_EQ(remote.Credential().token, "");
  // The beginning of a known command's name is not enough, and a name from another group is not
  // taken either.
  EXPECT_FALSE(IsRemoteCommand("remote_pair"));
  EXPECT_FALSE(IsRemoteCommand("link_start"));
}

}  // namespace
}  // namespace kuv::desktop::remote
