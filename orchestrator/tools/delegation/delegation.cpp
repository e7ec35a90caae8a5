/*
 * Builds the tool schemas through which the main agent is offered delegation, and the two handlers
 * that report on background work and stop it. The source's Fit adds to the turn's loadout what
 * three things permit: a roster that is not empty, a getter for the background work, and a job
 * queue. The delegate and fleet tools are added here as schemas alone, while the background tools
 * come as pairs of schema and handler. A handler reads its arguments, fetches the BackgroundWork
 * through the getter at that moment, and passes its answer on. The schema functions keep no state,
 * so a changed roster shows in the next schema built from it.
 */
#include "tools/delegation/delegation.h"

#include "base/jsonenc.h"
#include "tool/result.h"

namespace kuv::tools::delegation {
namespace {

using base::Json;

// FleetSchema falls back to this when its limit is below 1: limits of 0 and -5 both give 20, while
// 1 stays 1.
constexpr int kDefaultFleetLimit = 20;

// The two mode names quoted here, and the three in kModeDescription, must stay in step with the
// enum in DelegateSchema, since the model picks from the enum by what these texts promise.
constexpr std::string_view kDelegateDescription =
    "Hand a focused task to an agent that runs independently with its own role, tools, and model. Route to one when "
    "the task fits an agent better than answering yourself or calling a tool directly, for example when the ability "
    "you need lives on an agent, not on you. The `mode` decides what comes back: \"continue\" returns the agent's "
    "technical result to you to narrate; \"terminal\" lets the agent answer the person directly. The agent never "
    "speaks to the person in \"continue\" mode, and never reports back to you in \"terminal\".";

constexpr std::string_view kFleetDescription =
    "Start several agents at once, each on its own task, and be brought back with ALL of their results once every "
    "one has finished. Use this when a request breaks into parts that do not depend on each other, so they can be "
    "worked on at the same time instead of one after another. You do not wait: tell the person you have started "
    "them and finish this turn; you are brought back automatically with every result when the last one is done. "
    "When the parts DO depend on each other, or you need a result to decide the next step, delegate one at a time "
    "instead.";

constexpr std::string_view kModeDescription =
    "How the agent's result comes back. \"continue\" (the default): the agent's technical result returns to you, "
    "is not shown to the person, and you go on; use it for a sub-step of a larger task. \"terminal\": the agent's "
    "answer is the final response to the person; use it only when the agent handles the whole request end to end. "
    "\"background\": the agent runs on its own while you finish this turn, you tell the person it has started, and "
    "you are brought back with the result; use it only for heavy, long or multi-step work the person should not "
    "wait on, possibly several at once, not for quick work or when you need the result in this turn. When unsure, "
    "use \"continue\".";

// The setting lets the calling model choose the mode.
bool Chooses(std::string_view mode) { return mode.empty() || mode == "auto"; }

// Runs as one of a fleet: any setting but "inline".
bool FleetMember(std::string_view mode) { return mode != "inline"; }

constexpr std::string_view kStatusDescription =
    "Report how the background agents in this conversation are going, for when the PERSON asks for a progress "
    "update or a count. With an `id` it returns that one agent's status; with no id, how many of the ones you "
    "started are running, finished, failed or cancelled, plus each one's status. The `internal_id` in the reply is "
    "for YOUR use only, to ask after one agent or to stop it: NEVER show it to the person and never refer to an "
    "agent by it. When telling somebody what is outstanding, say what each agent is doing in your own words. Call "
    "it ONLY when the person asks how the background work is going; never to collect results or to learn which "
    "finished (that is recorded in the conversation, and you are brought back automatically the moment one "
    "finishes), never on your own initiative and never to poll. It only reads and never affects the work. Never "
    "mention this tool or its name to the person.";

// The two ways of stopping named here correspond to the `id` and `fleet_id` members of
// CancelBackgroundSchema.
constexpr std::string_view kCancelDescription =
    "Stop work you started in the background: one agent by its running id, or a whole batch by its fleet id. It "
    "ends immediately with no result. Use it when the person asks to stop or cancel background work, then confirm "
    "in plain words. Never mention this tool or its name to the person.";

// Also the answer when the arguments do not parse, are not an object, or hold an id of the wrong
// type, so that the model gets one instruction it can act on.
constexpr std::string_view kGiveAnID = "give the running id of the agent to stop, or the fleet id of the batch";
constexpr std::string_view kNotBoth = "give either an agent's running id or a fleet id, not both";

// An integer member of the arguments: 0 when absent; false when the
// arguments are not an object or the member is not an integer.
bool ReadID(const Json& args, const char* name, int64_t& out) {
  // Absent and null both return true without writing to `out`, so the caller must set it to 0
  // first. Both handlers also test is_object() before they call this.
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return true;
  // A string such as "7" and a fraction such as 7.5 are refused rather than converted.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// Keeps the getter and not the object it yields. Fit only looks at whether a getter was given;
// whether there is an object behind it is found out anew at each call of a tool.
class DelegationSource final : public Source {
 public:
  explicit DelegationSource(std::function<BackgroundWork*()> work) : work_(std::move(work)) {}
  std::vector<Phase> Phases() const override { return {Phase::kMainAgent}; }
  base::Result<void> Fit(Phase, Fitting& turn) override {
    // Without agents nothing is added, not even the background tools or the fleet, so
    // DelegateSchema is not called from here with an empty list of choices.
    if (turn.Agents.empty()) return {};
    turn.Loadout.Schemas.push_back(DelegateSchema(turn.Agents));
    // Tests that a function is set and does not call it. BackgroundTools gets a copy, which leaves
    // work_ usable for the next turn's Fit.
    if (work_) {
      for (auto& [schema, handler] : BackgroundTools(work_)) {
        // The handler is stored before the schema is moved on the next line, because the key is
        // read from schema.Name; after the move that name could be empty.
        turn.Loadout.Handlers[schema.Name] = std::move(handler);
        turn.Loadout.Schemas.push_back(std::move(schema));
      }
    }
    // Independent of work_: a server with a queue but no getter offers the fleet without the
    // status and cancel tools.
    if (turn.Queued) turn.Loadout.Schemas.push_back(FleetSchema(turn.Agents, turn.MaxFleetAgents));
    return {};
  }

 private:
  std::function<BackgroundWork*()> work_;
};

}  // namespace

tool::Schema DelegateSchema(const std::vector<Delegate>& roster) {
  Json keys = Json::array();
  bool chooses = false;
  for (const auto& a : roster) {
    keys.push_back(a.Key);
    // One agent that leaves the choice open is enough. With the settings "inline" and "auto" the
    // result is true, and an empty setting counts as "auto".
    chooses = chooses || Chooses(a.DelegationMode);
  }
  Json properties = Json::object();
  properties["agent"] = Json{{"type", "string"},
                             {"enum", keys},
                             {"description",
                              "The key of the agent to route to. Each has its own role, tools, and model, listed in "
                              "your instructions."}};
  properties["task"] = Json{{"type", "string"},
                            {"description",
                             "What the agent should do, stated FULLY and self-contained: it cannot see this "
                             "conversation, only this task, so include every detail, value, and piece of context it "
                             "needs."}};
  // The property belongs to the whole tool and not to one agent, so once it is offered the model
  // can also send a mode for an agent whose setting is fixed. The schema does not tell the two
  // apart.
  if (chooses) {
    properties["mode"] = Json{{"type", "string"},
                              {"enum", Json::array({"continue", "terminal", "background"})},
                              {"description", kModeDescription}};
  }
  // "mode" is left out of the required members even when offered; its description names "continue"
  // as the default for a call without it.
  Json input = Json{{"type", "object"}, {"properties", properties}, {"required", Json::array({"agent", "task"})}};
  return InternalSchema("delegate", "Delegate to an agent", kDelegateDescription, input);
}

tool::Schema FleetSchema(const std::vector<Delegate>& roster, int limit) {
  Json keys = Json::array();
  for (const auto& a : roster) {
    // Settings of "auto", "inline" and "background" leave the first and third agent as choices,
    // still in roster order. An empty setting is let in as well.
    if (FleetMember(a.DelegationMode)) keys.push_back(a.Key);
  }
  Json item = Json{
      {"type", "object"},
      {"properties",
       Json{{"agent", Json{{"type", "string"}, {"enum", keys}, {"description", "The key of the agent to run."}}},
            {"task", Json{{"type", "string"},
                          {"description",
                           "What this agent should do, stated FULLY and self-contained: it cannot see this "
                           "conversation or the other tasks, only this one, so include every detail it needs."}}}}},
      {"required", Json::array({"agent", "task"})}};
  // Nothing here asks for distinct entries, in keeping with the description, which allows the same
  // agent twice. The count runs from 1 to the limit: a limit of 5 gives at most 5 tasks, a limit
  // of 0 gives at most 20.
  Json tasks = Json{{"type", "array"},
                    {"description",
                     "One entry per agent you want working, each with its own task. The same agent may appear more "
                     "than once with different tasks."},
                    {"minItems", 1},
                    {"maxItems", limit < 1 ? kDefaultFleetLimit : limit},
                    {"items", item}};
  Json input = Json{{"type", "object"}, {"properties", Json{{"tasks", tasks}}}, {"required", Json::array({"tasks"})}};
  return InternalSchema("delegate_fleet", "Run agents in parallel", kFleetDescription, input);
}

// There is no list of required members, because a call without arguments is the normal way to ask
// about the whole conversation; the handler turns the missing id into 0.
tool::Schema BackgroundStatusSchema() {
  Json properties = Json{
      {"id", Json{{"type", "integer"},
                  {"description",
                   "Optional. The running id of ONE agent to report on. Omit to report on every agent you started in "
                   "this conversation."}}}};
  tool::Schema s = InternalSchema("background_status", "Background agent status", kStatusDescription,
                                  Json{{"type", "object"}, {"properties", properties}});
  // Set afterwards because InternalSchema is given only the name, the title, the description and
  // the input.
  s.FriendlyNarration = "Checking background agent status";
  return s;
}

// The schema marks neither id as required and does not say that they exclude each other in a form
// a validator could check. The handler in BackgroundTools enforces that exactly one is given.
tool::Schema CancelBackgroundSchema() {
  Json properties =
      Json{{"id", Json{{"type", "integer"},
                       {"description",
                        "The running id of ONE background agent to stop (returned when you started it, or shown by "
                        "background_status)."}}},
           {"fleet_id", Json{{"type", "integer"},
                             {"description",
                              "The fleet id of a BATCH to stop, all of its agents at once (returned when you started "
                              "them). Give this or `id`, never both."}}}};
  tool::Schema s = InternalSchema("cancel_background_task", "Stop a background agent", kCancelDescription,
                                  Json{{"type", "object"}, {"properties", properties}});
  s.FriendlyNarration = "Stopping a background agent";
  return s;
}

// Each handler captures its own copy of the getter, so the pairs stay usable after this function
// has returned. The getter must be set, since the handlers call it without testing it; Fit checks
// that before coming here.
std::vector<std::pair<tool::Schema, tool::Handler>> BackgroundTools(std::function<BackgroundWork*()> work) {
  std::vector<std::pair<tool::Schema, tool::Handler>> out;
  out.emplace_back(BackgroundStatusSchema(),
                   [work](const base::Context& ctx, const tool::Call& call) -> base::Result<tool::Result> {
                     // Asked for at each call, not when the tool is built, so the object may
                     // appear or go away between turns. Null becomes a failed result for the
                     // model.
                     BackgroundWork* w = work();
                     if (w == nullptr) return tool::Failed("the background agents could not be read");
                     // Arguments that do not parse are taken as an empty object. A report only
                     // reads, so a malformed call is answered with the full report instead of a
                     // refusal.
                     const Json args = base::ParseJson(call.Args).value_or(Json::object());
                     int64_t id = 0;
                     // An id of the wrong type also falls back to 0: {"id": "7"} reports on the
                     // whole conversation, {"id": 7} on that one delegation.
                     if (!args.is_object() || !ReadID(args, "id", id)) id = 0;
                     return w->Status(ctx, call.WorkspaceID, call.SessionID, id);
                   });
  out.emplace_back(CancelBackgroundSchema(),
                   [work](const base::Context& ctx, const tool::Call& call) -> base::Result<tool::Result> {
                     // Here a parse failure becomes null, which the object test below refuses.
                     // Stopping work must not rest on a guess, unlike the status report above.
                     const Json args = base::ParseJson(call.Args).value_or(nullptr);
                     int64_t id = 0, fleet_id = 0;
                     // Zero means "not given", so {"id": 0} is refused just like {}. {"fleet_id":
                     // 3} passes with id still 0.
                     if (!args.is_object() || !ReadID(args, "id", id) || !ReadID(args, "fleet_id", fleet_id) ||
                         (id == 0 && fleet_id == 0)) {
                       return tool::BadArguments(kGiveAnID);
                     }
                     // Past this line exactly one of the two ids is non-zero, which is what lets
                     // the choice below test fleet_id alone.
                     if (id != 0 && fleet_id != 0) return tool::BadArguments(kNotBoth);
                     // Fetched only after the arguments have passed, so a malformed call is told
                     // what is wrong with it even where no background work exists.
                     BackgroundWork* w = work();
                     if (w == nullptr) return tool::Failed("background work cannot be stopped here");
                     if (fleet_id != 0) return w->CancelFleetTask(ctx, call.WorkspaceID, call.SessionID, fleet_id);
                     return w->CancelTask(ctx, call.SessionID, id);
                   });
  return out;
}

// With the default, an empty function, the source still offers delegate and the fleet but leaves
// out the two background tools.
std::shared_ptr<Source> NewSource(std::function<BackgroundWork*()> work) {
  return std::make_shared<DelegationSource>(std::move(work));
}

}  // namespace kuv::tools::delegation
