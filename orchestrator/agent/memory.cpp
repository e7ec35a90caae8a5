/*
 * Decides when an agent's memory notes are due for an update, builds the text for that update and
 * runs the updates in the background. During a turn, Raise gathers scopes and hints in a
 * MemoryFlag, from which MemoryDue makes a request or none. MemoryInstructions, MemoryTask and
 * RecentConversation supply the prompt, and NoteToKeep judges the model's reply. MemoryQueue
 * passes requests to its distill callback one at a time, in the order they came; its mutex guards
 * the waiting requests, the context and the busy mark.
 */
#include "agent/memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::agent {
namespace {

// A value that is not an object, a missing key and a member that is not a string all give the
// empty text, so callers need no checks of their own.
std::string StringMember(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// The flag goes up even when the word is unknown and the note is blank; MemoryDue then covers both
// scopes.
void MemoryFlag::Raise(std::string_view word, std::string_view note) {
  raised = true;
  std::string scope;
  if (word == "person") scope = "user";
  if (word == "workspace") scope = "workspace";
  if (!scope.empty() && std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.push_back(scope);
  std::string_view trimmed = base::TrimSpace(note);
  if (trimmed.empty()) return;
  // Notes pile up one per line, so "a" and then "b" give "a\nb". Scopes are kept once, but a
  // repeated note is added again.
  if (!hint.empty()) hint += '\n';
  hint += trimmed;
}

void NoteMemoryFlag(MemoryFlag& flag, std::string_view args) {
  // Arguments that do not parse become null, which raises the flag with no scope and no note.
  const nlohmann::json j = base::ParseSortedJson(args).value_or(nullptr);
  flag.Raise(StringMember(j, "scope"), StringMember(j, "note"));
}

void FlagToolMistake(MemoryFlag* flag, const tool::Result& result, const tool::Schema& schema) {
  if (flag == nullptr) return;
  std::string hint = fmt::format("While using the {} ability you called it incorrectly and it failed. ",
                                 base::Quote(schema.FriendlyName.empty() ? schema.Name : schema.FriendlyName));
  const nlohmann::json envelope = base::ParseSortedJson(result.Content).value_or(nullptr);
  std::string reason(base::TrimSpace(StringMember(envelope, "error")));
  if (!reason.empty()) hint += fmt::format("The error was: {}. ", reason);
  std::string_view description = base::TrimSpace(schema.Description);
  if (!description.empty()) hint += fmt::format("What it does and how to call it: {} ", description);
  if (!schema.Guide.empty()) {
    hint += fmt::format("Its full usage guide, with the correct parameters and examples, is: {} ", schema.Guide);
  }
  hint += "Record a short working note on the correct way to use this ability so this mistake is not repeated.";
  // Filed under the workspace alone, since a wrong call teaches something about the work and not
  // about the person.
  flag->Raise("workspace", hint);
}

}  // namespace kuv::agent

namespace kuv::agent {
namespace {

constexpr std::string_view kUserOpening =
    "You maintain a concise profile of a person, so an assistant can help them better next time. Capture who they "
    "are, what they work on, and how they like their answers, written in the third person (\"Prefers...\", \"Works "
    "on...\"). ";
constexpr std::string_view kWorkspaceOpening =
    "You maintain an assistant's own working notes for a workspace: what it has learned about doing the work well "
    "here. Capture the order to do things in, steps that are easy to get wrong, and mistakes not to repeat, so the "
    "assistant improves over time. This is not about any one person; it is about the work. ";
// The word budget here is only a request to the model; the firm cut is made in NoteToKeep.
constexpr std::string_view kMemoryRules =
    "Output ONLY the updated note, with no preamble, no explanation, and no code fences. Merge what is worth keeping "
    "from the existing note with anything genuinely new from the conversation. If the conversation was trivial (a "
    "greeting, a one-off lookup) and adds nothing lasting, reply with the existing note unchanged. Keep the whole "
    "note compact: a handful of short bullet points, well under 120 words. It is read on EVERY future turn, so space "
    "is precious, actively maintain it rather than letting it grow. When adding something would push it past that "
    "budget, keep only the most useful and durable items and drop the least, and always prune anything stale, "
    "redundant, superseded, or one-off. Never include secrets, passwords, tokens, or raw identifiers. Be concrete. "
    "Ground the note in what exists: the assistant's real tools are listed in the task under \"Tools that exist\". "
    "Reference a tool only by a name that appears there. Never invent, and always prune, any mention of a tool, MCP, "
    "command, or capability that is not listed, it no longer exists. If that list is empty, do not name specific "
    "tools at all. NEVER write about what the assistant CANNOT do, what tools or capabilities it LACKS, or any "
    "instruction to avoid or stop attempting something. You are shown only this agent's own tools, not the agents it "
    "can hand work to, so you cannot know the full set of what is possible, and what the assistant can do is decided "
    "fresh every turn from its real tools, not from this note. A person declining an action once is their choice in "
    "that moment, never a missing capability, so never turn a refusal into 'do not attempt X' or 'we have no X'. A "
    "mistake worth remembering is a wrong WAY of doing something (wrong arguments, wrong order), never a claim that a "
    "capability is absent.";

// A text cut to its first n characters, trimmed, when it is longer.
std::string CapRunes(std::string_view text, size_t n) {
  if (base::RuneCount(text) <= n) return std::string(text);
  return std::string(base::TrimSpace(base::TruncateRunes(text, n)));
}

// Lists the tools as "- name (friendly name)", one to a line, leaving out the runtime's own. With
// nothing to list the text is empty, and MemoryTask writes "(none)".
std::string FormatLoadoutTools(const tool::Loadout& tools) {
  std::string out;
  for (const auto& s : tools.Schemas) {
    if (s.Kind == tool::kInternal) continue;
    out += "- " + s.Name;
    if (!s.FriendlyName.empty()) out += " (" + s.FriendlyName + ")";
    out += '\n';
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace

std::optional<DistillRequest> MemoryDue(int64_t said, const MemoryFlag& flag, int64_t workspace_id, int64_t user_id,
                                        int64_t session_id, int64_t model_id, const tool::Loadout& tools) {
  // Without a model there is nothing to run the update with, so even a raised flag is passed over.
  if (model_id == 0) return std::nullopt;
  // Due at the first message and at each multiple of five: 1, 5, 10, 15. At 3, only a raised flag
  // makes an update due.
  const bool periodic = said == 1 || (said > 0 && said % 5 == 0);
  if (!periodic && !flag.raised) return std::nullopt;
  DistillRequest req{.WorkspaceID = workspace_id, .UserID = user_id, .SessionID = session_id, .ModelID = model_id};
  // A periodic update covers both scopes even if the flag names one: at 5 with only "workspace"
  // flagged, both are updated, and the hint goes along.
  if (periodic || flag.scopes.empty()) {
    req.Scopes = {"user", "workspace"};
  } else {
    req.Scopes = flag.scopes;
  }
  if (flag.raised) req.Hint = flag.hint;
  req.Tools = FormatLoadoutTools(tools);
  return req;
}

std::string RecentConversation(const std::vector<model::AgentStep>& steps, size_t lines) {
  std::deque<std::string> kept;
  for (const auto& s : steps) {
    if (s.Partial || (s.Kind != "user" && s.Kind != "assistant")) continue;
    std::string_view text = base::TrimSpace(s.Text);
    if (text.empty()) continue;
    kept.push_back((s.Kind == "user" ? "User: " : "Assistant: ") + CapRunes(text, kMemoryLineRunes));
    // Dropping the oldest as soon as there is one too many leaves the last lines in their original
    // order. Skipped steps do not count, and a limit of zero gives an empty text.
    if (kept.size() > lines) kept.pop_front();
  }
  std::string out;
  for (const auto& line : kept) {
    if (!out.empty()) out += "\n\n";
    out += line;
  }
  return out;
}

// An unknown scope gets the common rules without an opening.
std::string MemoryInstructions(std::string_view scope) {
  std::string out;
  if (scope == "user") out = kUserOpening;
  if (scope == "workspace") out = kWorkspaceOpening;
  out += kMemoryRules;
  return out;
}

std::string MemoryTask(std::string_view note, std::string_view tools, std::string_view hint, std::string_view recent) {
  std::string out;
  std::string_view existing = base::TrimSpace(note);
  if (!existing.empty()) out += fmt::format("## Existing note\n{}\n\n", existing);
  std::string_view listed = base::TrimSpace(tools);
  // This section is written even when empty, because the rules in kMemoryRules refer to it by its
  // title and say what an empty list means.
  out += fmt::format("## Tools that exist\n{}\n\n", listed.empty() ? "(none)" : listed);
  std::string_view asked = base::TrimSpace(hint);
  if (!asked.empty()) out += fmt::format("## What the assistant asked to remember\n{}\n\n", asked);
  out += fmt::format(
      "## Recent conversation\n{}\n\n---\nProduce the updated note now, or the existing note unchanged if nothing "
      "lasting was learned.",
      recent);
  return out;
}

// No value means the stored note should stay: the reply was blank or repeats it apart from outer
// white space. The comparison uses the whole reply, before the cut to kMemoryNoteRunes.
std::optional<std::string> NoteToKeep(std::string_view current, std::string_view answer) {
  std::string_view trimmed = base::TrimSpace(answer);
  if (trimmed.empty() || trimmed == base::TrimSpace(current)) return std::nullopt;
  return CapRunes(trimmed, kMemoryNoteRunes);
}

// ---- The queue --------------------------------------------------------------------

MemoryQueue::MemoryQueue(Distill distill, logging::Logger log, size_t room)
    : distill_(std::move(distill)), log_(std::move(log)), room_(room) {}

// The posted task uses this object, so destruction has to wait until it has finished.
MemoryQueue::~MemoryQueue() { Wait(); }

bool MemoryQueue::Enqueue(DistillRequest req) {
  std::lock_guard lock(mu_);
  // Room counts waiting requests only, not the one being distilled. A full queue refuses the new
  // request and keeps the older ones.
  if (reqs_.size() >= room_) {
    log_.Warn().Int("session_id", req.SessionID).Msg("memory queue full; dropping a memory update");
    return false;
  }
  reqs_.push_back(std::move(req));
  StartLocked();
  return true;
}

// Requests queued before this call have been waiting for a context, and start now.
void MemoryQueue::Run(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  ctx_ = ctx;
  StartLocked();
}

// Call with mu_ held. busy_ keeps it to one drain at a time, which is what keeps the requests in
// order.
void MemoryQueue::StartLocked() {
  if (busy_ || !ctx_ || ctx_->Done() || reqs_.empty()) return;
  busy_ = true;
  // Counted before the task is posted, so that a Wait right afterwards cannot miss it.
  tasks_->Add();
  base::Executor::Process().Post([this] {
    Drain();
    tasks_->Done();
  });
}

void MemoryQueue::Drain() {
  for (;;) {
    DistillRequest req;
    {
      std::lock_guard lock(mu_);
      // busy_ is cleared under the same lock that found the queue empty. Otherwise a request added
      // in between would see a drain still running and be left without one. When the context is
      // done, waiting requests stay in the queue.
      if (reqs_.empty() || ctx_->Done()) {
        busy_ = false;
        return;
      }
      req = std::move(reqs_.front());
      reqs_.pop_front();
    }
    // Runs without the lock, so that Enqueue and Waiting are not held up by a long update.
    distill_(req);
  }
}

// Must not be called with mu_ held, since the drain needs that lock to finish. It does not cancel
// anything: while the context lives, the queue is worked off first.
void MemoryQueue::Wait() { tasks_->Wait(); }

size_t MemoryQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return reqs_.size();
}

}  // namespace kuv::agent
