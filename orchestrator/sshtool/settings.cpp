/*
 * Turns the JSON configuration of an SSH tool into a checked Config, reads and validates the
 * arguments of a call, and supplies the form, parameter list and help texts that describe both.
 * Configuration text goes through ParseSettings, which folds key case, reads members with small
 * typed readers, fills defaults and then checks ranges, policy and recorded answers. ParseConfig
 * adds the demand for a credential, while Explain uses ParseSettings directly and so can describe
 * a tool that has none saved. Calls take two steps: ReadCallArgs parses, then ValidateCall judges
 * which arguments may travel together. Key names, defaults and limits are repeated in the form and
 * the help, so a change to one has to be carried to the others.
 */
#include "sshtool/settings.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::sshtool {

using base::Json;

namespace {

// A copy whose object keys are lower-cased at every level.
Json Folded(const Json& j) {
  // Two keys that differ just in case, such as "Host" and "host", land on one folded key, and the
  // one visited later overwrites the other.
  if (j.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : j.items()) out[base::AsciiLower(k)] = Folded(v);
    return out;
  }
  // Arrays and scalars come back unchanged; the recursion descends through object members alone,
  // so an object inside an array keeps its keys as written.
  return j;
}

// Treats a missing key, a null value and a non-object parent alike by returning null, which the
// readers below take as "not set". The pointer leads into obj, so it is good just as long as obj
// lives and is not modified.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A text setting; false when the member is of another kind.
bool Text(const Json& obj, std::string_view key, std::string& out) {
  // An absent or null member counts as success and leaves out untouched, so whatever the caller
  // initialised stays as the default. The other readers follow the same rule, which is what lets
  // their results be chained with &&.
  const Json* v = Member(obj, key);
  if (v == nullptr) return true;
  if (v->is_string()) {
    out = v->get<std::string>();
    return true;
  }
  // A boolean becomes text that Truthy would read back the same way: true gives "true" and false
  // gives the empty string, which later code sees as not set.
  if (v->is_boolean()) {
    out = v->get<bool>() ? "true" : "";
    return true;
  }
  // A number is kept as its JSON text, so a password sent as 12345 without quotes arrives as
  // "12345". Arrays and objects have no such text form and fall through to false.
  if (v->is_number()) {
    out = v->dump();
    return true;
  }
  return false;
}

// A whole number, or the text of one (as a form sends it); blank is 0.
bool Number(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return true;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  // JSON writers may send a whole number as 22.0, which is accepted as 22, while 22.5 is refused
  // because it differs from its floor. The 1e15 bound keeps the cast within int64_t, where
  // converting an out-of-range double would be undefined, and within the range where a double
  // holds whole numbers exactly.
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d != std::floor(d) || std::abs(d) > 1e15) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  if (v->is_string()) {
    std::string_view t = base::TrimSpace(v->get_ref<const std::string&>());
    // Blank text returns before anything is written, so out keeps the value it came with rather
    // than being set here.
    if (t.empty()) return true;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // Both tests are needed: ec catches text with no digits or a value too large for int64_t, and
    // the pointer test catches leftovers. " 2222 " gives 2222 after trimming, whereas "22x" parses
    // 22 but stops before the x and is refused. A leading plus sign is refused too, since
    // from_chars does not take one.
    return ec == std::errc() && p == t.data() + t.size();
  }
  return false;
}

// Reads a yes-or-no member from a boolean, a string or a number, leaving out alone when it is
// absent. Strings go through Truthy, so "on" is true and an unknown word such as "maybe" is false
// rather than an error; a number is true unless it is zero. Arrays and objects make it return
// false.
bool Flag(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return true;
  if (v->is_boolean()) {
    out = v->get<bool>();
    return true;
  }
  if (v->is_string()) {
    out = Truthy(v->get<std::string>());
    return true;
  }
  if (v->is_number()) {
    out = v->get<double>() != 0;
    return true;
  }
  return false;
}

// Gives a nested section, or a shared empty object when the section is missing or is not an
// object, so callers can read members without testing first. The empty object is static because a
// reference is returned; a local one would dangle. A real section is a reference into obj, which
// must outlive it.
const Json& Object(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = Member(obj, key);
  return v != nullptr && v->is_object() ? *v : kEmpty;
}

// Accepts low to high inclusive. The sentence is chosen at run time, hence fmt::runtime, and is
// given high as its single argument, so it may hold one {} at most; a second would make fmt throw.
// The lower bound is spelled out in the sentence itself and must be kept equal to low by hand.
base::Result<void> CheckLimit(int64_t v, int64_t low, int64_t high, std::string_view sentence) {
  if (v < low || v > high) return base::Fail(fmt::format(fmt::runtime(sentence), high));
  return {};
}

// The kinds of recorded answer that ParseSettings passes to tool::ReadAnswers along with the
// sign-in text. The list is built once on first use and shared by reference afterwards.
const std::vector<tool::Option>& AnswerChoices() {
  static const std::vector<tool::Option> kChoices{{"password", "The stored password"}, {"person", "Ask the person"}};
  return kChoices;
}

}  // namespace

// Wraps text in double quotes and escapes what would break the quoting or disturb a single-line
// display. Newline, tab and carriage return get their short forms and must be tested before the
// general control range, which also covers them. An escape byte, 0x1b, comes out as \x1b.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  // Iterating as unsigned char matters: where char is signed, the bytes of a UTF-8 letter such as
  // é would be negative, pass the c < 0x20 test and be escaped. As unsigned values they are 0x80
  // or above and are copied through intact.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Ignores case and surrounding blanks, so " Yes " is true. Whatever is not one of the four words
// is false, including the empty string and numbers other than 1: the text "2" is false here,
// although Flag takes the JSON number 2 as true.
bool Truthy(std::string_view text) {
  std::string t = base::AsciiLower(base::TrimSpace(text));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

// Looks for the saved answer to a question the server asks. The incoming question is trimmed but
// the stored one is compared as it stands, with case significant, and the first match wins. No
// match gives an empty string, which a caller cannot tell apart from an answer saved as empty.
std::string Config::Recorded(std::string_view question) const {
  std::string_view q = base::TrimSpace(question);
  for (const auto& a : Answers) {
    if (a.Question == q) return a.Answer;
  }
  return {};
}

// Writes the configuration under the key names and nesting that ParseSettings reads, so a new
// setting has to be added in both places. ThroughChat and Answers are left out because
// ParseSettings works them out again from the text it is given. The result carries the password,
// key and passphrase in clear when they are set, so it must be handled as a secret.
Json ToJson(const Config& c) {
  Json j = Json::object();
  j["driver"] = c.Driver;
  j["host"] = c.Host;
  j["port"] = c.Port;
  j["username"] = c.Username;
  Json auth = Json::object();
  base::PutOmitEmpty(auth, "password", c.Password);
  base::PutOmitEmpty(auth, "private_key", c.PrivateKey);
  base::PutOmitEmpty(auth, "passphrase", c.Passphrase);
  // The auth object is written even when it has no members, so a reader finds the section whether
  // or not a credential is set.
  j["auth"] = auth;
  j["host_key"] = c.HostKey;
  j["limits"] = Json{{"max_channels", c.Limits.MaxChannels},
                     {"jobs_per_connection", c.Limits.JobsPerConnection},
                     {"idle_minutes", c.Limits.IdleMinutes},
                     {"connect_seconds", c.Limits.ConnectSeconds}};
  j["policy"] = Json{
      {"mode", c.Policy.Mode}, {"allowed", c.Policy.Allowed}, {"denied", c.Policy.Denied}, {"sudo", c.Policy.Sudo}};
  base::PutOmitEmpty(j, "sign_in", c.SignIn);
  if (!c.ReachChat.empty()) j["reach"] = Json{{"chat", c.ReachChat}};
  return j;
}

// Builds a Config in a fixed order: parse, fold, read, trim, fill defaults, check. Defaults have
// to come before the range checks because 0 stands for "not set" and would otherwise be refused.
// The first problem found ends the work with a sentence for the user. A missing password or key is
// not an error here; ParseConfig is the one that insists.
base::Result<Config> ParseSettings(std::string_view json) {
  // One sentence serves for broken JSON, a top level that is not an object and a member of the
  // wrong kind, so the message does not say which member was at fault.
  const base::Error unreadable("the tool's configuration could not be read");
  Json raw = base::ParseJsonValue(json);
  if (raw.is_discarded() || !raw.is_object()) return base::Fail(unreadable);
  Json j = Folded(raw);
  Config c;
  // These are references into j, or to the shared empty object, so j has to stay alive and
  // unchanged until the reading below is done.
  const Json& auth = Object(j, "auth");
  const Json& limits = Object(j, "limits");
  const Json& policy = Object(j, "policy");
  const Json& reach = Object(j, "reach");
  // The chain stops at the first member of the wrong kind. By then c may be half filled, which
  // does no harm because it is local and dropped on failure.
  bool ok = Text(j, "driver", c.Driver) && Text(j, "host", c.Host) && Number(j, "port", c.Port) &&
            Text(j, "username", c.Username) && Text(auth, "password", c.Password) &&
            Text(auth, "private_key", c.PrivateKey) && Text(auth, "passphrase", c.Passphrase) &&
            Text(j, "host_key", c.HostKey) && Number(limits, "max_channels", c.Limits.MaxChannels) &&
            Number(limits, "jobs_per_connection", c.Limits.JobsPerConnection) &&
            Number(limits, "idle_minutes", c.Limits.IdleMinutes) &&
            Number(limits, "connect_seconds", c.Limits.ConnectSeconds) && Text(policy, "mode", c.Policy.Mode) &&
            Text(policy, "allowed", c.Policy.Allowed) && Text(policy, "denied", c.Policy.Denied) &&
            Text(policy, "sudo", c.Policy.Sudo) && Text(j, "sign_in", c.SignIn) && Text(reach, "chat", c.ReachChat);
  if (!ok) return base::Fail(unreadable);
  c.ThroughChat = tool::ReachChat(json);
  // Trimming comes before the emptiness checks, so a host made of spaces is refused as missing.
  // The password, key and passphrase are left exactly as given, since blanks can be part of a
  // secret.
  c.Host = std::string(base::TrimSpace(c.Host));
  c.Username = std::string(base::TrimSpace(c.Username));
  c.HostKey = std::string(base::TrimSpace(c.HostKey));
  if (c.Host.empty()) return base::Fail("a host is required");
  if (c.Username.empty()) return base::Fail("a username is required");
  // A port of 0, as from an explicit zero, becomes 22 before the range check; -1 is not touched
  // and is refused along with 65536.
  if (c.Port == 0) c.Port = 22;
  if (c.Port < 1 || c.Port > 65535) return base::Fail("the port must be between 1 and 65535");
  // Zero means "use the default" for the limits, so none of them can be set to 0 on purpose. An
  // idle_minutes of 0 becomes 30, while -5 is kept and then fails its check. The numbers must
  // match the defaults that Form shows.
  auto fill = [](int64_t& v, int64_t d) {
    if (v == 0) v = d;
  };
  fill(c.Limits.MaxChannels, 4);
  fill(c.Limits.JobsPerConnection, 10);
  fill(c.Limits.IdleMinutes, 30);
  fill(c.Limits.ConnectSeconds, 10);
  if (auto r = CheckLimit(c.Limits.MaxChannels, 1, 100, "the number of jobs at once must be between 1 and {}"); !r) {
    return base::Fail(r.error());
  }
  if (auto r = CheckLimit(c.Limits.JobsPerConnection, 1, 100, "the jobs per connection must be between 1 and {}"); !r) {
    return base::Fail(r.error());
  }
  if (auto r = CheckLimit(c.Limits.IdleMinutes, 1, 240, "the idle timeout must be between 1 and {} minutes"); !r) {
    return base::Fail(r.error());
  }
  // The lower bound is 3 here, not 1 as for the other limits: a timeout of 2 is refused with
  // "between 3 and 60 seconds", and 0 never reaches this point because it has already become 10.
  if (auto r = CheckLimit(c.Limits.ConnectSeconds, 3, 60, "the connect timeout must be between 3 and {} seconds"); !r) {
    return base::Fail(r.error());
  }
  // Defaults go in first, so what Validate judges is the policy that the Config will really carry.
  c.Policy = c.Policy.WithDefaults();
  if (auto v = c.Policy.Validate(); !v) return base::Fail(v.error());
  // The sign-in text is parsed now, so a malformed entry stops the configuration from loading
  // instead of surfacing when the server asks. SignIn itself is kept as text for ToJson, and the
  // parsed list is what Recorded searches.
  auto answers = tool::ReadAnswers(c.SignIn, AnswerChoices());
  if (!answers) return base::Fail(base::Errorf("the questions at sign-in: {}", answers.error()));
  c.Answers = std::move(*answers);
  return c;
}

// ParseSettings plus the rule that there must be something to sign in with; use it where a
// connection will be made.
base::Result<Config> ParseConfig(std::string_view json) {
  auto c = ParseSettings(json);
  if (!c) return c;
  // A private key of nothing but blanks counts as absent, but the password is tested untrimmed, so
  // a single space is accepted as a password.
  if (base::TrimSpace(c->PrivateKey).empty() && c->Password.empty()) {
    return base::Fail("a password or a private key is required to sign in");
  }
  return c;
}

// Parses a call's arguments with the same case folding and lenient readers as the settings, so
// {"Wait": "30"} gives a wait of 30. It checks kinds and not sense: combinations and ranges are
// left to ValidateCall, which has to be called on the result.
base::Result<CallArgs> ReadCallArgs(std::string_view json) {
  const base::Error unreadable("the arguments could not be read");
  CallArgs a;
  // Blank text is a valid call with no arguments, not an error; the guide tells the agent to send
  // an empty call to collect new output.
  if (base::TrimSpace(json).empty()) return a;
  Json raw = base::ParseJsonValue(json);
  if (raw.is_discarded() || !raw.is_object()) return base::Fail(unreadable);
  Json j = Folded(raw);
  bool ok = Text(j, "command", a.Command) && Text(j, "input", a.Input) && Flag(j, "use_password", a.UsePassword) &&
            Flag(j, "disconnect", a.Disconnect) && Flag(j, "stop", a.Stop) && Number(j, "wait", a.Wait);
  if (!ok) return base::Fail(unreadable);
  return a;
}

// Returns a sentence explaining the refusal, or nullopt when the arguments fit together. A command
// with input is allowed, because a verification code is sent along with the command it should
// unlock. A call with nothing set is allowed as well, being the way to read new output.
std::optional<std::string> ValidateCall(const CallArgs& a) {
  bool command = !base::TrimSpace(a.Command).empty();
  // Input is not trimmed, unlike the command, so a lone newline still counts as something to type.
  bool input = !a.Input.empty();
  if (a.Stop && (command || input || a.UsePassword)) {
    return "stop ends what is running and takes nothing with it; send it on its own";
  }
  // Stop together with disconnect passes the test above and is caught here, so the pair is refused
  // with the sentence about disconnect. A wait sent with either one is not objected to.
  if (a.Disconnect && (command || input || a.UsePassword || a.Stop)) {
    return "disconnect signs out and takes nothing with it; send it on its own";
  }
  if (a.UsePassword && input) return "use_password and input are two answers to one question; send one of them";
  // Zero is let through along with 1 to kMaxWait; negative values and anything larger are refused.
  if (a.Wait < 0 || a.Wait > kMaxWait) return fmt::format("wait must be between 1 and {} seconds", kMaxWait);
  return std::nullopt;
}

std::string DefaultDenied() { return cmdpolicy::DefaultDenied(); }

// Describes the settings form in three sections. The dotted keys name a section and a member that
// ParseSettings reads, so "limits.idle_minutes" is idle_minutes within limits, and renaming one
// side alone would lose the setting. The defaults shown repeat the ones filled in there. Members
// in the braces have to follow their declaration order, as C++ requires of designated
// initializers.
std::vector<tool::Section> Form(bool machines) {
  tool::Section connection{
      .Title = "Connection",
      .Hint =
          "Where the server is, and the account to work as.\n\n- Give a password, a private key, or both: whichever "
          "the server accepts is used.\n- Editing later, leave a secret blank to keep the one already saved.\n- "
          "Everything secret is encrypted before it is stored, and the agent never sees any of it.",
      .Fields = {
          {.Key = "host", .Label = "Server address", .Type = "text", .Required = true, .Span = 4},
          {.Key = "port", .Label = "Port", .Type = "number", .Default = "22", .Span = 2},
          {.Key = "username", .Label = "Username", .Type = "text", .Required = true, .Span = 3},
          {.Key = "auth.password", .Label = "Password", .Type = "password", .Secret = true, .Span = 3},
          {.Key = "auth.private_key",
           .Label = "Private key",
           .Type = "textarea",
           .Secret = true,
           .Help = "Paste the whole key, from the BEGIN line to the END line."},
          {.Key = "auth.passphrase",
           .Label = "Key passphrase",
           .Type = "password",
           .Secret = true,
           .Help = "Only if the private key itself is protected by a passphrase.",
           .Span = 6},
          {.Key = "host_key",
           .Label = "Known host key",
           .Type = "textarea",
           .Help = "The server's public host key, one line in authorized_keys form (for example the contents of "
                   "/etc/ssh/ssh_host_ed25519_key.pub). The tool connects only to a server that presents this key. "
                   "Leave it blank and test the connection: the test reports the key the server presents, ready to "
                   "paste here."},
          {.Key = "sign_in", .Type = "hidden"},
      }};
  // The chat field is appended after the fixed ones, and just when the caller asks for machines.
  if (machines) connection.Fields.push_back(tool::ReachChatField("server"));
  tool::Section limits{
      .Title = "Limits",
      .Hint =
          "How much this tool does at a time, and how patient it is.\n\n- Work beyond the first limit waits its "
          "turn rather than failing.\n- The tool reuses its sign-in, and signs in again when it needs more room "
          "than one allows.\n- It disconnects after the idle time and reconnects when it is next needed.",
      .Fields = {
          {.Key = "limits.max_channels",
           .Label = "Jobs at once",
           .Type = "number",
           .Default = "4",
           .Help = "How much work this tool runs on the server at the same time. Everything past it waits its turn.",
           .Span = 3},
          {.Key = "limits.jobs_per_connection",
           .Label = "Jobs the server allows per connection",
           .Type = "number",
           .Default = "10",
           .Help = "The server's limit, not this tool's: most allow 10 at once on one sign-in (MaxSessions in its SSH "
                   "configuration) and refuse the rest. Set it to match, and the tool signs in again rather than "
                   "being refused. Lower it if your server is stricter.",
           .Span = 3},
          {.Key = "limits.idle_minutes",
           .Label = "Idle timeout (minutes)",
           .Type = "number",
           .Default = "30",
           .Span = 3},
          {.Key = "limits.connect_seconds",
           .Label = "Connect timeout (seconds)",
           .Type = "number",
           .Default = "10",
           .Span = 3},
      }};
  // The option values are the exact words the code compares: CommandsTopic tests the mode for
  // "allowlist" and sudo for "allow". The labels can be reworded freely, the values cannot. The
  // refusal list starts out filled with DefaultDenied, so the user edits a real list rather than
  // an empty box.
  tool::Section policy{
      .Title = "Policy",
      .Hint =
          "First choose the rule, then list the commands.\n\n- A denylist runs anything except what you list, and "
          "starts from the commands that destroy data, take the machine down or lock you out.\n- An allowlist "
          "runs only what you list, which is stronger.\n- One command a line: a program alone (systemctl) "
          "permits it with any arguments; a longer line (systemctl restart application) permits only that "
          "opening.\n- Every command runs under Bash, whatever the account's login shell, with a fixed "
          "environment, and is read as Bash reads it.\n- A denylist refuses the listed programs wherever a command "
          "runs them (in a pipeline, a substitution, text given to a shell), text handed to a shell or an "
          "interpreter to run (a pipe, a here-document, -c or -e code), a program's own way of running commands (an "
          "editor's :!, sed's e), and program names written as patterns. It does not stop a script file (even one "
          "the same command writes), an interpreter's script or a renamed copy doing the same work: what really "
          "bounds the tool is the account it signs in as.",
      .Fields = {
          {.Key = "policy.mode",
           .Label = "Rule",
           .Type = "select",
           .Required = true,
           .Options = {{"denylist", "Every command except the ones I list"}, {"allowlist", "Only the commands I list"}},
           .Default = "denylist",
           .Span = 3},
          {.Key = "policy.sudo",
           .Label = "Running as another user",
           .Type = "select",
           .Options = {{"deny", "Refused"}, {"allow", "Allowed"}},
           .Default = "deny",
           .Span = 3},
          {.Key = "policy.allowed",
           .Label = "Commands to allow",
           .Type = "textarea",
           .Help = "Used when the rule is an allowlist. Everything not listed here is refused."},
          {.Key = "policy.denied",
           .Label = "Commands to refuse",
           .Type = "textarea",
           .Default = DefaultDenied(),
           .Help = "Used when the rule is a denylist. Listing rm also refuses /bin/rm, sudo rm, and rm used inside a "
                   "longer command. This starts from the commands that destroy data, take the machine down, or lock "
                   "you out of it; add or remove what suits this server."},
      }};
  return {connection, limits, policy};
}

// Describes the call arguments to the agent. The keys are the members ReadCallArgs looks up, and
// the advice about sending something on its own mirrors what ValidateCall enforces, so a new or
// changed argument touches all three. The ceiling on wait is formatted in from kMaxWait, which
// keeps the text in step with the check.
std::vector<tool::Param> CallParams() {
  return {
      {.Key = "command",
       .Type = "string",
       .Description = "The command exactly as you would type it on the server, one per call; only permitted commands "
                      "run. A command that finishes returns its output and exit code; one that asks something or "
                      "keeps printing returns what it printed so far and stays running."},
      {.Key = "input",
       .Type = "string",
       .Description = "What to type into the running command, as a person would; send it on its own. Also how a "
                      "verification code is sent when the server asks at sign-in: then send it together with the "
                      "command, so the work runs as soon as the sign-in completes. What only the person has (a "
                      "password, a code) is asked of them and never invented."},
      {.Key = "use_password",
       .Type = "boolean",
       .Description = "Answers the server's sign-in question with the stored password, which you never see. Use it "
                      "when a call reported a question, password_saved is true and the question asks for the "
                      "account password in whatever words. Send it with the same command instead of input. Never "
                      "for a running program or a verification code."},
      {.Key = "wait",
       .Type = "integer",
       .Description = fmt::format(
           "How many seconds to wait for the command to finish, up to {}. It is a ceiling, not a delay: a command "
           "that finishes sooner comes back sooner. Set it to what you are running. A quick check needs a few "
           "seconds; a build or an install needs a hundred or more; something you expect to stop and ask you a "
           "question needs only a few, because you want to see the question. Waiting is how you get the whole "
           "answer in one call; calling again and again to check is not.",
           kMaxWait)},
      {.Key = "disconnect",
       .Type = "boolean",
       .Description = "Signs out: ends anything of yours still running, gives up a sign-in waiting for an answer and "
                      "closes the connection, so the next command signs in afresh and the server asks its questions "
                      "again. For when the work is done, or to restart a sign-in after a wrong code. Send it on its "
                      "own."},
      {.Key = "stop",
       .Type = "boolean",
       .Description = "Ends the command that is still running. Use it for something that will not stop on its own, a "
                      "log you were following or a program you are done answering. Send it on its own."},
  };
}

// Fixed text that takes nothing from the configuration, so it reads the same for any server; facts
// about a particular server come from Explain. The last paragraph speaks to the administrator, not
// the agent.
std::string GuideText() {
  return "Send a command and read what comes back. Most commands finish and answer with their output and exit "
         "code.\n\nOne that does not finish comes back with running true, the command in running_command and the "
         "output so far: it asks something, it keeps printing (tail -f), or it is a shell. Three follow-ups: input "
         "to answer it, an empty call to get what is new, stop to end it. Only one thing runs at a time, and every "
         "answer names it while it runs. A shell kept running keeps its working directory between calls.\n\nOutput "
         "is capped, so narrow it on the server with grep, tail -n or head rather than cat.\n\nThe permitted "
         "commands are fixed. A refusal is to be reported, not reworded.\n\nAdministrator: add what this server is "
         "for, its services and the commands worth using.";
}

namespace {

// Shows entries as a dashed list, joining the words of an entry with spaces: {{"systemctl",
// "restart"}, {"rm"}} gives "- systemctl restart" and "- rm" on two lines. An empty list becomes
// "- (none)", so the surrounding sentence does not end in nothing.
std::string List(const std::vector<std::vector<std::string>>& entries) {
  if (entries.empty()) return "- (none)";
  std::string out;
  for (const auto& e : entries) {
    // An empty out marks the first entry, which works because an added line has at least its dash.
    if (!out.empty()) out += "\n";
    out += fmt::format("- {}", fmt::join(e, " "));
  }
  return out;
}

}  // namespace

// Puts the policy into words for the agent. A mode other than "allowlist" is described as a
// denylist, and sudo other than "allow" as refused. The closing paragraph on Bash and line length
// is added in both modes.
std::string CommandsTopic(const cmdpolicy::Policy& p) {
  std::string body;
  if (p.Mode == "allowlist") {
    body = fmt::format(
        "Only these commands may run here, and nothing else:\n\n{}\n\nA line naming a program permits it with any "
        "arguments; a longer line permits only that exact opening. Anything not on the list is refused, and "
        "rewording it will not help.",
        List(p.AllowedEntries()));
  } else {
    // The remark about the default list depends on the stored text being identical to
    // DefaultDenied; adding, removing or even reordering one line drops the remark, while the
    // entries themselves are listed either way.
    body = fmt::format(
        "Most commands may run here, but these are refused{}:\n\n{}\n\nRunning something as another user "
        "is {}.",
        p.Denied == cmdpolicy::DefaultDenied()
            ? " (the default list: commands that erase data, write over disks, take the machine down, lock people "
              "out or change accounts)"
            : "",
        List(p.DeniedEntries()), p.Sudo == "allow" ? "permitted" : "refused");
  }
  // These limits of the check are explained for a denylist alone, where the agent has to know how
  // far the refusal of a listed program reaches.
  if (p.Mode != "allowlist") {
    body +=
        "\n\nA refused program is refused wherever the line runs it. So is a line that hands text to a shell or an "
        "interpreter to run (through a pipe, a here-document, a process, or -c or -e code), a program name written "
        "as a pattern, a value the shell would evaluate as code, and a program's own way of running commands (an "
        "editor's :!, sed's e, tar's and zip's commands, make's recipes). A script or program file is not looked "
        "into, whether it was on the server already or the same line writes it: a script the line writes and then "
        "runs, or a refused program copied under another name, is not stopped.";
  }
  return body +
         "\n\nEvery command runs under Bash, without its start-up files and with a fixed environment (a standard "
         "PATH, the account's HOME, pagers that print rather than page), whatever the account's login shell, and "
         "it is read here exactly as Bash will read it: a refused command cannot be hidden inside a pipeline, "
         "behind a semicolon or in a substitution. A command whose words are built on the server (from a variable, "
         "or from another command's output) cannot be checked and is refused: write it out in full. Lines longer "
         "than " +
         std::to_string(cmdpolicy::kMaxLine) + " characters are refused.";
}

// Builds the agent's documentation from a tool's saved configuration. It goes through
// ParseSettings, not ParseConfig, so a tool with no credential yet can still be described. Of the
// configuration, the host, username, two limits and the policy go into the text; the password, key
// and passphrase do not, and must stay out because the agent reads this.
tool::Documentation Explain(std::string_view config) {
  auto c = ParseSettings(config);
  // A configuration that fails to parse yields empty documentation, and the reason is dropped.
  if (!c) return {};
  tool::Documentation d;
  d.Note = fmt::format(
      "This tool works on the server {} as {}. The address, the sign-in and the permitted commands are configured on "
      "the tool and cannot be changed by a call, so never ask for or supply a credential.",
      c->Host, c->Username);
  // The first name in an edge is the ID of another topic in this list, so renaming an ID means
  // updating the edges that point to it. Bodies built with fmt::format take values in braces,
  // while the others are plain literals: the braces around "command" in the signing-in topic would
  // have to be doubled if that body were ever formatted. The ceiling on waiting comes from
  // kMaxWait, but the default wait of 30 seconds is written here as a number and does not follow a
  // constant.
  d.Topics = {
      {.ID = "connection",
       .Title = "How this server is reached, and what that means for you",
       .Body = fmt::format(
           "Work runs over one shared connection to {}, with at most {} operations in flight at a time. When they are "
           "all busy your call comes back saying so; wait a moment and try again rather than giving up. The "
           "connection closes after {} minutes with nothing running and is reopened on the next call, which you "
           "never have to manage.",
           c->Host, c->Limits.MaxChannels, c->Limits.IdleMinutes),
       .Edges = {{"limits", "companion", "before running something slow"}}},
      {.ID = "limits",
       .Title = "Waiting: the one number you set",
       .Body = fmt::format(
           "A call ends when the command finishes, with its output and exit code, or when the wait runs out, with "
           "the output so far, marked running; nothing is stopped. Set the wait to the work: a status check a few "
           "seconds, an install or a build a hundred or more, up to {}; something you expect to ask a question only "
           "a few. Waiting beats calling again and again. With no wait a call waits {} seconds. A command left "
           "running holds one of the connection's channels, so send stop when you are done with it; one nobody "
           "touches is closed after a while, and one open too long is closed regardless.",
           kMaxWait, 30),
       .Edges = {{"connection", "companion", "to recall how the server is shared"}}},
      {.ID = "commands",
       .Title = "Which commands this server permits",
       .Body = CommandsTopic(c->Policy),
       .Edges = {{"limits", "companion", "before running something slow"}}},
      {.ID = "interactive",
       .Title = "When a command has not finished",
       .Body = "A command marked running has one of three causes, answered the same way. It asks something: send "
               "input with the answer. It keeps printing: an empty call collects what is new, which is the way to "
               "follow a log. It is a shell, which keeps its state (working directory, variables, environment) "
               "across inputs. Send stop when you are done, since it holds one of the few channels. There is one "
               "running command per server, and input, reading and stop all mean it. It is not the way to read or "
               "edit a file or to run SQL.\n\nWhat may be run this way is what may be run at all. What you type "
               "into a shell, a pager, an editor or an interpreter is checked as a command line, the same "
               "permitted commands checked the same way; into any other program, it may not name a refused one. "
               "Keys count as a terminal reads them: a carriage return ends a line, ^U and ^W erase, other control "
               "keys, and ! or ^ recalling earlier lines, are refused. Nothing is typed into zsh, fish or a shell "
               "on another machine, since they read commands their own way. Being able to answer a program's "
               "questions is a way of running it, not a separate permission.",
       .Edges = {{"prompts", "alternative",
                  "when the program has a flag that stops it asking, which is nearly always "
                  "better"},
                 {"commands", "prerequisite", "to see what this tool permits"}}},
      {.ID = "working",
       .Title = "Working on this server well",
       .Body = "Each command starts fresh: say it all in one command with cd and &&, or keep a shell running. Let the "
               "server narrow the answer (grep, tail -n, head, systemctl --no-pager, journalctl -n): output is "
               "capped, and output_dropped means part of it is missing. A non-zero exit code is an answer to read, "
               "not a failure to repeat. A refusal is final however it is reworded. Prefer one good command to "
               "several small ones.",
       .Edges = {{"limits", "companion", "before running something slow or noisy"},
                 {"interactive", "alternative", "when a command does not finish, or state has to stick"}}},
      {.ID = "prompts",
       .Title = "Commands that stop and ask a question",
       .Body = "Run the command and answer its question with input on the next call. Prefer forms that do not ask "
               "(-y, --yes, --non-interactive, --force where that is meant). Answer what you can, and ask the person "
               "for what only they have, never inventing it or sending a credential you were not given.",
       .Edges = {{"interactive", "companion", "for what running means and what to do about it"}}},
      {.ID = "signing-in",
       .Title = "Signing in, step by step: the order, and what to do in each case",
       .Body = "1. Make the first call with only command, for example {\"command\": \"uptime\"}.\n2. When the server "
               "asks nothing, the command runs, and later calls reuse the connection.\n3. When it asks, the call "
               "comes back with verification_required and the question, and nothing has run. Answer with "
               "use_password when it asks for the password and password_saved is true; otherwise with input set to "
               "what the person tells you, usually an authenticator code that changes about every 30 seconds.\n4. "
               "The answer brings the next question, or signs in and runs the command.\n\nA question after a quiet "
               "spell means the connection was reopened. A code sent before any question is refused, so make the "
               "first call before asking the person for a code. A refused code needs a new one. password_saved "
               "false means: do not ask for the password. After a failed sign-in send only disconnect and start "
               "again. \"somebody else is signing in\" means wait and repeat. Finish with only disconnect.",
       .Edges = {{"verification", "companion", "for what each kind of question is"},
                 {"disconnect", "companion", "to start a sign-in over, or to sign out"},
                 {"connection", "companion", "for why the connection closes on its own"}}},
      {.ID = "verification",
       .Title = "When the server asks questions at sign-in",
       .Body = "Servers may ask a code and the password, one question after another in any order. The call returns "
               "verification_required with the server's words, and nothing ran. A password question with "
               "password_saved true is answered with use_password; anything else only the person has. Never invent "
               "an answer, reuse a code or ask the person for the account password. A password question with "
               "password_saved false means the saved one was given already or refused. A late answer is refused. "
               "The questions come once per connection, not once per command.",
       .Edges = {{"connection", "companion", "to recall that the connection is shared and reused"}}},
      {.ID = "disconnect",
       .Title = "Signing out, and starting a sign-in over",
       .Body = "Send disconnect true and nothing else when you are finished or to restart a sign-in. It stops your "
               "running command, gives up a waiting sign-in and closes the connection; the next command signs in "
               "afresh, and a code must be new. Other agents' running work finishes on the old connection, and "
               "nothing new is sent over it. Signing out after every command is not needed.",
       .Edges = {{"verification", "companion", "for what the server asks when you sign in again"}}},
  };
  return d;
}

}  // namespace kuv::sshtool
