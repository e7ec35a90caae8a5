// skill_exec: runs a script of a held skill on the person's own computer
// through the desktop link. The server keeps no record of what a computer
// holds: it runs first, and when the computer answers that it lacks the
// version, sends the whole version once and runs again. Calls that meet the
// same missing version on the same computer share one install.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "base/base64.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "tool/result.h"
#include "tools/skills/shared.h"
#include "tools/skills/skills.h"

namespace kuv::tools::skills {

namespace {

using base::Json;

constexpr size_t kAnswerLimit = 4 * 1024 * 1024;
constexpr int64_t kMostCarried = 64 * 1024 * 1024;
constexpr auto kInstallWait = std::chrono::seconds(120);
constexpr std::string_view kReason = "Run a skill's script";

const base::Error ErrStillInstalling = base::Error::Sentinel("the skill is still being put on this computer");

using InstallKey = std::tuple<int64_t, int64_t, std::string, int64_t>;  // workspace, user, device, version

// One install in flight: `done` ends when it does, after `err` is set.
struct Installing {
  explicit Installing(std::pair<base::Context, base::CancelFunc> signal)
      : done(std::move(signal.first)), close(std::move(signal.second)) {}
  base::Context done;
  base::CancelFunc close;
  std::optional<base::Error> err;
};

}  // namespace

class Installs {
 public:
  // Runs `install` unless one with the same key is in flight, whose result
  // it then shares.
  base::Result<void> Once(const base::Context& ctx, const InstallKey& key,
                          const std::function<base::Result<void>()>& install) {
    std::shared_ptr<Installing> entry;
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      auto [it, inserted] = flight_.try_emplace(key);
      if (inserted) it->second = std::make_shared<Installing>(base::WithCancel(base::Context::Background()));
      entry = it->second;
      mine = inserted;
    }
    if (!mine) return Wait(ctx, *entry);
    auto result = install();
    if (!result) entry->err = result.error();
    {
      std::lock_guard lock(mu_);
      flight_.erase(key);
    }
    entry->close();
    return result;
  }

 private:
  static base::Result<void> Wait(const base::Context& ctx, const Installing& entry) {
    auto [waiting, stop] = base::WithTimeout(ctx, kInstallWait);
    auto registration = entry.done.OnCancel(stop);
    waiting.Wait();
    stop();
    if (entry.done.Done()) {
      if (entry.err) return base::Fail(*entry.err);
      return {};
    }
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return base::Fail(ErrStillInstalling);
  }

  std::mutex mu_;
  std::map<InstallKey, std::shared_ptr<Installing>> flight_;
};

std::shared_ptr<Installs> NewInstalls() { return std::make_shared<Installs>(); }

namespace {

struct ExecArgs {
  std::string Skill;
  std::string Script;
  std::vector<std::string> Args;
};

ExecArgs DecodeExec(std::string_view json) {
  const Json v = Arguments(json);
  ExecArgs a{TextArg(v, "skill"), TextArg(v, "script"), {}};
  if (auto it = v.find("args"); it != v.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_string()) a.Args.push_back(item.get<std::string>());
    }
  }
  return a;
}

std::vector<std::string> ScriptPaths(const std::vector<model::SkillFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (f.FileType == "script") out.push_back(f.Path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<machine::CallResult> AskComputer(const base::Context& ctx, machine::Machines& machines,
                                              std::string_view tool_name, const Json& args, const tool::Call& call) {
  auto encoded = base::EncodeJson(args);
  if (!encoded) return base::Fail(base::Errorf("the call could not be written: {}", encoded.error()));
  return machines.Call(ctx, call.UserID, call.DeviceID, tool_name, kAnswerLimit, *encoded, kReason);
}

bool Missing(const machine::CallResult& r) { return !r.OK && r.Kind == "skill_missing"; }

base::Result<tool::Result> Answer(const machine::CallResult& r) {
  if (r.OK) return tool::Result{.Content = r.Content};
  if (r.Kind == "denied") return tool::Blocked(r.Message);
  if (r.Kind == "bad_arguments") return tool::BadArguments(r.Message);
  return tool::Failed(r.Message);
}

base::Result<tool::Result> Reached(const base::Error& err) {
  if (base::Is(err, machine::ErrNotConnected)) return tool::Failed(machine::ErrNotConnected.Message());
  if (base::Is(err, machine::ErrNoAnswer)) return tool::Failed("your computer did not answer in time");
  return tool::Failed(fmt::format("your computer could not do that: {}", err.Message()));
}

base::Result<void> Install(const base::Context& ctx, store::SkillStore& library, machine::Machines& machines,
                           const model::Skill& skill, const tool::Call& call,
                           const std::vector<model::SkillFile>& files) {
  int64_t total = 0;
  for (const auto& f : files) total += f.SizeBytes;
  if (total > kMostCarried) {
    return base::Fail(base::Errorf("it is {} MB, over the {} MB a skill may carry to a computer", total / (1024 * 1024),
                                   kMostCarried / (1024 * 1024)));
  }
  Json entries = Json::array();
  for (const auto& f : files) {
    auto read = library.File(ctx, call.WorkspaceID, f.ID);
    if (!read) return base::Fail(base::Errorf("read {}: {}", f.Path, read.error()));
    Json entry = {{"path", f.Path}, {"sha256", f.SHA256}};
    if (read->Binary) {
      entry["base64"] = base::Base64Encode(read->Bytes);
    } else {
      entry["text"] = read->Text;
    }
    entries.push_back(std::move(entry));
  }
  auto answer =
      AskComputer(ctx, machines, "skill_install",
                  {{"skill", skill.Name}, {"version", skill.ActiveVersionID}, {"files", std::move(entries)}}, call);
  if (!answer) return base::Fail(answer.error());
  if (!answer->OK) return base::Fail(base::Error(answer->Message));
  return {};
}

base::Result<tool::Result> Exec(const base::Context& ctx, store::SkillStore& library, machine::Machines& machines,
                                Installs& installs, const std::vector<int64_t>& held, const tool::Call& call) {
  const ExecArgs a = DecodeExec(call.Args);
  if (held.empty()) return tool::Failed(kNoSkills);
  if (a.Skill.empty()) return tool::BadArguments("name the skill in `skill`");
  if (a.Script.empty()) return tool::BadArguments("name the script to run in `script`");
  if (call.DeviceID.empty()) {
    return tool::Failed(
        "a skill's scripts run in the chat application, on your own computer, and this conversation is not in one");
  }
  auto skills = Assigned(ctx, library, call.WorkspaceID, held);
  if (!skills) return tool::Failed(fmt::format("your skills could not be read: {}", skills.error().Message()));
  const model::Skill* skill = Pick(*skills, a.Skill);
  if (skill == nullptr) {
    return tool::BadArguments("you hold no skill by that name. Yours are: " + Join(Handles(*skills)));
  }
  const std::string handle = base::Quote(skill->Name);
  if (skill->Status != "active") return tool::Blocked(fmt::format("{} is switched off, so it cannot be used.", handle));
  if (skill->ActiveVersionID == 0) {
    return tool::Failed(fmt::format("{} has no version in use, so it has no scripts.", handle));
  }
  auto files = library.Files(ctx, call.WorkspaceID, skill->ActiveVersionID);
  if (!files) return tool::Failed(fmt::format("the skill's files could not be read: {}", files.error().Message()));
  const model::SkillFile* script = Find(*files, a.Script);
  const std::string scripts = Join(ScriptPaths(*files));
  if (script == nullptr) {
    return tool::BadArguments(
        fmt::format("{} ships no script called {}. It ships: {}", handle, base::Quote(a.Script), scripts));
  }
  if (script->FileType != "script") {
    return tool::BadArguments(fmt::format("{} is not a script, it is {}. The scripts are: {}",
                                          base::Quote(script->Path), script->FileType, scripts));
  }

  const Json run = {{"skill", skill->Name},
                    {"version", skill->ActiveVersionID},
                    {"script", script->Path},
                    {"args", a.Args},
                    {"workspace", call.WorkspaceID}};
  auto first = AskComputer(ctx, machines, "skill_run", run, call);
  if (!first) return Reached(first.error());
  if (!Missing(*first)) return Answer(*first);

  const InstallKey key{call.WorkspaceID, call.UserID, call.DeviceID, skill->ActiveVersionID};
  auto installed = installs.Once(ctx, key, [&] { return Install(ctx, library, machines, *skill, call, *files); });
  if (!installed && !base::Is(installed.error(), ErrStillInstalling)) {
    return tool::Failed(fmt::format("{} could not be put on your computer: {}", handle, installed.error().Message()));
  }
  auto again = AskComputer(ctx, machines, "skill_run", run, call);
  if (!again) return Reached(again.error());
  if (!Missing(*again)) return Answer(*again);
  if (!installed) {
    return tool::Failed(fmt::format(
        "{} is still being put on your computer. Nothing is wrong with the skill: try again in a moment.", handle));
  }
  return tool::Failed(fmt::format("{} was sent to your computer and it still reports it as missing.", handle));
}

}  // namespace

tool::Schema ExecSchema() {
  tool::Schema s;
  s.Name = "skill_exec";
  s.FriendlyName = "Run a skill's script";
  s.Kind = std::string(tool::kInternal);
  s.Risk = std::string(tool::kDestructiveAction);
  s.Description =
      "Run one script of one of your skills. Read the skill first with load_skill: its instructions say which script "
      "does what and what arguments it takes, and the index names the scripts it ships. The script runs on the "
      "person's own computer, where their files are, in the folder this conversation is working in. Arguments are "
      "passed through untouched and there is no shell, so nothing is expanded for you. It comes back with what the "
      "script printed and whether it succeeded.";
  s.About =
      "Lets the agent run one of the scripts a skill ships, on the person's own computer, under a deadline and a "
      "memory ceiling.";
  s.InputSchema = tool::ObjectSchema(
      {
          {.Name = "skill",
           .Type = "string",
           .Description = "The skill whose script to run, by the handle your instructions list it under."},
          {.Name = "script",
           .Type = "string",
           .Description = "The script to run, by the exact path load_skill listed it under `more` (for example "
                          "\"scripts/extract.py\")."},
          {.Name = "args",
           .Type = "array",
           .Description =
               "The arguments to pass, one per item, exactly as the script's own instructions describe them. Each is "
               "passed through untouched: there is no shell, so nothing is expanded and a pattern like *.pdf arrives "
               "as those four characters.",
           .Extra = {{"items", {{"type", "string"}}}}},
      },
      std::vector<std::string>{"skill", "script"});
  return s;
}

tool::Tool NewExec(store::SkillStore& library, machine::Machines& machines, std::vector<int64_t> held,
                   std::shared_ptr<Installs> installs) {
  tool::Tool t;
  t.Schema = ExecSchema();
  t.Handle = [&library, &machines, held = std::move(held), installs = std::move(installs)](const base::Context& ctx,
                                                                                           const tool::Call& call) {
    return Exec(ctx, library, machines, *installs, held, call);
  };
  return t;
}

Kit Over(store::SkillStore& library, machine::Machines* machines) {
  auto installs = NewInstalls();
  return Kit{
      .Writer = [&library](model::Actor writer) { return NewWrite(library, std::move(writer)); },
      .Held =
          [&library, machines, installs](const std::vector<int64_t>& held, bool exec) {
            std::vector<tool::Tool> tools = {NewSearch(library, held), NewLoad(library, held)};
            if (exec && machines != nullptr) tools.push_back(NewExec(library, *machines, held, installs));
            return tools;
          },
      .Speaks = [machines](int64_t user_id, std::string_view device_id,
                           std::string_view tool) { return machine::Speaks(machines, user_id, device_id, tool); },
  };
}

}  // namespace kuv::tools::skills
