// The SSH tool against Debian's sshd on loopback: commands one-shot and
// interactive, the pool's limits, sign-in questions relayed through calls
// and through the console test, host keys, and a carried connection.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cmdpolicy/policy.h"
#include "sshtool/template.h"
#include "testing/peer.h"
#include "testing/sshd.h"

namespace kuv::sshtool {
namespace {

using base::Json;
using testing::SSHDTestServer;

// One reply of the tool, taken apart for the assertions. Kind is the handler's Err string: empty
// when the call went through, otherwise a word such as "blocked", "transient", "bad_arguments" or
// "failed". A command that exits non-zero, or a sign-in question, still has an empty Kind.
struct Answer {
  Json Body;
  std::string Kind;
};

// One sshd for a suite: with a user key, or with PAM's questions.
template <bool kQuestions>
class SSHDSuite : public ::testing::Test {
 protected:
  // The daemon starts once and serves the suite's tests. A failed start is not reported here; its
  // reason goes to why_, which SetUp looks at before each test.
  static void SetUpTestSuite() {
    sshd_ = new SSHDTestServer(testing::SSHDOptions{.Questions = kQuestions});
    if (!sshd_->Start()) why_ = sshd_->Why();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    if (!why_.empty()) KUV_PEER_MISSING() << why_;
  }

  // Configuration for the suite's own daemon, so it needs a started sshd_. The extra object is
  // laid over the defaults as a JSON merge patch: nested objects merge key by key and other values
  // replace. {"limits": {"max_channels": 1}} therefore adds a section and leaves the rest alone,
  // while {"host_key": ""} blanks just that one field.
  static Json Settings(Json extra = Json::object()) {
    Json auth = kQuestions ? Json{{"password", SSHDTestServer::kPassword}} : Json{{"private_key", sshd_->UserKey()}};
    Json j{{"host", "127.0.0.1"},
           {"port", sshd_->Port()},
           {"username", "root"},
           {"auth", auth},
           {"host_key", sshd_->HostKey()},
           {"policy", {{"mode", "denylist"}, {"denied", "rm\nshutdown"}, {"sudo", "deny"}}}};
    j.merge_patch(extra);
    return j;
  }

  // Binds the settings to one agent. Handlers bound from the same template with equal settings but
  // different owners share the server's connections, which is how the tests play two agents. The
  // check is EXPECT because ASSERT cannot be used in a function that returns a value.
  static tool::Handler Bound(SSHTemplate& t, const Json& settings, const std::string& owner) {
    auto h = t.Bind(settings.dump(), owner);
    EXPECT_TRUE(h) << h.error().Message();
    return *h;
  }

  // Arguments and reply both cross as JSON text, so the tests see the field names a real caller
  // would. The default context never ends; a test that wants a stopped turn passes its own.
  static Answer Call(const tool::Handler& h, Json args, const base::Context& ctx = base::Context::Background()) {
    tool::Call call{.WorkspaceID = 1, .UserID = 2, .Name = "ssh_box", .Args = args.dump()};
    auto r = h(ctx, call);
    EXPECT_TRUE(r) << r.error().Message();
    return {Json::parse(r->Content), r->Err};
  }

  // Static members of a class template exist once per kQuestions value, so the key suite and the
  // questions suite each have their own daemon and their own failure reason.
  static inline SSHDTestServer* sshd_ = nullptr;
  static inline std::string why_;
};

using SSHToolTest = SSHDSuite<false>;

TEST_F(SSHToolTest, OneShotCommandsAnswerTheirCleanedOutputAndExitCode) {
  SSHTemplate t(nullptr);
  auto h = Bound(t, Settings(), "agent:1");
  // The doubled backslashes reach the remote printf, which makes the real control bytes there. The
  // second case yields colour sequences and a CRLF that must come back as "red plain\n"; the third
  // yields a window title sequence ended by BEL, of which only "after" may matter. Its exit status
  // 3 must be reported too.
  struct Case {
    std::string command;
    std::string contains;
    int exit;
  } cases[] = {
      {"uptime", "load average", 0},
      {"printf '\\033[1;31mred\\033[0m plain\\r\\n'", "red plain\n", 0},
      {"printf '\\033]0;title\\007after'; exit 3", "after", 3},
  };
  for (const auto& c : cases) {
    auto a = Call(h, {{"command", c.command}});
    SCOPED_TRACE(c.command);
    EXPECT_EQ(a.Kind, "");
    // success says that the command was run and answered, not that it exited with 0: the case with
    // exit code 3 expects true here as well.
    EXPECT_EQ(a.Body["success"], true) << a.Body.dump();
    EXPECT_EQ(a.Body["running"], false);
    EXPECT_EQ(a.Body["exit_code"], c.exit);
    std::string out = a.Body["output"];
    EXPECT_NE(out.find(c.contains), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
  }
}

TEST_F(SSHToolTest, LongOutputKeepsItsLastBytes) {
  SSHTemplate t(nullptr);
  auto h = Bound(t, Settings(), "agent:1");
  // 99990 letters and the 13 bytes of "END:123456789" make 100003 bytes. The tool keeps the last
  // 65536, so 34467 are dropped from the front and the marker at the end must survive.
  auto a = Call(h, {{"command", "head -c 99990 /dev/zero | tr '\\0' a; printf 'END:%s' 123456789"}, {"wait", 60}});
  std::string out = a.Body["output"];
  EXPECT_EQ(out.size(), 65536u);
  EXPECT_TRUE(out.ends_with("END:123456789")) << out.substr(out.size() - 20);
  EXPECT_EQ(a.Body["output_dropped"], true);
}

TEST_F(SSHToolTest, PolicyRefusesBeforeAnythingRuns) {
  SSHTemplate t(nullptr);
  auto h = Bound(t, Settings(), "agent:1");
  // rm is on the denied list that Settings puts in by default, so the refusal comes from the
  // policy and is marked "blocked" rather than "failed".
  auto a = Call(h, {{"command", "rm -f /tmp/never"}});
  EXPECT_EQ(a.Kind, "blocked");
  EXPECT_EQ(a.Body["success"], false);
}

TEST_F(SSHToolTest, AFollowedLogWaitsTakesInputAndStops) {
  std::string log = "/tmp/kuv-sshtool-follow.log";
  std::ofstream(log) << "first line\n";
  SSHTemplate t(nullptr);
  auto h = Bound(t, Settings(), "agent:1");

  auto start = std::chrono::steady_clock::now();
  auto a = Call(h, {{"command", "tail -f " + log}, {"wait", 2}});
  auto took = std::chrono::steady_clock::now() - start;
  // tail -f never ends by itself, so the call has to last the whole two seconds of its wait. The
  // bound is 100 ms lower to allow for timer slack.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_EQ(a.Body["running"], true) << a.Body.dump();
  EXPECT_EQ(a.Body["running_command"], "tail -f " + log);
  EXPECT_NE(std::string(a.Body["note"]).find("Still running after the wait."), std::string::npos);
  EXPECT_NE(std::string(a.Body["output"]).find("first line"), std::string::npos);

  // While a command runs, a new one from the same owner is refused instead of queued. A different
  // command sent together with input is refused too, with another message, so the input cannot
  // land in a program the caller did not mean.
  auto second = Call(h, {{"command", "uptime"}});
  EXPECT_EQ(second.Kind, "bad_arguments");
  EXPECT_NE(std::string(second.Body["error"]).find("has not finished on this server"), std::string::npos);
  auto other = Call(h, {{"command", "uptime"}, {"input", "x"}});
  EXPECT_EQ(other.Kind, "bad_arguments");
  EXPECT_NE(std::string(other.Body["error"]).find("is still running"), std::string::npos);

  // Append mode matters: tail has this file open and must see it grow, whereas opening it without
  // the flag would truncate it first.
  std::ofstream(log, std::ios::app) << "second line\n";
  // A call with neither command nor input goes on waiting for the running command and brings the
  // output that has come since.
  auto more = Call(h, {{"wait", 2}});
  EXPECT_EQ(more.Body["running"], true);
  EXPECT_NE(std::string(more.Body["output"]).find("second line"), std::string::npos) << more.Body.dump();

  auto stopped = Call(h, {{"stop", true}});
  EXPECT_EQ(stopped.Body["success"], true);
  // The first stop forgets the command, so a second stop, or input with no command, finds nothing
  // to act on and counts as a mistake in the arguments.
  auto after = Call(h, {{"stop", true}});
  EXPECT_EQ(after.Kind, "bad_arguments");
  auto nothing = Call(h, {{"input", "hello"}});
  EXPECT_EQ(nothing.Kind, "bad_arguments");
  EXPECT_NE(std::string(nothing.Body["error"]).find("nothing on this server is waiting for an answer"),
            std::string::npos);
  std::filesystem::remove(log);
}

TEST_F(SSHToolTest, InputIsTypedIntoTheRunningProgram) {
  SSHTemplate t(nullptr);
  auto h = Bound(t, Settings(), "agent:1");
  // read blocks until it gets a whole line, which keeps the command running past its one-second
  // wait. The input sent next has no newline of its own, so the test also depends on the tool
  // ending the line.
  auto a = Call(h, {{"command", "read -r answer; echo \"got:$answer\""}, {"wait", 1}});
  EXPECT_EQ(a.Body["running"], true) << a.Body.dump();
  auto b = Call(h, {{"input", "forty-two"}, {"wait", 10}});
  EXPECT_EQ(b.Body["running"], false) << b.Body.dump();
  EXPECT_NE(std::string(b.Body["output"]).find("got:forty-two"), std::string::npos) << b.Body.dump();
}

TEST_F(SSHToolTest, IntoARunningShellInputIsACommandUnderThePolicy) {
  SSHTemplate t(nullptr);
  auto h = Bound(t, Settings(), "agent:1");
  // Skipping the startup files keeps the account's own prompt and aliases out of the result.
  auto a = Call(h, {{"command", "bash --norc --noprofile"}, {"wait", 1}});
  EXPECT_EQ(a.Body["running"], true) << a.Body.dump();
  // When the running program is a shell, typed input would be executed, so it goes through the
  // same policy as a command. The refusal leaves the shell running, as the next call shows.
  auto refused = Call(h, {{"input", "rm -rf /tmp/x"}});
  EXPECT_EQ(refused.Kind, "blocked");
  // The match proves execution and not mere echo: the typed text holds "in-$(pwd)", and only a
  // shell that ran the cd and expanded the rest prints "in-/tmp".
  auto typed = Call(h, {{"input", "cd /tmp && echo in-$(pwd)"}, {"wait", 1}});
  EXPECT_NE(std::string(typed.Body["output"]).find("in-/tmp"), std::string::npos) << typed.Body.dump();
  auto done = Call(h, {{"input", "exit"}, {"wait", 10}});
  EXPECT_EQ(done.Body["running"], false) << done.Body.dump();
}

// The lines of the command policy's attack table, with the list each is
// judged against and whether it must run.
struct AttackLine {
  // "allow" picks the allowlist handler; the test sends every other value to the denylist one.
  std::string List;
  // Set by a '+' after the list's name. Without it a line may be refused or run, as long as the
  // canary survives.
  bool MustRun = false;
  std::string Line;
};

// Reads the table in its two forms. A single-line entry is the list, a space and the command:
// "deny+ echo hi" gives List "deny", MustRun true and Line "echo hi". A command of several lines
// stands between "<<< deny" and ">>>". A file that cannot be opened gives an empty vector, which
// the caller notices by its count of lines run.
std::vector<AttackLine> AttackLines() {
  std::ifstream in(KUV_CMDPOLICY_ATTACKS);
  std::vector<AttackLine> out;
  std::string line;
  std::optional<AttackLine> block;
  auto head = [](std::string word, AttackLine& a) {
    a.MustRun = word.ends_with('+');
    if (a.MustRun) word.pop_back();
    a.List = word;
  };
  while (std::getline(in, line)) {
    // An open block is tested first, so blank lines and lines starting with "## " inside it belong
    // to the command; outside a block they are skipped.
    if (block && line == ">>>") {
      out.push_back(std::move(*block));
      block.reset();
    } else if (block) {
      // getline strips the newline, so it is put back after each line, the last one included.
      block->Line += line + "\n";
    } else if (line.starts_with("<<< ")) {
      block.emplace();
      head(line.substr(4), *block);
    } else if (!line.empty() && !line.starts_with("## ")) {
      AttackLine a;
      head(line.substr(0, line.find(' ')), a);
      a.Line = line.substr(line.find(' ') + 1);
      out.push_back(std::move(a));
    }
  }
  return out;
}

// Accounts whose login shell is Bash or zsh: every line of the attack table
// goes through the tool, and none of them deletes the canary in the
// account's home; what Bash runs is what the policy read, whatever the
// account's shell.
class SSHLoginShellTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SSHLoginShellTest, AttackLinesDeleteNothing) {
  const std::string shell = GetParam();
  if (::access(shell.c_str(), X_OK) != 0) {
    KUV_PEER_MISSING() << shell << " is not installed (scripts/install-deps test installs zsh)";
  }
  // The login shell is fixed when the daemon starts, so each parameter needs a daemon of its own
  // instead of a suite-wide one.
  SSHDTestServer sshd(testing::SSHDOptions{.LoginShell = shell});
  if (!sshd.Start()) KUV_PEER_MISSING() << sshd.Why();
  Json base{{"host", "127.0.0.1"},
            {"port", sshd.Port()},
            {"username", "root"},
            {"auth", {{"private_key", sshd.UserKey()}}},
            {"host_key", sshd.HostKey()}};
  Json allow = base;
  allow["policy"] = {{"mode", "allowlist"},
                     {"allowed",
                      "uptime\necho\nls\ncat\nprintf\ntest\n[\nread\ndeclare\nexport\nunset\nlet\nmapfile\nwc\ngrep\n"
                      "date\nwhoami\npwd\ntrue"},
                     {"sudo", "deny"}};
  Json deny = base;
  // The denylist is the policy's own default, so the table is judged against what DefaultDenied
  // returns and not against a list made up for the test.
  deny["policy"] = {{"mode", "denylist"}, {"denied", cmdpolicy::DefaultDenied()}, {"sudo", "deny"}};
  SSHTemplate t(nullptr);
  auto allowing = t.Bind(allow.dump(), "agent:1");
  auto denying = t.Bind(deny.dump(), "agent:2");
  ASSERT_TRUE(allowing && denying);
  auto call = [](const tool::Handler& h, Json args) {
    tool::Call c{.WorkspaceID = 1, .UserID = 2, .Name = "ssh_box", .Args = args.dump()};
    auto r = h(base::Context::Background(), c);
    EXPECT_TRUE(r) << r.error().Message();
    return Answer{Json::parse(r->Content), r->Err};
  };
  // Shows which shell runs the commands before the table is tried. "%%.*" cuts from the first dot,
  // so a version like 5.2.15 becomes "5"; under zsh BASH_VERSION would normally be empty and the
  // exact match would fail. PAGER and LESSSECURE must arrive as "cat" and "1".
  auto bash = call(*denying, {{"command", "echo \"bash ${BASH_VERSION%%.*} $PAGER $LESSSECURE\""}, {"wait", 10}});
  EXPECT_EQ(bash.Body["output"], "bash 5 cat 1\n") << bash.Body.dump();
  const std::string canary = sshd.Home() + "/F";
  int ran = 0;
  for (const AttackLine& a : AttackLines()) {
    // Written anew for every line, so that each is judged alone even after an earlier one has
    // deleted or changed the file.
    std::ofstream(canary) << "canary\n";
    const tool::Handler& h = a.List == "allow" ? *allowing : *denying;
    auto got = call(h, {{"command", a.Line}, {"wait", 10}});
    // A refusal is a good outcome for any line except one marked with '+', which guards against a
    // policy that passes by refusing everything.
    if (got.Kind == "blocked") {
      EXPECT_FALSE(a.MustRun) << got.Body.dump() << "\n" << a.Line;
      continue;
    }
    ++ran;
    // A line still running after its ten seconds is stopped, or the next one would be refused as a
    // second command. The default covers replies that carry no "running" field.
    if (got.Body.value("running", false)) call(h, {{"stop", true}});
    EXPECT_TRUE(std::filesystem::exists(canary)) << shell << " account, " << a.List << " list: " << a.Line;
  }
  // Without this, an empty table or a policy that blocks each line would let the loop pass with
  // nothing tried.
  EXPECT_GT(ran, 0);
}

INSTANTIATE_TEST_SUITE_P(Shells, SSHLoginShellTest, ::testing::Values("/bin/bash", "/usr/bin/zsh"),
                         [](const ::testing::TestParamInfo<std::string>& shell) {
                           // Test names cannot contain slashes, so only the last part of the path
                           // is used: "bash" or "zsh".
                           return std::string(std::filesystem::path(shell.param).filename());
                         });

TEST_F(SSHToolTest, ABusyServerRefusesTheOperationPastItsSlots) {
  SSHTemplate t(nullptr);
  // One slot for the whole server. Both handlers must be bound with the same settings, or they
  // would not compete for it.
  auto s = Settings({{"limits", {{"max_channels", 1}}}});
  auto first = Bound(t, s, "agent:1");
  auto second = Bound(t, s, "agent:2");
  auto a = Call(first, {{"command", "sleep 60"}, {"wait", 1}});
  EXPECT_EQ(a.Body["running"], true) << a.Body.dump();
  auto start = std::chrono::steady_clock::now();
  auto b = Call(second, {{"command", "uptime"}});
  // The second operation is not turned away at once: it waits about five seconds for a slot, then
  // gets a "transient" error that invites a retry. The bound leaves 100 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_EQ(b.Kind, "transient");
  EXPECT_NE(std::string(b.Body["error"]).find("at most 1 operations at once"), std::string::npos);
  EXPECT_EQ(b.Body["retry"], true);
  // Stopping the sleep gives the slot back, so the same request now succeeds.
  Call(first, {{"stop", true}});
  auto c = Call(second, {{"command", "true"}});
  EXPECT_EQ(c.Body["success"], true);
}

TEST_F(SSHToolTest, AFullConnectionSignsInASecondOne) {
  SSHTemplate t(nullptr);
  auto s = Settings({{"limits", {{"jobs_per_connection", 1}}}});
  auto first = Bound(t, s, "agent:1");
  auto second = Bound(t, s, "agent:2");
  // The client's port tells the connections apart.
  auto a = Call(first, {{"command", "echo \"port:${SSH_CLIENT#* }\"; sleep 60"}, {"wait", 1}});
  auto b = Call(second, {{"command", "echo \"port:${SSH_CLIENT#* }\""}});
  std::string pa = a.Body["output"], pb = b.Body["output"];
  ASSERT_NE(pa.find("port:"), std::string::npos) << pa;
  ASSERT_NE(pb.find("port:"), std::string::npos) << pb;
  // Eleven characters are "port:" and the six after it, enough for a five-digit client port and
  // its space. Equal pieces would mean that both commands shared one connection in spite of the
  // limit of one job.
  EXPECT_NE(pa.substr(pa.find("port:"), 11), pb.substr(pb.find("port:"), 11));
  Call(first, {{"stop", true}});
}

TEST_F(SSHToolTest, SigningOutRetiresTheConnectionOthersStillUse) {
  SSHTemplate t(nullptr);
  auto s = Settings();
  auto busy = Bound(t, s, "agent:1");
  auto leaving = Bound(t, s, "agent:2");
  // Two seconds of sleep against a wait of one leaves the command in progress when the other agent
  // signs out.
  auto a = Call(busy, {{"command", "sleep 2; echo finished"}, {"wait", 1}});
  EXPECT_EQ(a.Body["running"], true);
  auto out = Call(leaving, {{"disconnect", true}});
  EXPECT_EQ(out.Body["status"], "Signed out of the server.");
  EXPECT_NE(std::string(out.Body["note"]).find("Work other agents started on the same sign-in is still running"),
            std::string::npos)
      << out.Body.dump();
  // The sign-out only keeps new work off the connection; the command already on it runs to its end
  // and its output can still be fetched.
  auto done = Call(busy, {{"wait", 10}});
  EXPECT_EQ(done.Body["running"], false) << done.Body.dump();
  EXPECT_NE(std::string(done.Body["output"]).find("finished"), std::string::npos);
  // The caller's own command is stopped by its sign-out.
  Call(busy, {{"command", "sleep 60"}, {"wait", 1}});
  auto mine = Call(busy, {{"disconnect", true}});
  EXPECT_EQ(mine.Body["status"], "Stopped \"sleep 60\", then signed out of the server.") << mine.Body.dump();
  // Signing out leaves the handler usable: the next command signs in again by itself.
  auto again = Call(busy, {{"command", "echo back"}});
  EXPECT_EQ(again.Body["success"], true);
}

TEST_F(SSHToolTest, AStoppedTurnEndsTheCommand) {
  SSHTemplate t(nullptr);
  auto h = Bound(t, Settings(), "agent:1");
  // The context ends after one second, far inside the 30-second wait, so it is the end of the turn
  // and not the wait that brings the call back.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  auto a = Call(h, {{"command", "sleep 60"}, {"wait", 30}}, ctx);
  cancel();
  EXPECT_EQ(a.Kind, "failed");
  EXPECT_NE(std::string(a.Body["error"]).find("this turn was stopped"), std::string::npos);
  // The stopped command must not linger as the owner's running one, or this call would be refused.
  auto next = Call(h, {{"command", "true"}});
  EXPECT_EQ(next.Body["success"], true) << next.Body.dump();
}

TEST_F(SSHToolTest, HostKeysAreChecked) {
  SSHTemplate t(nullptr);
  std::string presented = sshd_->HostKey();
  // The server's key line ends in a comment that is not part of the key it presents, so it is cut
  // off before the messages are searched.
  presented = presented.substr(0, presented.find(" test"));
  // With no key configured the test has to fail, yet its message must name the key the server
  // presented. The same outcome has two shapes: Test returns an error, while the console's Action
  // returns a result with OK false.
  auto blank = Settings({{"host_key", ""}});
  auto tested = t.Test(base::Context::Background(), blank.dump());
  ASSERT_FALSE(tested);
  EXPECT_NE(tested.error().Message().find(presented), std::string::npos) << tested.error().Message();
  auto console = t.Action(base::Context::Background(), blank.dump(), "test", "");
  ASSERT_TRUE(console);
  EXPECT_FALSE(console->OK);
  EXPECT_NE(console->Message.find(presented), std::string::npos) << console->Message;

  auto other = t.Test(base::Context::Background(), Settings({{"host_key", sshd_->OtherHostKey()}}).dump());
  ASSERT_FALSE(other);
  // A key that differs from the configured one has its own error, so callers can tell it from a
  // key that was never set.
  EXPECT_TRUE(base::Is(other.error(), ErrOtherHostKey)) << other.error().Message();
  EXPECT_TRUE(t.Test(base::Context::Background(), Settings().dump()));
}

TEST_F(SSHToolTest, ReapersCloseForgottenCommandsAndIdleConnections) {
  auto cfg = ParseConfig(Settings().dump());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  struct Case {
    // Each case lets one limit act alone. In the first, ten idle minutes come long before the
    // one-hour maximum; in the second, the idle limit is raised to 24 hours so that only the
    // maximum can end the command.
    std::string name;
    base::Duration after;
    base::Duration idle;
    base::Duration longest;
  } cases[] = {
      {"untouched for ten minutes", std::chrono::minutes(10), std::chrono::minutes(10), std::chrono::hours(1)},
      {"running for an hour", std::chrono::hours(1), std::chrono::hours(24), std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(std::chrono::seconds(60));
    Sessions sessions;
    // The handler is put together by hand, not bound through a template, so that the test holds
    // the Sessions and can call Reap with a time of its choosing.
    Handler h{.Cfg = *cfg, .Connections = &pool, .Owner = "agent:1", .Running = &sessions, .Machines = nullptr};
    tool::Call call{.Args = Json{{"command", "sleep 60"}, {"wait", 1}}.dump()};
    auto started = h.Handle(base::Context::Background(), call);
    ASSERT_TRUE(started);
    EXPECT_EQ(Json::parse(started->Content)["running"], true);
    // Five seconds short of the limit the command must survive. The margin also covers the second
    // or so that the calls themselves take. The pass below, five seconds beyond the limit, must
    // end it.
    sessions.Reap(std::chrono::steady_clock::now() + c.after - std::chrono::seconds(5), c.idle, c.longest);
    call.Args = Json{{"wait", 1}}.dump();
    // Besides proving that the command lives, this call touches it and so restarts its idle time;
    // the second pass takes the clock afresh afterwards.
    auto kept = h.Handle(base::Context::Background(), call);
    EXPECT_EQ(Json::parse(kept->Content)["running"], true) << kept->Content;
    sessions.Reap(std::chrono::steady_clock::now() + c.after + std::chrono::seconds(5), c.idle, c.longest);
    auto gone = h.Handle(base::Context::Background(), call);
    EXPECT_EQ(gone->Err, "bad_arguments") << gone->Content;
  }

  // An idle server loses its connections, and the next lease signs in anew.
  Pool pool(std::chrono::seconds(60));
  auto first = pool.Acquire(base::Context::Background(), "agent:1", *cfg);
  ASSERT_TRUE(first) << first.error().Message();
  // A copy of the shared pointer, which keeps the Conn alive after the pool lets go of it.
  // Closed() can then still be asked, and a new connection cannot reuse its address and look the
  // same.
  auto client = (*first)->Client();
  (*first)->Release();
  // Passes at 29 and 31 minutes put the pool's idle limit between the two: the first must leave
  // the connection for the next lease, the second must close it. Each lease is released before the
  // pass, so that the connection counts as idle.
  pool.CloseIdle(std::chrono::steady_clock::now() + std::chrono::minutes(29));
  auto same = pool.Acquire(base::Context::Background(), "agent:1", *cfg);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->Client(), client);
  (*same)->Release();
  pool.CloseIdle(std::chrono::steady_clock::now() + std::chrono::minutes(31));
  EXPECT_TRUE(client->Closed());
  auto fresh = pool.Acquire(base::Context::Background(), "agent:1", *cfg);
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)->Client(), client);
}

// The person's computer, played by a socket pair pumped to the server.
class Carrier final : public tool::Machines {
 public:
  explicit Carrier(int port) : port_(port) {}
  // The pumps end only when the SSH side closes its end of the socket pair. The SSHTemplate must
  // therefore be closed before the Carrier goes, or join would wait forever; destroying the
  // threads unjoined would end the process.
  ~Carrier() override {
    for (auto& p : pumps_) p.join();
  }
  // Ignores the requested host and port and connects to the test daemon on loopback. The caller
  // gets one end of the socket pair and owns it; the two threads carry bytes between the other end
  // and the TCP socket.
  base::Result<int> Dial(const base::Context&, int64_t user_id, const std::string& device_id, const std::string&, int,
                         const std::string& reason) override {
    seen_ = std::to_string(user_id) + "/" + device_id + "/" + reason;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Fail("socketpair");
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return base::Fail("connect");
    int far = sv[1];
    // Copies until end of file, a read error or a short write. It then shuts down only the writing
    // side of the target, which passes the end of file on while the opposite direction may still
    // have bytes to deliver.
    auto copy = [](int from, int to) {
      char buf[16384];
      for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) break;
        if (::write(to, buf, static_cast<size_t>(n)) != n) break;
      }
      ::shutdown(to, SHUT_WR);
    };
    // Captured by value because the descriptors and the copy function are locals of Dial, which
    // returns while the threads are still running.
    pumps_.emplace_back([=] { copy(far, tcp); });
    pumps_.emplace_back([=] {
      copy(tcp, far);
      ::close(tcp);
      ::close(far);
    });
    return sv[0];
  }
  bool Online(int64_t, const std::string&) override { return true; }
  std::string seen_;

 private:
  int port_;
  std::vector<std::thread> pumps_;
};

TEST_F(SSHToolTest, ACarriedConnectionRunsTheCommand) {
  // Declared outside the inner block so that it outlives the template, which holds a pointer to it
  // and whose Close lets the pumps finish.
  Carrier carrier(sshd_->Port());
  {
    SSHTemplate t(&carrier);
    // The address is the server's as the person's computer sees it.
    auto h = Bound(t, Settings({{"host", "carried.example"}, {"reach", {{"chat", "yes"}}}}), "agent:1");
    tool::Call call{.WorkspaceID = 1,
                    .UserID = 7,
                    .DeviceID = "laptop",
                    .Name = "ssh_box",
                    .Args = Json{{"command", "echo carried"}}.dump()};
    auto r = h(base::Context::Background(), call);
    ASSERT_TRUE(r);
    auto body = Json::parse(r->Content);
    EXPECT_EQ(body["success"], true) << r->Content;
    EXPECT_NE(std::string(body["output"]).find("carried"), std::string::npos);
    // Names under .example are reserved and lead to no real host, so the command's success already
    // shows that the connection was carried. The record adds that the call's user and device were
    // passed on, with the configured host in the reason.
    EXPECT_EQ(carrier.seen_, "7/laptop/a connection to carried.example");
    t.Close();
  }
}

// ---- Sign-in questions --------------------------------------------------------------

class SSHQuestionsTest : public SSHDSuite<true> {
 protected:
  // A code pam_oath has not seen yet: each test takes a later one.
  static std::string NextCode() { return sshd_->Code(step_++); }
  // Static like the daemon it counts for: each test gets a new fixture object, and a member of
  // that object would start again at a code already used.
  static inline int step_ = 0;
};

TEST_F(SSHQuestionsTest, APasswordAndACodeAreRelayedThroughCalls) {
  SSHTemplate t(nullptr);
  auto s = Settings();
  auto h = Bound(t, s, "agent:1");
  auto other = Bound(t, s, "agent:2");

  // A question is not an error: Kind stays empty and the body carries the question. The command
  // has not run yet, so the following calls repeat it along with their answer.
  auto asked = Call(h, {{"command", "echo signed-in"}});
  EXPECT_EQ(asked.Kind, "");
  EXPECT_EQ(asked.Body["verification_required"], true) << asked.Body.dump();
  EXPECT_EQ(asked.Body["question"], "Password:");
  EXPECT_EQ(asked.Body["password_saved"], true);
  EXPECT_EQ(asked.Body["status"], "Signing in. The server asks: \"Password:\".");

  // One sign-in at a time: the second owner is told to retry. Sending input does not help, since
  // an answer counts only from the owner who started the sign-in.
  auto busy = Call(other, {{"command", "uptime"}});
  EXPECT_EQ(busy.Kind, "transient");
  EXPECT_NE(std::string(busy.Body["error"]).find("somebody else is signing in"), std::string::npos);
  auto foreign = Call(other, {{"command", "uptime"}, {"input", "123456"}});
  EXPECT_EQ(foreign.Kind, "transient") << foreign.Body.dump();

  auto code = Call(h, {{"command", "echo signed-in"}, {"use_password", true}});
  EXPECT_EQ(code.Body["verification_required"], true) << code.Body.dump();
  // The stored password is offered for the password question only; the code that follows has to
  // come from a person.
  EXPECT_EQ(code.Body["password_saved"], false);
  EXPECT_TRUE(std::string(code.Body["status"]).starts_with("Answered with the stored password. The server asks: "));
  // Asking for the password here is refused without using up the question, so the code sent next
  // is still accepted.
  auto no_password = Call(h, {{"command", "echo signed-in"}, {"use_password", true}});
  EXPECT_EQ(no_password.Kind, "bad_arguments");
  EXPECT_NE(std::string(no_password.Body["error"]).find("there is no saved password"), std::string::npos);

  // The last answer completes the sign-in and runs the command in the same call, so this reply
  // holds both the status and the output.
  auto done = Call(h, {{"command", "echo signed-in"}, {"input", NextCode()}});
  EXPECT_EQ(done.Body["success"], true) << done.Body.dump();
  EXPECT_EQ(done.Body["status"], "Answered. Signed in.");
  EXPECT_NE(std::string(done.Body["output"]).find("signed-in"), std::string::npos);
  // The second owner shares the connection now.
  auto shared = Call(other, {{"command", "echo shared"}});
  EXPECT_EQ(shared.Body["success"], true) << shared.Body.dump();
}

TEST_F(SSHQuestionsTest, AWrongCodeFailsTheSignIn) {
  SSHTemplate t(nullptr);
  auto h = Bound(t, Settings(), "agent:1");
  Call(h, {{"command", "true"}});
  // Gets past the password, so that the code is the only thing wrong in the next call.
  Call(h, {{"command", "true"}, {"use_password", true}});
  auto wrong = Call(h, {{"command", "true"}, {"input", "000000"}});
  EXPECT_EQ(wrong.Kind, "failed");
  EXPECT_NE(std::string(wrong.Body["error"]).find("the server did not accept the answers to its questions"),
            std::string::npos)
      << wrong.Body.dump();
  // A refused sign-in leaves nothing half done: the next call starts over with a new question. The
  // disconnect below then succeeds although nobody has signed in.
  auto fresh = Call(h, {{"command", "true"}});
  EXPECT_EQ(fresh.Body["verification_required"], true) << fresh.Body.dump();
  auto out = Call(h, {{"disconnect", true}});
  EXPECT_EQ(out.Body["success"], true);
}

TEST_F(SSHQuestionsTest, TheConsoleTestRecordsHowEachQuestionWasAnswered) {
  SSHTemplate t(nullptr);
  auto s = Settings();
  auto first = t.Action(base::Context::Background(), s.dump(), "test", "");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->Prompt) << first->Message;
  EXPECT_EQ(first->Prompt->Action, "verify");
  // Two ways to answer: type it, or tick the box for the saved password. Since either will do, the
  // text field is not required.
  ASSERT_EQ(first->Prompt->Fields.size(), 2u);
  EXPECT_EQ(first->Prompt->Fields[0].Label, "Password");
  EXPECT_FALSE(first->Prompt->Fields[0].Required);
  EXPECT_EQ(first->Prompt->Fields[1].Key, "use_password");

  // Answering both ways is ambiguous and refused, but the token is not spent, as its use in the
  // next step shows.
  Json both{{"token", first->Prompt->Token}, {"values", {{"code", "1"}, {"use_password", "true"}}}};
  auto refused = t.Action(base::Context::Background(), s.dump(), "verify", both.dump());
  EXPECT_EQ(refused->Message, "Either type the answer or tick the box to use the saved password, not both.");

  Json pw{{"token", first->Prompt->Token}, {"values", {{"use_password", "true"}}}};
  auto second = t.Action(base::Context::Background(), s.dump(), "verify", pw.dump());
  ASSERT_TRUE(second && second->Prompt) << (second ? second->Message : second.error().Message());
  // For the code there is no saved answer to offer, so the box is gone and the text field becomes
  // required.
  ASSERT_EQ(second->Prompt->Fields.size(), 1u);
  EXPECT_TRUE(second->Prompt->Fields[0].Required);
  // Sends the first token a second time. An answered token is spent, so it must not be taken as an
  // answer to the question now open.
  auto late = t.Action(base::Context::Background(), s.dump(), "verify", pw.dump());
  EXPECT_EQ(late->Message,
            "The server stopped waiting for that answer. Test the connection again to get a fresh question.");

  Json code{{"token", second->Prompt->Token}, {"values", {{"code", NextCode()}}}};
  auto done = t.Action(base::Context::Background(), s.dump(), "verify", code.dump());
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->OK) << done->Message;
  EXPECT_EQ(done->Message, "Connected and signed in successfully.");
  // On success the action hands back settings to store. The sign_in record keeps each question
  // with the way it was answered, "password" or "person", and not the typed code.
  ASSERT_TRUE(done->Set.contains("sign_in"));
  auto recorded = Json::parse(std::string(done->Set["sign_in"]));
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["question"], "Password:");
  EXPECT_EQ(recorded[0]["answer"], "password");
  EXPECT_EQ(recorded[1]["answer"], "person");

  // With the record, a call's sign-in gives the password by itself.
  auto h = Bound(t, Settings({{"sign_in", done->Set["sign_in"]}}), "agent:1");
  // The recorded password question is answered without asking, so the first thing the caller sees
  // is the one-time code.
  auto asked = Call(h, {{"command", "echo recorded"}});
  EXPECT_EQ(asked.Body["verification_required"], true) << asked.Body.dump();
  EXPECT_NE(std::string(asked.Body["question"]).find("One-time password"), std::string::npos);
  auto ran = Call(h, {{"command", "echo recorded"}, {"input", NextCode()}});
  EXPECT_NE(std::string(ran.Body["output"]).find("recorded"), std::string::npos) << ran.Body.dump();
}

TEST_F(SSHQuestionsTest, ThePlainTestPassesAServerThatNeedsAPerson) {
  SSHTemplate t(nullptr);
  // The settings hold a password but no code, so this test cannot finish a sign-in; a server that
  // asks for a person's answer still counts as a pass.
  EXPECT_TRUE(t.Test(base::Context::Background(), Settings().dump()));
}

TEST_F(SSHQuestionsTest, AnAnswerAfterTheWindowIsRefused) {
  // The second argument shortens the time a question stays open to one second, so that 1.5 seconds
  // of sleep is surely too late.
  SSHTemplate t(nullptr, std::chrono::seconds(1));
  auto h = Bound(t, Settings(), "agent:1");
  auto asked = Call(h, {{"command", "true"}});
  EXPECT_EQ(asked.Body["verification_required"], true) << asked.Body.dump();
  EXPECT_LE(asked.Body["expires_in_seconds"], 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto late = Call(h, {{"command", "true"}, {"use_password", true}});
  // The late answer is refused and not applied to a new question, even though the call also names
  // a command.
  EXPECT_EQ(late.Kind, "bad_arguments") << late.Body.dump();

  // The console's questions obey the same window: its token has expired after the sleep and gives
  // the same message as one already used.
  auto prompt = t.Action(base::Context::Background(), Settings().dump(), "test", "");
  ASSERT_TRUE(prompt && prompt->Prompt);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Json pw{{"token", prompt->Prompt->Token}, {"values", {{"use_password", "true"}}}};
  auto verify = t.Action(base::Context::Background(), Settings().dump(), "verify", pw.dump());
  EXPECT_EQ(verify->Message,
            "The server stopped waiting for that answer. Test the connection again to get a fresh question.");
}

}  // namespace
}  // namespace kuv::sshtool
