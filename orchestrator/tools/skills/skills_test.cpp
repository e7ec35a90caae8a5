// The skill tools against the test database: a round trip through whole
// turns with a scripted model (import, write, edit, search, open), the
// refusals of writing and opening, scripts run on a computer that lacks the
// version, and the text of a skill for a runbook step.
#include "tools/skills/skills.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "agent/scripted.h"
#include "agent/testkit.h"
#include "chat/stream.h"
#include "skillpkg/skillpkg.h"
#include "ziparchive/zipwriter.h"

namespace kuv::tools::skills {
namespace {

using agent::Calls;
using agent::Says;
using base::Json;

const std::string kInvoiceSkill =
    "---\nname: invoice-totals\ndescription: Extract totals from a supplier invoice.\n---\n\n# Invoice totals\n"
    "Run scripts/total.py on the invoice.\n";

class SkillToolsTest : public agent::testkit::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto pkg = skillpkg::Read(
        ziparchive::testkit::Zip({{"invoice-totals/SKILL.md", kInvoiceSkill},
                                  {"invoice-totals/scripts/total.py", "print('total')\n"},
                                  {"invoice-totals/references/Guide.md", "# Guide\n## Currencies\nEuro only.\n"},
                                  {"invoice-totals/assets/logo.png", std::string("\x89PNG\0", 5)}}));
    ASSERT_TRUE(pkg) << pkg.error().Message();
    auto imported = store->Skills().Import(ctx, workspace_id, *pkg, model::Actor{user_id, "Ada"});
    ASSERT_TRUE(imported) << imported.error().Message();
    invoice = imported->Skill.ID;
  }

  Json Call(const tool::Handler& h, const Json& args, std::string* kind = nullptr, std::string device = "") {
    tool::Call c;
    c.WorkspaceID = workspace_id;
    c.UserID = user_id;
    c.DeviceID = std::move(device);
    c.Args = args.dump();
    auto r = h(ctx, c);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    if (kind != nullptr) *kind = r->Err;
    return Json::parse(r->Content);
  }

  // The tools of an agent that holds these skills and writes as "Scout".
  tool::Loadout AgentTools(const std::vector<int64_t>& held) {
    auto source = NewSource(Over(store->Skills(), nullptr));
    tool::Loadout l;
    l.Schemas.push_back(WriteSchema());
    l.Handlers["write_skill"] = nullptr;
    tools::Fitting turn{.Ctx = ctx, .Loadout = l, .UserID = user_id, .WriterName = "Scout", .Skills = held};
    EXPECT_TRUE(source->Fit(tools::Phase::kAgent, turn));
    EXPECT_TRUE(source->Fit(tools::Phase::kSkills, turn));
    return l;
  }

  Json ToolResult(const std::string& call_id) {
    return Json::parse(Text("SELECT result FROM agent_tool_calls WHERE tool_call_id = ?", call_id));
  }

  void RunTurn(const std::string& prompt, tool::Loadout tools) {
    auto runner = MakeRunner();
    auto log = std::make_shared<agent::testkit::FrameLog>();
    chat::Stream out(log, chat::Show{});
    auto r = runner->Run(ctx, out, NewTurn(MakeSession(), prompt, std::move(tools)));
    ASSERT_TRUE(r) << r.error().Message();
  }

  int64_t invoice = 0;
};

TEST_F(SkillToolsTest, AWrittenSkillIsEditedFoundAndOpenedThroughTurns) {
  if (IsSkipped()) return;
  provider->Add(Calls({{"w1", "write_skill",
                        Json{{"operation", "create"},
                             {"skill", "meeting-notes"},
                             {"description", "Turn meeting notes into action items with owners."},
                             {"instructions", "# Meeting notes\nList every action.\n"}}
                            .dump()}}));
  provider->Add(Says({"Written."}));
  RunTurn("Keep this procedure.", AgentTools({invoice}));
  const Json created = ToolResult("w1");
  ASSERT_EQ(created.value("skill", ""), "meeting-notes") << created.dump();
  EXPECT_EQ(created["name"], "Meeting notes");
  EXPECT_EQ(created["changed"], Json::array({"SKILL.md"}));
  EXPECT_EQ(created["version"], 1);
  auto skills = store->Skills().Skills(ctx, workspace_id);
  ASSERT_TRUE(skills);
  ASSERT_EQ(skills->size(), 2u);
  const model::Skill notes = (*skills)[1];
  EXPECT_TRUE(notes.AgentCreated);
  EXPECT_EQ(notes.CreatedByName, "Scout");

  provider->Add(Calls(
      {{"e1", "write_skill",
        Json{{"operation", "edit"},
             {"skill", "MEETING NOTES"},
             {"files", {{{"path", "references/owners.md"}, {"content", "# Owners\n## Who decides\nThe chair.\n"}}}}}
            .dump()}}));
  provider->Add(Calls({{"s1", "search_skill", R"({"query":"action items"})"}}));
  provider->Add(Calls({{"l1", "load_skill", R"({"skill":"meeting-notes"})"}}));
  provider->Add(Calls({{"l2", "load_skill", R"({"skill":"meeting-notes","part":"./References/Owners.md"})"}}));
  provider->Add(Says({"Done."}));
  RunTurn("Add who decides.", AgentTools({invoice, notes.ID}));

  const Json edited = ToolResult("e1");
  EXPECT_EQ(edited["version"], 2) << edited.dump();
  EXPECT_EQ(edited["changed"], Json::array({"references/owners.md"}));
  EXPECT_EQ(Text("SELECT change_summary FROM ai_skill_versions WHERE skill_id = ? AND version_number = 2", notes.ID),
            "edited references/owners.md");

  const Json found = ToolResult("s1");
  ASSERT_EQ(found["matches"].size(), 1u) << found.dump();
  EXPECT_EQ(found["matches"][0], (Json{{"skill", "meeting-notes"},
                                       {"name", "Meeting notes"},
                                       {"description", "Turn meeting notes into action items with owners."}}));

  const Json opened = ToolResult("l1");
  EXPECT_EQ(opened["instructions"], "# Meeting notes\nList every action.\n");
  EXPECT_EQ(
      opened["more"],
      Json::array(
          {{{"part", "references/owners.md"}, {"kind", "reference"}, {"topics", {"Owners", "Owners > Who decides"}}}}));
  const Json part = ToolResult("l2");
  EXPECT_EQ(part["part"], "references/owners.md");
  EXPECT_EQ(part["content"], "# Owners\n## Who decides\nThe chair.\n");
}

TEST_F(SkillToolsTest, WritingRefusesWhatItMayNotDo) {
  if (IsSkipped()) return;
  tool::Tool write = NewWrite(store->Skills(), {0, "Scout"});
  struct Case {
    Json args;
    std::string kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"operation", "Create"}, {"skill", "x"}}, "bad_arguments", "\"operation\" is create or edit."},
      {{{"operation", "create"}, {"skill", " "}},
       "bad_arguments",
       "name the skill in `skill`: its handle, lowercase words joined by hyphens."},
      {{{"operation", "create"}, {"skill", "Invoice-Totals"}, {"description", "d"}, {"instructions", "# X"}},
       "bad_arguments",
       "a skill called \"invoice-totals\" already exists and was added by a person, so it cannot be written over. "
       "Choose another name."},
      {{{"operation", "create"}, {"skill", "Bad Name"}, {"description", "d"}, {"instructions", "# X"}},
       "bad_arguments",
       "a skill name may only hold lowercase letters, numbers and hyphens, and \"Bad Name\" does not"},
      {{{"operation", "create"},
        {"skill", "runner"},
        {"description", "d"},
        {"instructions", "# X"},
        {"files", {{{"path", "scripts/run.rb"}, {"content", "puts 1"}}}}},
       "bad_arguments",
       "scripts/run.rb cannot be run: a skill's scripts may be Python (.py), JavaScript (.js, .mjs, .cjs), shell (.sh) "
       "or PowerShell (.ps1)."},
      {{{"operation", "edit"}, {"skill", "invoice totals"}},
       "blocked",
       "\"Invoice totals\" was added by a person, and an agent may only change a skill an agent wrote."},
      {{{"operation", "edit"}, {"skill", "nope"}},
       "bad_arguments",
       "there is no skill called \"nope\". To write a new one, use operation create."},
  };
  for (const Case& c : cases) {
    std::string kind;
    EXPECT_EQ(Call(write.Handle, c.args, &kind).value("error", ""), c.error) << c.args.dump();
    EXPECT_EQ(kind, c.kind) << c.args.dump();
    tool::Call call{.WorkspaceID = workspace_id, .Args = c.args.dump()};
    const tool::Validation v = write.Validate(ctx, call);
    EXPECT_FALSE(v.OK);
    EXPECT_EQ(v.Result.Err, c.kind);
  }

  // notes/run.rb is no script, so it may be any file; the card names the
  // changed paths.
  const Json fine = {{"operation", "create"},
                     {"skill", "runner"},
                     {"description", "d"},
                     {"instructions", "# X"},
                     {"files", {{{"path", "notes/run.rb"}, {"content", "puts 1"}}}}};
  tool::Call call{.WorkspaceID = workspace_id, .Args = fine.dump()};
  const tool::Validation v = write.Validate(ctx, call);
  ASSERT_TRUE(v.OK);
  EXPECT_EQ(v.ApprovalTitle, "Write a new skill");
  EXPECT_EQ(v.ApprovalPrompt, "Save \"runner\" as a new skill, in use at once: SKILL.md, notes/run.rb.");
  EXPECT_EQ(Call(write.Handle, fine)["skill"], "runner");
  std::string kind;
  EXPECT_EQ(Call(write.Handle, {{"operation", "edit"}, {"skill", "runner"}}, &kind)["error"],
            "nothing changed, so there is nothing to save");

  // Without a writer the call is no conversation's.
  tool::Tool nobody = NewWrite(store->Skills(), {});
  EXPECT_EQ(Call(nobody.Handle, fine, &kind)["error"],
            "Skills are written by this workspace's agents in a conversation, and this call is not one.");
  EXPECT_EQ(kind, "blocked");
  EXPECT_EQ(nobody.Validate(ctx, call).Result.Err, "blocked");
}

TEST_F(SkillToolsTest, LoadingFindsPartsAndSaysWhatIsMissing) {
  if (IsSkipped()) return;
  tool::Tool load = NewLoad(store->Skills(), {invoice});
  const Json opened = Call(load.Handle, {{"skill", " Invoice Totals "}});
  EXPECT_EQ(opened["instructions"], "# Invoice totals\nRun scripts/total.py on the invoice.\n");
  EXPECT_EQ(opened["more"][0],
            (Json{{"part", "assets/logo.png"}, {"kind", "asset"}, {"binary", true}, {"size_bytes", 5}}));
  EXPECT_EQ(opened["more"][1]["topics"], Json::array({"Guide", "Guide > Currencies"}));

  EXPECT_EQ(Call(load.Handle, {{"skill", "invoice-totals"}, {"part", "SKILL.md"}})["content"],
            "# Invoice totals\nRun scripts/total.py on the invoice.\n");
  EXPECT_EQ(Call(load.Handle, {{"skill", "invoice-totals"}, {"part", "skill.md"}})["content"], kInvoiceSkill);
  EXPECT_EQ(Call(load.Handle, {{"skill", "invoice-totals"}, {"part", "./references/guide.md"}})["part"],
            "references/Guide.md");

  struct Case {
    Json args;
    std::string kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"skill", ""}}, "bad_arguments", "name the skill to open in `skill`"},
      {{{"skill", "other"}},
       "bad_arguments",
       "you hold no skill by that name. Yours are: invoice-totals. Use search_skill to find one by what it is for."},
      {{{"skill", "invoice-totals"}, {"part", "assets/logo.png"}},
       "failed",
       "\"assets/logo.png\" is 5 bytes of data rather than text, so there is nothing to read. It is there for the "
       "skill's own scripts to use."},
      {{{"skill", "invoice-totals"}, {"part", "nope.md"}},
       "bad_arguments",
       "\"invoice-totals\" carries no part called \"nope.md\". It carries: SKILL.md, assets/logo.png, "
       "references/Guide.md, scripts/total.py"},
  };
  for (const Case& c : cases) {
    std::string kind;
    EXPECT_EQ(Call(load.Handle, c.args, &kind)["error"], c.error) << c.args.dump();
    EXPECT_EQ(kind, c.kind) << c.args.dump();
  }
  std::string kind;
  EXPECT_EQ(Call(NewLoad(store->Skills(), {}).Handle, {{"skill", "x"}}, &kind)["error"],
            "You hold no skills, so there is nothing to read.");
  EXPECT_EQ(Call(NewSearch(store->Skills(), {}).Handle, {{"query", "invoice"}}),
            (Json{{"matches", Json::array()}, {"note", "You hold no skills, so there is nothing to read."}}));

  // A switched-off skill is neither found nor opened.
  ASSERT_TRUE(store->Skills().Update(ctx, workspace_id, invoice, {user_id, "Ada"},
                                     {"", "Extract totals from a supplier invoice.", "disabled", 0}));
  EXPECT_EQ(Call(NewSearch(store->Skills(), {invoice}).Handle, {{"query", "supplier invoice"}})["matches"],
            Json::array());
  EXPECT_EQ(Call(load.Handle, {{"skill", "invoice-totals"}}, &kind)["error"],
            "\"invoice-totals\" is switched off, so it cannot be used.");
  EXPECT_EQ(kind, "blocked");
}

// The person's computer as the desktop program answers: it lacks a version
// until that version is installed, and counts the installs.
class Computer final : public machine::Machines {
 public:
  std::optional<std::map<std::string, int, std::less<>>> Runs(int64_t, std::string_view device) override {
    if (device != "mac-1") return std::nullopt;
    return std::map<std::string, int, std::less<>>{{"skill_run", 1}, {"skill_install", 1}};
  }
  std::optional<std::map<std::string, int, std::less<>>> Known(int64_t user, std::string_view device) override {
    return Runs(user, device);
  }
  base::Result<machine::CallResult> Call(const base::Context&, int64_t, std::string_view, std::string_view tool,
                                         size_t limit, std::string_view args, std::string_view shown) override {
    EXPECT_EQ(limit, 4u * 1024 * 1024);
    EXPECT_EQ(shown, "Run a skill's script");
    const Json a = Json::parse(args);
    std::unique_lock lock(mu);
    if (tool == "skill_install") {
      ++installs;
      installed_files = a["files"];
      // Hold the install until a second caller has met the missing version,
      // and a moment longer, so that it finds this install in flight.
      cv.wait(lock, [&] { return missing >= 2 || !pair; });
      if (pair) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        lock.lock();
      }
      holding = a["version"].get<int64_t>();
      return machine::CallResult{.OK = true, .Content = "{}"};
    }
    runs.push_back(a);
    if (deny) return machine::CallResult{.Kind = "denied", .Message = "the person said no"};
    if (holding != a["version"].get<int64_t>()) {
      ++missing;
      cv.notify_all();
      return machine::CallResult{.Kind = "skill_missing", .Message = "not here"};
    }
    return machine::CallResult{.OK = true, .Content = R"({"exit_code":0,"stdout":"total"})"};
  }

  std::mutex mu;
  std::condition_variable cv;
  int installs = 0;
  int missing = 0;
  int64_t holding = 0;
  bool pair = false;
  bool deny = false;
  Json installed_files;
  std::vector<Json> runs;
};

TEST_F(SkillToolsTest, AScriptRunsAfterItsVersionIsInstalledOnce) {
  if (IsSkipped()) return;
  Computer computer;
  computer.pair = true;
  tool::Tool exec = NewExec(store->Skills(), computer, {invoice}, NewInstalls());
  Json first, second;
  std::thread other([&] {
    first = Call(exec.Handle, {{"skill", "invoice-totals"}, {"script", "scripts/total.py"}, {"args", {"*.pdf"}}},
                 nullptr, "mac-1");
  });
  second = Call(exec.Handle, {{"skill", "invoice-totals"}, {"script", "scripts/total.py"}}, nullptr, "mac-1");
  other.join();
  EXPECT_EQ(first, (Json{{"exit_code", 0}, {"stdout", "total"}}));
  EXPECT_EQ(second, first);
  EXPECT_EQ(computer.installs, 1);
  ASSERT_EQ(computer.installed_files.size(), 4u);
  EXPECT_EQ(computer.installed_files[0]["path"], "SKILL.md");
  EXPECT_EQ(computer.installed_files[0]["text"], kInvoiceSkill);
  EXPECT_EQ(computer.installed_files[1]["path"], "assets/logo.png");
  EXPECT_EQ(computer.installed_files[1]["base64"], "iVBORwA=");
  EXPECT_FALSE(computer.installed_files[1].contains("text"));
  for (const auto& run : computer.runs) {
    EXPECT_EQ(run["script"], "scripts/total.py");
    EXPECT_TRUE(run["args"] == Json::array() || run["args"] == Json::array({"*.pdf"})) << run.dump();
    EXPECT_EQ(run["workspace"], workspace_id);
  }

  std::string kind;
  computer.deny = true;
  EXPECT_EQ(Call(exec.Handle, {{"skill", "invoice-totals"}, {"script", "scripts/total.py"}}, &kind, "mac-1")["error"],
            "the person said no");
  EXPECT_EQ(kind, "blocked");
  struct Case {
    Json args;
    std::string device;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"skill", "invoice-totals"}, {"script", "scripts/total.py"}},
       "",
       "a skill's scripts run in the chat application, on your own computer, and this conversation is not in one"},
      {{{"skill", "invoice-totals"}, {"script", "references/Guide.md"}},
       "mac-1",
       "\"references/Guide.md\" is not a script, it is reference. The scripts are: scripts/total.py"},
      {{{"skill", "invoice-totals"}, {"script", "scripts/other.py"}},
       "mac-1",
       "\"invoice-totals\" ships no script called \"scripts/other.py\". It ships: scripts/total.py"},
      {{{"skill", "invoice-totals"}}, "mac-1", "name the script to run in `script`"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(exec.Handle, c.args, nullptr, c.device)["error"], c.error);

  // Until the desktop link exists no computer answers.
  machine::NoMachines none;
  tool::Tool unlinked = NewExec(store->Skills(), none, {invoice}, NewInstalls());
  EXPECT_EQ(
      Call(unlinked.Handle, {{"skill", "invoice-totals"}, {"script", "scripts/total.py"}}, &kind, "mac-1")["error"],
      "the chat application is not connected on this computer");
  EXPECT_EQ(kind, "failed");
}

TEST_F(SkillToolsTest, TheToolKitOffersExecOnlyToALinkedComputer) {
  if (IsSkipped()) return;
  Computer computer;
  auto source = NewSource(Over(store->Skills(), &computer));
  auto names = [&](std::string device) {
    tool::Loadout l;
    tools::Fitting turn{.Ctx = ctx, .Loadout = l, .UserID = user_id, .DeviceID = device, .Skills = {invoice}};
    EXPECT_TRUE(source->Fit(tools::Phase::kSkills, turn));
    std::vector<std::string> out;
    for (const auto& s : l.Schemas) out.push_back(s.Name);
    return out;
  };
  EXPECT_EQ(names("mac-1"), (std::vector<std::string>{"search_skill", "load_skill", "skill_exec"}));
  EXPECT_EQ(names("phone"), (std::vector<std::string>{"search_skill", "load_skill"}));
  EXPECT_EQ(names(""), (std::vector<std::string>{"search_skill", "load_skill"}));
}

TEST_F(SkillToolsTest, InstructionsForARunbookStep) {
  if (IsSkipped()) return;
  auto text = Instructions(ctx, store->Skills(), workspace_id, invoice);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "Skill \"Invoice totals\" (invoice-totals): Extract totals from a supplier invoice.\n\n"
            "# Invoice totals\nRun scripts/total.py on the invoice.\n"
            "\nIt also holds: assets/logo.png, references/Guide.md (Guide; Guide > Currencies), scripts/total.py "
            "(scripts/total.py). Read one with load_skill, `skill` \"invoice-totals\" and `part` set to its path.\n");
  EXPECT_EQ(Instructions(ctx, store->Skills(), workspace_id, 987654).error().Message(), "the skill is gone");
}

}  // namespace
}  // namespace kuv::tools::skills
