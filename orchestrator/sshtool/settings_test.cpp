/*
 * Tests the SSH tool from the stored configuration to the approval card. Most cases feed form
 * values or JSON to an SSHTemplate and compare the stored result, the bound tool or the refusal
 * text word for word, so changed wording shows up here. The rest call the helpers for arguments,
 * output, policy text and addresses directly. The tests share only the Form helper, which supplies
 * settings that pass, so that a case changes just the key it is about. No SSH server is needed.
 */
#include <gtest/gtest.h>

#include "sshtool/calls.h"
#include "sshtool/signin.h"
#include "sshtool/template.h"

namespace kuv::sshtool {
namespace {

using base::Json;

// Keys in `extra` replace the defaults, so {"host", " "} leaves the username, password and policy
// valid and the refusal can come only from the host. The padding in the default host and username
// is deliberate: the first test expects it to be trimmed away.
Json Form(Json extra = Json::object()) {
  Json j{{"host", " box.example "}, {"username", " ops "}, {"auth.password", "pw"}, {"policy.mode", "denylist"}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

TEST(SSHSettings, TheFormBecomesAStoredConfiguration) {
  SSHTemplate t(nullptr);
  // A zero, even as the text "0", counts as not set: the port becomes 22 and the channels 4. The
  // three limits left out altogether get their defaults the same way.
  auto c = t.Config("ssh", Form({{"port", "0"}, {"limits.max_channels", "0"}}));
  ASSERT_TRUE(c) << c.error().Message();
  auto j = Json::parse(*c);
  EXPECT_EQ(j["driver"], "ssh");
  EXPECT_EQ(j["host"], "box.example");
  EXPECT_EQ(j["username"], "ops");
  EXPECT_EQ(j["port"], 22);
  EXPECT_EQ(j["limits"]["max_channels"], 4);
  EXPECT_EQ(j["limits"]["jobs_per_connection"], 10);
  EXPECT_EQ(j["limits"]["idle_minutes"], 30);
  EXPECT_EQ(j["limits"]["connect_seconds"], 10);
  EXPECT_EQ(j["policy"]["sudo"], "deny");
  // No questions were configured, so the key must be absent and not stored empty.
  EXPECT_FALSE(j.contains("sign_in"));
  EXPECT_FALSE(t.Config("telnet", Form()));
}

// The checks run in a fixed order and stop at the first failure. With 101 channels and 241 idle
// minutes both out of range, only the channel message may appear. An empty policy mode is held to
// the allow list's rule, so it asks for commands. Text that is no number fails as unreadable and
// not as out of range.
TEST(SSHSettings, RefusalsNameTheFirstBrokenSetting) {
  SSHTemplate t(nullptr);
  struct Case {
    Json extra;
    std::string want;
  } cases[] = {
      {{{"host", " "}}, "a host is required"},
      {{{"username", ""}}, "a username is required"},
      {{{"port", 65536}}, "the port must be between 1 and 65535"},
      {{{"port", -1}}, "the port must be between 1 and 65535"},
      {{{"limits.max_channels", 101}, {"limits.idle_minutes", 241}},
       "the number of jobs at once must be between 1 and 100"},
      {{{"limits.idle_minutes", 241}}, "the idle timeout must be between 1 and 240 minutes"},
      {{{"limits.connect_seconds", 2}}, "the connect timeout must be between 3 and 60 seconds"},
      {{{"limits.connect_seconds", "61"}}, "the connect timeout must be between 3 and 60 seconds"},
      {{{"limits.jobs_per_connection", -3}}, "the jobs per connection must be between 1 and 100"},
      {{{"policy.mode", ""}}, "list the commands this tool may run, one per line"},
      {{{"limits.max_channels", "many"}}, "the tool's configuration could not be read"},
      {{{"sign_in", R"([{"question":"Code:","answer":"guess"}])"}}, "the questions at sign-in: "},
  };
  for (const auto& c : cases) {
    auto r = t.Config("ssh", Form(c.extra));
    ASSERT_FALSE(r) << c.extra.dump();
    // Only the start is compared, because the sign-in questions message goes on with a detail of
    // its own.
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
}

// A private key of nothing but spaces counts as missing, while a password of two spaces is kept
// and binds, since spaces can be part of a password.
TEST(SSHSettings, SigningInNeedsAPasswordOrAKey) {
  SSHTemplate t(nullptr);
  struct Case {
    Json auth;
    bool binds;
  } cases[] = {
      {Json::object(), false},
      {{{"private_key", "   "}}, false},
      {{{"password", "  "}}, true},
  };
  for (const auto& c : cases) {
    Json j{{"host", "h"}, {"username", "u"}, {"auth", c.auth}, {"policy", {{"mode", "denylist"}}}};
    auto bound = t.Bind(j.dump(), "agent:1");
    EXPECT_EQ(bool(bound), c.binds) << c.auth.dump();
    if (!c.binds) {
      EXPECT_EQ(bound.error().Message(), "a password or a private key is required to sign in");
    }
  }
  // "Yes " with its capital and trailing space must still switch the chat route on. Binding then
  // fails, because this template was made without a way to reach a server through chat.
  Json chat{{"host", "h"},
            {"username", "u"},
            {"auth", {{"password", "p"}}},
            {"policy", {{"mode", "denylist"}}},
            {"reach", {{"chat", "Yes "}}}};
  auto bound = t.Bind(chat.dump(), "agent:1");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().Message(), "this installation cannot reach a server through the chat application");
}

// The alias is lowercased and put after "ssh_". An alias of 49 characters (one "a" and 48 "b")
// passes and one of 50 is refused, as is one that starts with a digit. An empty name in the table
// marks a refusal.
TEST(SSHSettings, TheToolIsNamedAfterItsInstance) {
  SSHTemplate t(nullptr);
  struct Case {
    std::string alias;
    std::string name;
  } cases[] = {{"Web1", "ssh_web1"},
               {std::string("a") + std::string(48, 'b'), "ssh_a" + std::string(48, 'b')},
               {std::string("a") + std::string(49, 'b'), ""},
               {"1web", ""}};
  for (const auto& c : cases) {
    tool::Input in{.Alias = c.alias, .Variant = "ssh", .Settings = Form()};
    auto built = t.Build(in);
    if (c.name.empty()) {
      EXPECT_FALSE(built) << c.alias;
      continue;
    }
    ASSERT_TRUE(built) << built.error().Message();
    EXPECT_EQ(built->Schema.Name, c.name);
    EXPECT_EQ(built->Guide, t.DefaultGuide());
  }
}

// A blank command does not clash with stop, so three spaces pass. A wait of 0 passes although the
// message names 1 as the lowest, because 0 is also the value when no wait was given. "Stop" and
// "Disconnect" with capitals check that keys match in any case.
TEST(SSHSettings, CallArgumentsThatContradictEachOtherAreRefused) {
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"stop":true,"command":"ls"})", "stop ends what is running"},
      {R"({"stop":true,"command":"   "})", ""},
      {R"({"Stop":true,"Disconnect":true})", "disconnect signs out"},
      {R"({"use_password":true,"input":"x"})", "use_password and input are two answers"},
      {R"({"wait":301})", "wait must be between 1 and 300 seconds"},
      {R"({"wait":0})", ""},
  };
  for (const auto& c : cases) {
    auto a = ReadCallArgs(c.args);
    // Reading must succeed even for contradictory arguments; refusing them is left to
    // ValidateCall.
    ASSERT_TRUE(a) << c.args;
    auto refusal = ValidateCall(*a);
    if (c.want.empty()) {
      EXPECT_FALSE(refusal) << c.args;
    } else {
      ASSERT_TRUE(refusal) << c.args;
      EXPECT_TRUE(refusal->starts_with(c.want)) << *refusal;
    }
  }
}

// An unfinished colour code or title is dropped to the end of the text, but a lone ESC as the last
// character stays. The title case is split into two literals because "\x07after" would take the
// "a" as another hex digit.
TEST(SSHSettings, OutputIsCleanedOfTerminalCodes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\r\nb", "a\nb"},
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"\x1b[?25lshown", "shown"},
      {"\x1b(Bx", "Bx"},
      {"\x1b[12", ""},
      {"end\x1b", "end\x1b"},
      // A title is dropped whole, up to BEL or ESC \, even with letters in it.
      {"\x1b]0;my title\x07"
       "after",
       "after"},
      {"\x1b]2;t\x1b\\x", "x"},
      {"\x1b]0;cut off", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.out) << c.in;
}

// An empty deny list prints "(none)" as it stands; the default list appears only after
// WithDefaults has filled it in. An allow list is printed one command per line, arguments
// included.
TEST(SSHSettings, TheCommandsTopicListsThePolicy) {
  cmdpolicy::Policy deny{.Mode = "denylist", .Sudo = "allow"};
  EXPECT_TRUE(CommandsTopic(deny).starts_with(
      "Most commands may run here, but these are refused:\n\n- (none)\n\nRunning something as another user is "
      "permitted."));
  cmdpolicy::Policy defaults = cmdpolicy::Policy{.Mode = "denylist", .Sudo = "deny"}.WithDefaults();
  EXPECT_TRUE(CommandsTopic(defaults).starts_with(
      "Most commands may run here, but these are refused (the default list: commands that erase data, write over "
      "disks, take the machine down, lock people out or change accounts):\n\n- rm\n"))
      << CommandsTopic(defaults);
  // Made over the API with a blank deny list, the tool refuses the defaults.
  SSHTemplate t(nullptr);
  Json made{{"host", "h"}, {"username", "u"}, {"auth", {{"password", "p"}}}, {"policy", {{"mode", "denylist"}}}};
  auto config = t.Config("ssh", made);
  ASSERT_TRUE(config) << config.error().Message();
  auto parsed = ParseConfig(*config);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Policy.Denied, cmdpolicy::DefaultDenied());
  cmdpolicy::Policy allow{.Mode = "allowlist", .Allowed = "systemctl restart app\nuptime", .Sudo = "deny"};
  EXPECT_TRUE(CommandsTopic(allow).starts_with(
      "Only these commands may run here, and nothing else:\n\n- systemctl restart app\n- uptime\n\n"));
}

TEST(SSHSettings, AnAddressWithColonsIsBracketed) {
  EXPECT_EQ(Address("::1", 22), "[::1]:22");
  EXPECT_EQ(Address("box.example", 2222), "box.example:2222");
}

// Missing values are reported before the token is looked up, so the same token "x" gives two
// different messages. Something the administrator can put right comes back as a result with a
// message, while an unknown action is an error. An unreadable configuration is also a result, with
// OK false.
TEST(SSHSettings, TheConsoleTestChecksItsAnswersBeforeAnyServer) {
  SSHTemplate t(nullptr);
  Json cfg{{"host", "h"}, {"username", "u"}, {"auth", {{"password", "p"}}}, {"policy", {{"mode", "denylist"}}}};
  auto neither = t.Action(base::Context::Background(), cfg.dump(), "verify", R"({"token":"x","values":{}})");
  ASSERT_TRUE(neither);
  EXPECT_EQ(neither->Message, "Enter what the server is asking for.");
  auto unknown = t.Action(base::Context::Background(), cfg.dump(), "verify", R"({"token":"x","values":{"code":"1"}})");
  EXPECT_EQ(unknown->Message,
            "The server stopped waiting for that answer. Test the connection again to get a fresh question.");
  auto reset = t.Action(base::Context::Background(), cfg.dump(), "reset", "");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().Message(), "unknown action \"reset\"");
  auto bad = t.Action(base::Context::Background(), "{", "test", "");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->OK);
  EXPECT_EQ(bad->Message, "the tool's configuration could not be read");
}

// Relies on nothing listening on port 1 of the local machine, so that the connection is refused at
// once.
TEST(SSHSettings, AnUnreachableServerIsSaidPlainly) {
  SSHTemplate t(nullptr);
  Json cfg{{"host", "127.0.0.1"},
           {"port", 1},
           {"username", "u"},
           {"auth", {{"password", "p"}}},
           {"policy", {{"mode", "denylist"}}}};
  auto r = t.Action(base::Context::Background(), cfg.dump(), "test", "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Message, "The server could not be reached.");
}

// Judged before any card: a command the policy refuses never reaches a
// person, and the card of one it lets run names it, destructive only when
// it is among the dangerous commands.
TEST(SSHCalls, TheCardSaysWhatRunsAndARefusedCommandNeverGetsOne) {
  SSHTemplate t(nullptr);
  // The allow list holds echo, rm and uptime. "uptime; reboot" is therefore refused for its second
  // half although its first is allowed, and rm runs but carries the destructive risk. A call
  // without a command only reads output, so it passes as read_only.
  Json cfg{{"host", "box.example"},
           {"username", "u"},
           {"auth", {{"password", "p"}}},
           {"policy", {{"mode", "allowlist"}, {"allowed", "echo\nrm\nuptime"}}}};
  auto check = t.Validator(cfg.dump());
  ASSERT_TRUE(check);
  struct Case {
    Json args;
    bool runs;
    std::string risk, prompt;
  } cases[] = {
      {{{"command", "echo hi"}}, true, "", "This runs \"echo hi\" on box.example. Read it before you allow it."},
      {{{"command", "rm -rf /srv/old"}},
       true,
       "destructive_action",
       "This runs \"rm -rf /srv/old\" on box.example. " + std::string(cmdpolicy::kDangerousSentence)},
      {{{"command", "uptime; reboot"}}, false, "", ""},
      {{{"command", "cat /etc/passwd"}}, false, "", ""},
      {Json::object(), true, "read_only", "This reads more of what is running on box.example. It changes nothing."},
  };
  for (const auto& c : cases) {
    tool::Validation v = check(base::Context::Background(), tool::Call{.Name = "ssh_box", .Args = c.args.dump()});
    EXPECT_EQ(v.OK, c.runs) << c.args.dump();
    if (!c.runs) {
      EXPECT_EQ(v.Result.Err, "blocked") << c.args.dump();
      continue;
    }
    // An empty risk and an unset one differ: for "echo hi" the validator must set the risk to an
    // empty string, and an unset one would show as "unchanged" and fail.
    EXPECT_EQ(v.Risk.value_or("unchanged"), c.risk) << c.args.dump();
    EXPECT_EQ(v.ApprovalPrompt, c.prompt) << c.args.dump();
  }
}

}  // namespace
}  // namespace kuv::sshtool
