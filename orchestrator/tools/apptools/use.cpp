// The apps tool: the agent finds what the person's apps can do a step at a
// time, and calls an action through the turn's own dispatch.
#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "tool/result.h"
#include "tools/apptools/apptools.h"
#include "tools/apptools/internal.h"

namespace kuv::tools::apptools {
namespace {

using internal::TextMember;

// The topic that each refusal in this file points to.
constexpr std::string_view kTopic = "apps/overview";

// Gives blank groups one name, so actions with no group and actions in a group called "Other" are
// listed together. Counting, listing and filtering all go through it, which keeps the names the
// agent is shown equal to the names it can ask for.
std::string ShownGroup(std::string_view group) {
  std::string shown(base::TrimSpace(group));
  return shown.empty() ? "Other" : shown;
}

// The first app whose name or handle matches wins, so two apps of one name leave the later one
// reachable by its handle. Case is ignored for ASCII letters alone; an accented letter has to
// match exactly. The pointer is into apps and is good as long as that list is.
const Usable* FindApp(const std::vector<Usable>& apps, std::string_view asked) {
  const std::string_view wanted = base::TrimSpace(asked);
  for (const auto& app : apps) {
    if (base::EqualFoldAscii(app.Name, wanted) || base::EqualFoldAscii(app.Handle, wanted)) return &app;
  }
  return nullptr;
}

// Lists the names that do exist, so the agent can correct itself without another call.
Answered NoSuchApp(const std::vector<Usable>& apps, std::string_view asked) {
  std::vector<std::string> names;
  for (const auto& app : apps) names.push_back(app.Name);
  return Refused(
      kTopic, fmt::format("there is no app called {}; the apps are: {}", base::Quote(asked), fmt::join(names, ", ")));
}

// The first step gives the number of actions and not the actions, which keeps the answer short
// however much the apps can do.
Answered ListApps(const std::vector<Usable>& apps) {
  Json list = Json::array();
  for (const auto& app : apps) {
    list.push_back({{"app", app.Name}, {"handle", app.Handle}, {"for", app.About}, {"actions", app.Actions.size()}});
  }
  return Answer(Json{{"apps", std::move(list)},
                     {"next", "call this again with operation \"groups\" and an app to see its parts"}});
}

// The shown groups of the app's actions in order of first appearance.
std::vector<std::string> GroupsOf(const Usable& app) {
  std::vector<std::string> groups;
  for (const auto& action : app.Actions) {
    std::string group = ShownGroup(action.Group);
    // Looked up in the list so far instead of a set, which would lose the order. The string is
    // moved after the search has used it.
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(std::move(group));
  }
  return groups;
}

// The second step: finds the app, then gives each group once with its size, in the order GroupsOf
// found them.
Answered ListGroups(const std::vector<Usable>& apps, std::string_view asked) {
  const Usable* app = FindApp(apps, asked);
  if (app == nullptr) return NoSuchApp(apps, asked);
  Json groups = Json::array();
  for (const auto& group : GroupsOf(*app)) {
    size_t count = 0;
    // Counted by the shown name, so the counts add up to the app's number of actions. Actions in
    // the groups Sales, blank and Sales give Sales 2 and Other 1.
    for (const auto& action : app->Actions) count += ShownGroup(action.Group) == group ? 1 : 0;
    groups.push_back({{"group", group}, {"actions", count}});
  }
  return Answer(
      Json{{"app", app->Name},
           {"groups", std::move(groups)},
           {"next", "call this again with operation \"actions\", this app and a group to see what it can do"}});
}

// The third step. It gives the exact tool names that describe needs, with the start of each
// description in place of the whole.
Answered ListActions(const std::vector<Usable>& apps, std::string_view asked, const std::string& group) {
  const Usable* app = FindApp(apps, asked);
  if (app == nullptr) return NoSuchApp(apps, asked);
  Json actions = Json::array();
  for (const auto& action : app->Actions) {
    // Compared by the shown name, so asking for "other" finds the actions that have no group. An
    // empty group matches nothing, because ShownGroup does not return an empty string, and so ends
    // in the refusal below.
    if (!base::EqualFoldAscii(ShownGroup(action.Group), base::TrimSpace(group))) continue;
    actions.push_back({{"tool", action.Schema.Name}, {"does", FirstLine(action.Schema.Description)}});
  }
  // An empty list is refused with the app's parts, so a misspelt group is not read as a part with
  // nothing in it.
  if (actions.empty()) {
    return Refused(kTopic, fmt::format("{} has no part called {}; its parts are: {}", app->Name, base::Quote(group),
                                       fmt::join(GroupsOf(*app), ", ")));
  }
  return Answer(Json{{"app", app->Name},
                     {"group", group},
                     {"actions", std::move(actions)},
                     {"next", "call this again with operation \"describe\" and a tool for its exact arguments"}});
}

// Needs no app, since it looks through the actions of all of them and stops at the first tool of
// that name.
Answered DescribeAction(const std::vector<Usable>& apps, std::string_view asked) {
  const std::string_view name = base::TrimSpace(asked);
  for (const auto& app : apps) {
    for (const auto& action : app.Actions) {
      // Compared exactly, case included, unlike apps and groups: the name is meant to be copied
      // from what actions listed.
      if (action.Schema.Name != name) continue;
      // The schema is held as text, so it is parsed to nest as an object in the answer. Text that
      // does not parse is shown as an empty object and the rest of the description is still given.
      Json input = base::ParseJsonValue(action.Schema.InputSchema);
      return Answer(Json{{"tool", action.Schema.Name},
                         {"app", app.Name},
                         {"group", ShownGroup(action.Group)},
                         {"does", action.Schema.Description},
                         {"arguments", input.is_discarded() ? Json::object() : input},
                         {"next", "call this again with operation \"call\", this tool, and those arguments"}});
    }
  }
  return Refused(kTopic, fmt::format("no action is called {}: list an app's actions with operation \"actions\"",
                                     base::Quote(name)));
}

}  // namespace

// Cuts after the first full stop or line break, whichever comes first, and keeps that character:
// "Adds a client. Name is required." gives "Adds a client." Text with neither, or one that starts
// with a full stop, is returned whole.
std::string FirstLine(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  const size_t end = trimmed.find_first_of(".\n");
  if (end == std::string_view::npos || end == 0) return std::string(trimmed);
  return std::string(trimmed.substr(0, end + 1));
}

// Builds the tool around a list of apps fixed at this moment; an app added later needs a new tool.
// The handler does the four steps that look things up, and a call is left to the dispatch.
tool::Tool Use(std::vector<Usable> apps) {
  tool::Tool t;
  t.Schema.Name = "apps";
  t.Schema.FriendlyName = "Your apps";
  t.Schema.Description = fmt::format(
      "Does things in the person's apps the way the app itself does them, as the person. What an app can do is not "
      "among your abilities: it is found here a step at a time (apps, groups, actions, describe, call). Use it "
      "whenever the person asks for something one of their apps does.{}",
      GuidePointer("apps"));
  t.Schema.Kind = std::string(tool::kInternal);
  // Read-only is true of the handler below, which lists and describes but runs no action.
  t.Schema.Risk = std::string(tool::kReadOnly);
  t.Schema.FriendlyNarration = "Looking at what the app can do";
  t.Schema.Dispatches = true;
  t.Schema.InputSchema = tool::ObjectSchema(
      {{"operation", "string",
        "apps: the person's apps. groups: the parts of one app, each with how many actions. actions: what one part of "
        "an app can do, one line each. describe: one action in full, with its exact arguments. call: do it.",
        Json{{"enum", {"apps", "groups", "actions", "describe", "call"}}}},
       {"app", "string", "For groups and actions: the app, by name or handle."},
       {"group", "string", "For actions: the part of the app, as groups listed it."},
       {"tool", "string", "For describe and call: the action's exact tool name, as actions listed it."},
       {"arguments", "object", "For call: the action's arguments, exactly as describe gave them."}},
      std::vector<std::string>{"operation"});
  t.Schema.Topics = {
      {"apps/overview",
       "Doing things in the person's apps",
       "An app's actions are reached a step at a time, each a call with operation: apps (the person's apps), groups "
       "(one app's parts, with how many actions each), actions (one group's, a line each), describe (one action, with "
       "its exact arguments), call (do it: tool and arguments as describe gave them). Describe an action before its "
       "first call. A name that is not there is answered with the ones that are. An action is done as the person, "
       "under the app's own rules.",
       {{"apps/finding", "companion", "you are looking for records"}}},
      {"apps/finding",
       "Finding records through an app",
       "A kind's find action answers a page of records and how many there are in all, never every record. Narrow it "
       "with its arguments (describe shows them): q for words, filters for its choices, yes or no fields and links (a "
       "link by the records' ids), from and to for days, sort for the order, page for the next page. Ask for what the "
       "question needs rather than reading everything and counting.",
       {{"apps/overview", "prerequisite", "you have not found the action yet"}}}};
  // The list is moved into the closure, so the pointers FindApp returns stay good for the length
  // of a call.
  t.Handle = [apps = std::move(apps)](const base::Context&, const tool::Call& call) -> Answered {
    Json args = base::ParseJsonValue(call.Args);
    // Unreadable arguments become an empty object, not a refusal. The operation is then empty, so
    // the agent gets the list of apps, which is where it would start anyway.
    if (!args.is_object()) args = Json::object();
    // Trimmed and lower-cased, so " Groups " is taken as groups.
    const std::string operation = base::AsciiLower(base::TrimSpace(TextMember(args, "operation")));
    if (operation.empty() || operation == "apps") return ListApps(apps);
    if (operation == "groups") return ListGroups(apps, TextMember(args, "app"));
    if (operation == "actions") return ListActions(apps, TextMember(args, "app"), TextMember(args, "group"));
    if (operation == "describe") return DescribeAction(apps, TextMember(args, "tool"));
    // Doing an action belongs to the turn's dispatch. A call that gets as far as this handler has
    // no means to run it, so it is told so and not answered as if done.
    if (operation == "call") return Failure("this ability cannot run an action by itself");
    return Refused(kTopic, R"(operation must be "apps", "groups", "actions", "describe" or "call")");
  };
  return t;
}

}  // namespace kuv::tools::apptools
