// The plan of a new app: the person's description expanded by their chat
// model into the plan the app is built from, streamed with the status lines
// the model writes between narration tags; and a running app's question for
// the person's model.
#include <regex>

#include "app/appdoor.h"
#include "app/appmaking.h"
#include "app/appplans.h"
#include "app/apps.h"
#include "app/apptoolbox.h"
#include "app/turninputs.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "apprunner/smoke.h"
#include "base/text.h"
#include "dbserver/dbserver.h"
#include "model/config_records.h"
#include "provider/gateway.h"
#include "store/content.h"
#include "store/store.h"
#include "workshop/build.h"
#include "workshop/recipe.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Fail;
using base::Result;

// The tags named here have to stay the same as kOpen and kClose, which PlanSplitter looks for;
// with another spelling the status lines would end up in the plan.
const std::string_view kPlannerPrompt =
    "You are the planner of an app builder. A person has described an app they want built. Expand what they wrote into "
    "the complete plan the app will be built from: every kind of record it keeps and what each holds, what can be done "
    "with them, and its screens. The person is not technical.\n"
    "\n"
    "Before each part of the plan, write one status line on a line of its own, naming the part you are about to write, "
    "exactly like this:\n"
    "<narration>The part you are about to write, in a few plain words.</narration>\n"
    "A status line is under ten words and names a part of this app's plan (\"Listing what a client record holds\", "
    "\"Describing the screens\"). The person sees each status line as it comes, then the finished plan.\n"
    "\n"
    "The plan is everything you write outside the status lines, in plain, precise English (or in the language the "
    "description is written in), under these headings, in this order:\n"
    "\n"
    "## What it is for\n"
    "One or two sentences.\n"
    "\n"
    "## What it keeps track of\n"
    "Each kind of record as a short heading, then a list of what each record holds, with an example value in brackets. "
    "Say how records relate (\"each job belongs to one client\").\n"
    "\n"
    "Plan only what this builder makes, so the plan can be built as written. Everything a record holds is one of "
    "these, and nothing else: a short text (a name, a title, a code, a phone number), a longer text (notes, a "
    "description), an email address, a whole number (a quantity, a count), an amount of money in a named currency, a "
    "day (a due date), yes or no (paid, active), one of a fixed list of words (a status, a type: name the words), or a "
    "link to another record of this app (the client a job belongs to). An app keeps all its records together in one "
    "place of its own, and keeps no files or pictures. When the description asks for something it does not make, plan "
    "the nearest thing it does make and say so under \"Choices made for you\": documents become records of what they "
    "say (a title, a date, an amount); a separate place for each client becomes every record belonging to one client, "
    "with each screen showing one client's at a time.\n"
    "\n"
    "## What you can do\n"
    "A list of the things a person does with it: adding, finding, changing, removing, and anything special the "
    "description asks for (totals, reminders, statuses).\n"
    "\n"
    "## The screens\n"
    "Each screen in the order of the menu, with one line on what it shows.\n"
    "\n"
    "## Choices made for you\n"
    "Only when something essential was unclear: the simplest sensible choice you made, one line each.\n"
    "\n"
    "Rules:\n"
    "- Only what the description asks for, plus what it plainly needs to work. No extras, no \"later\" ideas.\n"
    "- Never mention technology: no database, table, field, API, server, code, login, framework or file. Say "
    "\"record\", \"list\", \"screen\", \"details\".\n"
    "- Short sentences. No filler, no praise, no emoji, no marketing words.\n"
    "- Write only status lines and the plan, nothing before or after them.";

namespace {

constexpr std::string_view kOpen = "<narration>";
constexpr std::string_view kClose = "</narration>";
constexpr int64_t kPlanTokens = 16000;
constexpr int64_t kAnswerTokens = 2000;
// Bounds only Ask, where a running app is waiting; DraftPlan streams under the caller's context
// alone.
constexpr auto kAnswerTime = std::chrono::seconds(60);
constexpr std::string_view kAskPrompt =
    "An app the person uses is asking you something on their behalf, while they are using it. Answer the question "
    "directly and only that: plain text, no greeting, no questions back, nothing about yourself or the app. If it "
    "cannot be answered from what the question says, say so in one sentence.";

// The longest end of `text`, shorter than the opening tag, that begins it.
std::size_t CutTag(std::string_view text) {
  // Tries the longest end first, so the first match is the answer. The opening tag has 11
  // characters, so at most 10 are tried: "clients <nar" gives 4, "clients" gives 0.
  for (std::size_t n = std::min(text.size(), kOpen.size() - 1); n > 0; --n) {
    if (kOpen.starts_with(text.substr(text.size() - n))) return n;
  }
  return 0;
}

}  // namespace

// Pieces may break anywhere, even inside a tag, so pending_ keeps what cannot be placed yet.
// Pushing "List <narr" puts "List " in the plan and keeps "<narr"; then
// "ation>Screens</narration>" completes the tag, sends "Screens" to status_ and leaves pending_
// empty.
void PlanSplitter::Push(std::string_view piece) {
  pending_ += piece;
  for (;;) {
    const auto open = pending_.find(kOpen);
    if (open == std::string::npos) break;
    plan_.append(pending_, 0, open);
    // From here pending_ begins with the opening tag. If the closing one has not come it is left
    // so, which is how Finish recognises a status line that never ended.
    pending_.erase(0, open);
    // The search starts behind the opening tag, and the loop goes round again because one piece
    // can hold several status lines.
    const auto close = pending_.find(kClose, kOpen.size());
    if (close == std::string::npos) return;  // the status line is still coming
    const std::string_view line =
        base::TrimSpace(std::string_view(pending_).substr(kOpen.size(), close - kOpen.size()));
    if (!line.empty()) status_(line);
    pending_.erase(0, close + kClose.size());
  }
  // Holds back only an end that could still become a tag, at most 10 characters; the rest is
  // settled as plan text.
  const std::size_t keep = CutTag(pending_);
  plan_.append(pending_, 0, pending_.size() - keep);
  pending_.erase(0, pending_.size() - keep);
}

std::string PlanSplitter::Finish() {
  // A status line that never closed is dropped; a tag cut short is text.
  if (!(pending_.size() > kOpen.size() - 1 && pending_.starts_with(kOpen))) plan_ += pending_;
  pending_.clear();
  // Status lines taken out leave their line breaks behind. Two or more blank lines in a row are
  // folded, so three line breaks become two, while a single blank line does not match and stays.
  static const std::regex kBlankRuns(R"(\n[ \t]*\n(?:[ \t]*\n)+)");
  return std::string(base::TrimSpace(std::regex_replace(plan_, kBlankRuns, "\n\n")));
}

AppPlans::AppPlans(AppsRuntime& rt, const AppsDeps& deps)
    : rt_(rt), gateway_(deps.Gateway), resolve_profile_(deps.ResolveProfile) {}

// Resolves the person's chat profile to a model, sends the planner's instructions with the idea,
// and feeds the stream through a PlanSplitter until it ends. `status` must be callable, as it is
// called without a test; `thinking` may be empty. On an error or a cancelled context the part
// already written is dropped, though its status lines have been reported.
Result<std::string> AppPlans::DraftPlan(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                        const std::function<void(std::string_view)>& status,
                                        const std::function<void()>& thinking, const NewApp& idea) {
  auto profile = resolve_profile_(ctx, {.WorkspaceID = workspace_id, .UserID = user_id, .Channel = "chat"});
  if (!profile) return Fail(profile.error());
  auto resolved = gateway_->Resolve(ctx, workspace_id, profile->ModelID);
  if (!resolved) return Fail(resolved.error());

  std::string text = fmt::format("App name: {}\n\nWhat the person wrote:\n{}", idea.Name, idea.Description);
  if (!idea.Tools.empty()) {
    // The heading is added only with lines beneath it, so the model is not told of tools when
    // ToolLines has nothing to say.
    if (std::string lines = rt_.Toolbox().ToolLines(ctx, workspace_id, user_id, idea.Tools); !lines.empty()) {
      text += "\n\nThe app reaches nothing outside it but through these of KUV's tools, which it may use:\n";
      text += lines;
    }
  }
  provider::GenerateRequest req;
  req.Messages = {{.Role = std::string(provider::kRoleSystem), .Content = std::string(kPlannerPrompt)},
                  {.Role = std::string(provider::kRoleUser), .Content = std::move(text)}};
  req.MaxTokens = kPlanTokens;
  auto stream = resolved->Provider->Stream(ctx, resolved->Prepare(req));
  if (!stream) return Fail(stream.error());

  PlanSplitter splitter(status);
  bool reasoning = false;
  while (auto ev = stream->Recv(ctx)) {
    if (ev->Kind == provider::kContentDelta) {
      splitter.Push(ev->ContentDelta);
      // Plan text ends a run of reasoning, so the next reasoning delta calls `thinking` again:
      // reasoning, reasoning, text, reasoning gives two calls.
      reasoning = false;
    } else if (ev->Kind == provider::kReasoningDelta) {
      if (!reasoning && thinking) thinking();
      reasoning = true;
    } else if (ev->Kind == provider::kError) {
      return Fail(ev->Err ? *ev->Err : base::Error::Sentinel("the model's stream failed"));
    }
  }
  // The loop only sees that Recv gave nothing more. Asking the context keeps a plan cut short by
  // cancellation from being returned as whole.
  if (auto err = ctx.Err()) return Fail(*err);
  std::string plan = splitter.Finish();
  // A reply made only of status lines or blanks ends up here, since neither leaves any plan text.
  if (plan.empty()) return Fail("the model wrote no plan");
  return plan;
}

// `token` settles who is asking: Caller turns it into the app and the person, and both the
// workspace and the model profile come from those. The question goes as the user message, apart
// from the instructions.
Result<std::string> AppToolbox::Ask(const Context& ctx, const std::string& handle, std::string_view token,
                                    const std::string& question) {
  auto caller = rt_.Door().Caller(ctx, handle, token);
  if (!caller) return Fail(caller.error());
  const auto& [app, person] = *caller;
  auto settings = artifacts_.Settings(ctx, app.WorkspaceID);
  if (!settings) return Fail(settings.error());
  // Checked before a model is resolved, so a workspace that does not allow asking causes no model
  // call.
  if (!settings->AllowAsk) return Fail(ErrAppMayNotAct);
  auto profile = resolve_profile_(ctx, {.WorkspaceID = app.WorkspaceID, .UserID = person.ID, .Channel = "chat"});
  if (!profile) return Fail(profile.error());
  auto resolved = gateway_->Resolve(ctx, app.WorkspaceID, profile->ModelID);
  if (!resolved) return Fail(resolved.error());
  provider::GenerateRequest req;
  req.Messages = {{.Role = std::string(provider::kRoleSystem), .Content = std::string(kAskPrompt)},
                  {.Role = std::string(provider::kRoleUser), .Content = question}};
  req.MaxTokens = kAnswerTokens;
  // The answer gets at most 60 seconds. cancel() runs straight after the call whether it worked or
  // not, since nothing later uses answer_ctx.
  auto [answer_ctx, cancel] = base::WithTimeout(ctx, kAnswerTime);
  auto answer = resolved->Provider->Generate(answer_ctx, resolved->Prepare(req));
  cancel();
  if (!answer) return Fail(answer.error());
  return std::string(base::TrimSpace(answer->Message.Content));
}

}  // namespace kuv::app
