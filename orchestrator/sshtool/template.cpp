#include "sshtool/template.h"

#include <regex>

#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "tool/forms.h"
#include "tool/result.h"

namespace kuv::sshtool {

using base::Json;

// ---- Pending console tests --------------------------------------------------------

void PendingTests::Add(const std::string& token, std::shared_ptr<SignIn> s) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  std::erase_if(by_token_, [&](const auto& kv) { return kv.second.Expires <= now; });
  by_token_[token] = Entry{std::move(s), now + life_};
}

std::shared_ptr<SignIn> PendingTests::Take(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = by_token_.find(token);
  if (it == by_token_.end()) return nullptr;
  auto e = std::move(it->second);
  by_token_.erase(it);
  if (e.Expires <= std::chrono::steady_clock::now()) return nullptr;
  return e.S;
}

// ---- The template -----------------------------------------------------------------

SSHTemplate::SSHTemplate(tool::Machines* machines, base::Duration code_window)
    : machines_(machines),
      code_window_(code_window),
      pool_(std::make_unique<Pool>(code_window)),
      sessions_(std::make_unique<Sessions>()),
      pending_(std::make_unique<PendingTests>(code_window)) {}

void SSHTemplate::Close() {
  std::call_once(closed_, [this] {
    sessions_->Close();
    pool_->Close();
  });
}

std::string SSHTemplate::Description() const {
  return "Connect the agent to one server so it can run commands there and read what they print. The sign-in details "
         "are stored encrypted on the tool and are never shown to the agent. Every command is checked against the "
         "lists you set before it runs, so it can run only what you have allowed.";
}

std::string SSHTemplate::DefaultDescription() const {
  return "Run commands on this server and read back what they printed. Say what to do in command, and set operation "
         "to choose the kind of work. Read this tool's guide for the operations and the commands it allows.";
}

std::string SSHTemplate::DefaultGuide() const { return GuideText(); }

std::vector<tool::Param> SSHTemplate::Params() const { return CallParams(); }

std::vector<std::string> SSHTemplate::SecretPaths(std::string_view) const {
  return {"auth.private_key", "auth.passphrase", "auth.password"};
}

tool::Display SSHTemplate::Display() const {
  tool::Display d;
  d.Sent = {tool::Command("command"), tool::Text("input")};
  d.Answered = {tool::Text("status"), tool::Text("output")};
  return d;
}

base::Result<std::vector<tool::Section>> SSHTemplate::Fields(std::string_view variant) const {
  if (variant != "ssh") return base::Fail(fmt::format("unknown variant {}", Quoted(variant)));
  return Form(machines_ != nullptr);
}

base::Result<std::string> SSHTemplate::Config(std::string_view variant, const Json& settings) const {
  if (variant != "ssh") return base::Fail(fmt::format("unknown variant {}", Quoted(variant)));
  std::string nested;
  try {
    nested = tool::Nest(settings).dump();
  } catch (const std::exception&) {
    return base::Fail("the settings could not be encoded");
  }
  auto c = ParseSettings(nested);
  if (!c) return base::Fail(c.error());
  c->Driver = "ssh";
  try {
    return ToJson(*c).dump();
  } catch (const std::exception&) {
    return base::Fail("the settings could not be encoded");
  }
}

base::Result<tool::Instance> SSHTemplate::Build(const tool::Input& in) const {
  std::string name = base::AsciiLower(base::TrimSpace(in.Alias));
  static const std::regex kName("^[a-z][a-z0-9_]{0,48}$");
  if (!std::regex_match(name, kName)) {
    return base::Fail("the name must start with a letter and use only lowercase letters, numbers, and underscores");
  }
  if (in.Variant != "ssh") return base::Fail(fmt::format("unknown variant {}", Quoted(in.Variant)));
  auto config = Config(in.Variant, in.Settings);
  if (!config) return base::Fail(config.error());
  tool::Instance out;
  auto& s = out.Schema;
  s.Name = "ssh_" + name;
  std::string display(base::TrimSpace(in.DisplayName));
  s.FriendlyName = display.empty() ? "Server " + name : display;
  std::string description(base::TrimSpace(in.Description));
  s.Description =
      description.empty()
          ? fmt::format(
                "Work on the {} server: run the commands this tool permits and read back what they printed. "
                "Say what to do in command, and set operation to choose the kind of work. Ask for this tool's "
                "guide (tool_guide) for the operations and the commands it allows.",
                name)
          : description;
  s.InputSchema = tool::InputSchema(Params(), in.ParamDescriptions);
  s.Kind = std::string(tool::kCustom);
  s.Risk = std::string(tool::kDestructiveAction);
  out.Config = *config;
  std::string guide(base::TrimSpace(in.Guide));
  out.Guide = guide.empty() ? DefaultGuide() : guide;
  return out;
}

tool::Validator SSHTemplate::Validator(std::string_view config) const {
  auto c = ParseConfig(config);
  // Settings that cannot be read bind no handler either; nothing to judge.
  if (!c) return nullptr;
  return [policy = c->Policy, host = c->Host](const base::Context&, const tool::Call& call) -> tool::Validation {
    tool::Validation v{.OK = true};
    auto args = ReadCallArgs(call.Args);
    // Arguments the handler refuses are answered by it; input is judged when
    // it is typed, against what it is typed into.
    if (!args || ValidateCall(*args) || !args->Input.empty() || args->UsePassword) return v;
    const std::string command(base::TrimSpace(args->Command));
    if (args->Stop || args->Disconnect) {
      v.ApprovalPrompt =
          fmt::format("This stops what is running on {}{}.", host, args->Disconnect ? " and signs out of it" : "");
      v.Risk = "";
      return v;
    }
    if (command.empty()) {
      v.ApprovalPrompt = fmt::format("This reads more of what is running on {}. It changes nothing.", host);
      v.Risk = std::string(tool::kReadOnly);
      return v;
    }
    if (std::string refused = policy.Check(command); !refused.empty()) {
      v.OK = false;
      if (auto blocked = tool::Blocked(refused)) v.Result = *blocked;
      return v;
    }
    const bool harmful = cmdpolicy::Dangerous(command);
    v.ApprovalPrompt = fmt::format("This runs {} on {}. {}", base::Quote(command), host,
                                   harmful ? cmdpolicy::kDangerousSentence : "Read it before you allow it.");
    v.Risk = harmful ? std::string(tool::kDestructiveAction) : "";
    return v;
  };
}

base::Result<tool::Handler> SSHTemplate::Bind(std::string_view config, std::string_view owner) const {
  auto c = ParseConfig(config);
  if (!c) return base::Fail(c.error());
  if (c->ThroughChat && machines_ == nullptr) {
    return base::Fail("this installation cannot reach a server through the chat application");
  }
  Handler h{.Cfg = std::move(*c),
            .Connections = pool_.get(),
            .Owner = std::string(owner),
            .Running = sessions_.get(),
            .Machines = machines_};
  return tool::Handler(
      [h = std::move(h)](const base::Context& ctx, const tool::Call& call) { return h.Handle(ctx, call); });
}

base::Result<void> SSHTemplate::Test(const base::Context& ctx, std::string_view config) const {
  auto c = ParseConfig(config);
  if (!c) return base::Fail(c.error());
  if (c->ThroughChat) return {};
  auto client = Dial(ctx, *c, DialOptions{.How = Answering::kRefuse});
  if (!client) {
    if (base::Is(client.error(), ErrAsksQuestions)) return {};
    return base::Fail(client.error());
  }
  auto conn = *client;
  ssh_channel ch = nullptr;
  bool opened = false;
  auto [sctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(c->Limits.ConnectSeconds));
  bool done = conn->Await(sctx, [&] {
    if (ch == nullptr) ch = ssh_channel_new(conn->Session());
    if (ch == nullptr) return true;
    int rc = ssh_channel_open_session(ch);
    if (rc == SSH_AGAIN) return false;
    opened = rc == SSH_OK;
    return true;
  });
  cancel();
  conn->Post([conn, ch] {
    if (ch != nullptr) ssh_channel_free(ch);
  });
  conn->Close();
  if (!done || !opened) {
    return base::Fail(base::Errorf("the server would not open a session: {}",
                                   base::Error(done ? "it refused the channel" : "it did not answer in time")));
  }
  return {};
}

tool::Documentation SSHTemplate::Documentation(std::string_view config) const { return Explain(config); }

// ---- The console test -------------------------------------------------------------

std::string ConnectionFailure(const base::Error& e) {
  std::string text = e.Message();
  if (!base::Is(e, ErrUnknownHostKey)) {
    auto at = text.find(": ");
    if (at != std::string::npos && at > 0) text = text.substr(0, at);
  }
  if (text.empty()) return "The connection did not work.";
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text + ".";
}

namespace {

tool::ActionResult Refused(std::string message) {
  return tool::ActionResult{.OK = false, .Message = std::move(message)};
}

}  // namespace

tool::ActionResult SSHTemplate::NextStep(const base::Context& ctx, const std::shared_ptr<SignIn>& s) const {
  auto seen = s->Await(ctx);
  if (seen.Err) return Refused("The server did not answer in time.");
  if (seen.Question) {
    const auto& q = *seen.Question;
    pending_->Add(q.ID, s);
    std::string label(base::TrimSpace(q.Prompt));
    if (label.ends_with(":")) label.pop_back();
    label = std::string(base::TrimSpace(label));
    if (label.empty()) label = "Answer";
    tool::ActionPrompt prompt{.Action = "verify", .Token = q.ID, .Hint = q.Instruction, .Submit = "Answer"};
    prompt.Fields.push_back(
        tool::Field{.Key = "code", .Label = label, .Type = "password", .Required = !q.PasswordSaved});
    if (q.PasswordSaved) {
      prompt.Fields.push_back(tool::Field{.Key = "use_password",
                                          .Label = "Answer with the password saved above",
                                          .Type = "checkbox",
                                          .Default = q.RecordedPassword ? "true" : ""});
    }
    return tool::ActionResult{.OK = false,
                              .Message =
                                  "The connection reached the server and it signed in as far as it could. The "
                                  "server is asking a question to finish.",
                              .Prompt = std::move(prompt)};
  }
  auto outcome = s->Outcome();
  if (!outcome) return Refused(ConnectionFailure(*s->Refusal(outcome.error())));
  tool::ActionResult r{.OK = true, .Message = "Connected and signed in successfully."};
  auto record = s->Record();
  if (!record.empty()) r.Set = Json{{"sign_in", tool::WriteAnswers(record)}};
  return r;
}

base::Result<tool::ActionResult> SSHTemplate::Action(const base::Context& ctx, std::string_view config,
                                                     std::string_view action, std::string_view body) const {
  auto c = ParseConfig(config);
  if (!c) return Refused(c.error().Message());
  std::string token;
  std::map<std::string, std::string> values;
  if (!base::TrimSpace(body).empty()) {
    Json j = base::ParseJsonValue(body);
    if (j.is_discarded() || !j.is_object()) return base::Fail("the request could not be read");
    try {
      if (j.contains("token") && !j["token"].is_null()) token = j["token"].get<std::string>();
      if (j.contains("values") && j["values"].is_object()) {
        for (const auto& [k, v] : j["values"].items()) values[k] = v.is_string() ? v.get<std::string>() : v.dump();
      }
    } catch (const std::exception&) {
      return base::Fail("the request could not be read");
    }
  }
  if (action == "test") {
    auto s = std::make_shared<SignIn>();
    auto [tctx, cancel] = base::WithTimeout(pool_->Context(), std::chrono::seconds(c->Limits.ConnectSeconds + 90));
    DialAsync(tctx, *c,
              DialOptions{
                  .How = Answering::kChallenge, .Relay = s, .Learn = true, .Window = code_window_, .Owner = "console"},
              [s, cancel](base::Result<std::shared_ptr<Conn>> client) {
                cancel();
                if (client) (*client)->Close();
                s->Finish(std::move(client));
              });
    return NextStep(ctx, s);
  }
  if (action == "verify") {
    std::string code(base::TrimSpace(values["code"]));
    bool use_password = Truthy(values["use_password"]);
    if (!code.empty() && use_password) {
      return Refused("Either type the answer or tick the box to use the saved password, not both.");
    }
    if (code.empty() && !use_password) return Refused("Enter what the server is asking for.");
    if (auto s = pending_->Take(token)) {
      if (s->Deliver("console", code, use_password, false)) return NextStep(ctx, s);
    }
    return Refused("The server stopped waiting for that answer. Test the connection again to get a fresh question.");
  }
  return base::Fail(fmt::format("unknown action {}", Quoted(action)));
}

}  // namespace kuv::sshtool
