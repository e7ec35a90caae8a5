// The tools with which the agent of an app-building conversation works on
// that one app: its files through the app's checked door, its runs and logs,
// its kinds of things, guide, icon and records' structure, and requests to
// the running app. The tools see the app only through a Workshop, which the
// application core implements for one app in one turn.
//
//   for (auto& t : apptools::Building(workshop)) loadout.Add(std::move(t));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apprunner/runner.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tool/tool.h"
#include "workshop/actions.h"
#include "workshop/guide.h"
#include "workshop/kinds.h"
#include "workshop/pending.h"
#include "workshop/project.h"

namespace kuv::tools::apptools {

using base::Json;

// What a tool gives back: an answer for the model, or a failure of the
// server itself.
using Answered = base::Result<tool::Result>;

// One version of the app, newest first in lists.
struct VersionNote {
  int64_t Number = 0;
  std::string Note;
  bool Published = false;  // the version people use
};

// A tool the app's code may use, with its input schema.
struct ToolNote {
  std::string Name;
  std::string Kind;
  std::string Description;
  Json Input = Json::object();
};
void to_json(Json& j, const ToolNote& t);  // {"name","kind","description","input"}

// What a running app answered to one request.
struct CallAnswer {
  int Status = 0;
  std::string Body;
};

// The one app an app-building conversation works on. Errors that carry a
// workshop::Refused reach the agent as refusals; others as failures.
class Workshop {
 public:
  virtual ~Workshop() = default;
  // Applies the named change to the app's records and runs the app with it.
  virtual apprunner::UpResult ApplyStructure(const base::Context& ctx, const std::string& change) = 0;
  // Whether the app was made with a look that leaves its frame to it.
  virtual bool Blank() const = 0;
  virtual base::Result<workshop::Blueprint> Blueprint() const = 0;
  // One request to the running app as the person building it; `body` may be
  // empty.
  virtual base::Result<CallAnswer> Call(const base::Context& ctx, const std::string& method, const std::string& path,
                                        const std::string& body) = 0;
  virtual base::Result<> DrawIcon(const base::Context& ctx, const std::string& glyph, const std::string& tone) = 0;
  virtual base::Result<std::vector<workshop::Topic>> Guide() const = 0;
  // The paths written, from the app's folder.
  virtual base::Result<std::vector<std::string>> KindGrid(const std::string& kind) = 0;
  // The last lines of the server's log and of the last build's.
  virtual std::pair<std::string, std::string> Logs(int lines) const = 0;
  // Opens a screen of the running app in the person's browser; the encoded
  // answer.
  virtual base::Result<std::string> Look(const base::Context& ctx, const std::string& screen,
                                         const tool::Call& call) = 0;
  // Whether the person's computer offers the browser.
  virtual bool Looks() const = 0;
  virtual base::Result<std::vector<std::string>> NewKind(const workshop::KindSpec& kind) = 0;
  virtual const workshop::Project& Project() const = 0;
  // Runs the app for development with its latest code.
  virtual apprunner::UpResult Run(const base::Context& ctx) = 0;
  // A fresh trial of the pending migrations; none when nothing is pending.
  virtual base::Result<std::optional<workshop::StructureChange>> Structure(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<ToolNote>> Tools(const base::Context& ctx) = 0;
  // The change last tried when it has that name, else a fresh trial.
  virtual base::Result<workshop::StructureChange> Tried(const base::Context& ctx, const std::string& change) = 0;
  virtual base::Result<std::vector<VersionNote>> Versions(const base::Context& ctx) = 0;
};

// The app-building tools in the order the agent is offered them. The kind
// tools come only with a blueprint, the guide only with one, and app_look
// only where the browser is offered.
std::vector<tool::Tool> Building(std::shared_ptr<Workshop> ws);

// ---- Using the person's apps ---------------------------------------------------

// One action of an app as a tool; its group as the app gave it.
struct HeldAction {
  tool::Schema Schema;
  std::string Group;
};

// An app the person may use, as the apps tool finds its actions.
struct Usable {
  std::string Handle;
  std::string Name;
  std::string About;  // one line of what it is for
  std::vector<HeldAction> Actions;
};

// The apps tool over the person's apps, in their order: the apps, one
// app's groups, one group's actions, one action described. Its "call" is
// carried out by the turn as a call of the tool it names.
tool::Tool Use(std::vector<Usable> apps);

// The app's actions as tools named "app_" + handle + "__" + action, in
// their order; an action whose tool name would be too long is left out.
std::vector<HeldAction> ActionTools(std::string_view handle, std::string_view app_name,
                                    const std::vector<workshop::ActionInfo>& actions);
// The action's own name in a tool name of the app; the whole name when it
// does not carry the app's prefix.
std::string ActionName(std::string_view handle, std::string_view tool_name);
// What the agent reads of an app's answer to an action.
Answered ActionResult(int status, std::string_view body);

// ---- The records of the person's apps ------------------------------------------

// An app whose records the turn may reach, and how one call reaches them.
struct Reachable {
  std::string Handle;
  std::string Name;
  std::string Engine;  // "MariaDB", "PostgreSQL" or "SQLite"
  bool ReadOnly = false;
  bool Calls = false;  // its stored procedures and functions may be called
  tool::Handler Query;
};

// The app_data tool over the reachable apps; a call that names no app goes
// to `building`, the app the conversation builds (empty when none).
tool::Tool Data(std::vector<Reachable> apps, std::string building);

// The text up to its first full stop or line break, that one included;
// the whole text, trimmed, when there is none or it comes first.
std::string FirstLine(std::string_view text);

// ---- Shared by the app tools --------------------------------------------------

// The arguments any app-building tool reads. A member of another type than
// its own makes the whole text undecodable; a null member is not given.
struct Args {
  std::string Folder, Path, Content, ExpectHash, Find, Replace, Topic, Name, Change, Glyph, Tone, Screen, Method;
  bool All = false;
  std::optional<int64_t> Lines;
  std::optional<Json> Body;  // as sent, any JSON
};
// False when the arguments are not a JSON object of those members; empty
// arguments decode to nothing given.
bool Decode(Args& out, const tool::Call& call);

// " Rules and examples: tool_guide with tool_name <name>."
std::string GuidePointer(std::string_view tool_name);
// " How to do it: tool_guide with topic_id <topic>."
std::string TopicPointer(std::string_view topic);

// A bad-arguments answer: the sentence trimmed, then the topic pointer.
Answered Refused(std::string_view topic, std::string_view sentence);
Answered Failure(std::string_view text);
Answered Answer(const Json& answer);

// Chooses the topic a refusal of the project points to, by its kind.
using TopicChooser = std::function<std::string(std::string_view kind)>;
TopicChooser At(std::string topic);
std::string WriteTopic(std::string_view kind);
std::string EditTopic(std::string_view kind);

// The answer, a refusal of the project at the chosen topic, or a failure to
// reach the app's files.
Answered AnswerAt(const base::Result<Json>& answer, const TopicChooser& topic);

// Whether app_call may send to the path: one of the app's own routes under
// /api, in clean form, and none of the server's own under /api/kuv/.
bool OwnRoute(std::string_view path);

// The answer of a run: the waiting change, what the smoke test found, a
// build step's output, what the server printed as it stopped, or success
// with the note.
Answered Ran(const Workshop& ws, const apprunner::UpResult& up, std::string_view note);
// The answer of a run that did not apply a waiting structure change.
Answered Waiting(const workshop::StructureChange& change);

}  // namespace kuv::tools::apptools
