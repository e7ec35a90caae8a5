// The app-building tools over the app's guide, its kinds of things, its
// icon and the structure of its records.
#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "tool/result.h"
#include "tools/apptools/apptools.h"
#include "tools/apptools/internal.h"
#include "workshop/icons.h"
#include "workshop/kindgrid.h"

namespace kuv::tools::apptools::internal {
namespace {

// Makes five tools for the agent that builds an app, all working on one shared Workshop. Each
// maker fills a schema through Declare, then sets callbacks that hold the Workshop pointer; no
// callback keeps anything in the tool between calls. A handler reads its arguments, answers
// unusable ones with a refusal that names a guide topic, hands the rest to the Workshop and wraps
// what comes back as the answer. The change of how records are kept takes a longer path: Validate
// tries it and asks for approval, Card words the request, and Handle applies it.
constexpr std::string_view kStructureTopic = "app_change_structure/overview";
constexpr std::string_view kChangeNote =
    "The change is made, and the app runs with it: every route a screen reads answers.";
// The most fields a list shows after the first, and the options of a choice.
constexpr int kListFields = 6;
// These two bounds are only spoken, by FieldsTopicBody, as "2 to 20 words". KindOf does not count
// options, so changing a number here changes what the agent is told, not what is read.
constexpr int kFewestOptions = 2;
constexpr int kMostOptions = 20;

// The change named in the arguments, blanks trimmed; none when the
// arguments cannot be read or name nothing.
std::optional<std::string> ChangeOf(const tool::Call& call) {
  Args args;
  if (!Decode(args, call)) return std::nullopt;
  // Validate, Card and Handle all read the name through here, so they compare and pass on the same
  // text: " m1 " becomes "m1", which can then equal the Workshop's own name for the change.
  std::string change(base::TrimSpace(args.Change));
  if (change.empty()) return std::nullopt;
  return change;
}

// Words a trial that failed. The caller checks first that Failed is not empty, since that text is
// the only detail in the message.
std::string FailedChange(const workshop::StructureChange& change) {
  return fmt::format(
      "The app's migrations that have not run do not work on its records as they are:\n\n{}\n\nFix them: a migration "
      "that has not run can be changed or removed. The app runs as it did.{}",
      change.Failed, TopicPointer(kStructureTopic));
}

// Wraps a ready answer as the outcome of Validate. OK and NeedsApproval keep their defaults, as
// only the last step of Validate sets them. An answer that holds an error instead of a value
// leaves Result as it was made.
tool::Validation Refusal(Answered answer) {
  tool::Validation v;
  if (answer) v.Result = std::move(*answer);
  return v;
}

}  // namespace

// Only Handle changes anything, through ApplyStructure; Validate and Card ask the Workshop for a
// trial and read its text. Each of the three takes the change's name from the arguments again.
tool::Tool ChangeStructure(std::shared_ptr<Workshop> ws) {
  tool::Tool t;
  t.Schema = Declare(
      {.Name = "app_change_structure",
       .FriendlyName = "Change how the app keeps its records",
       .Narration = "Changing how the app keeps its records",
       .Risk = tool::kDestructiveAction,
       .Description = "Asks the person to approve a change to how the app keeps its records (its migrations that have "
                      "not run), on a card that says what it would add, remove and change, and makes it once they "
                      "approve. app_run says when one waits, and the change to ask about.",
       .Input = tool::ObjectSchema({{"change", "string", "The change app_run named, as it named it."}},
                                   std::vector<std::string>{"change"}),
       .Shown = {.Answered = {{"running"}, {"note"}}},
       .Topics = {{std::string(kStructureTopic),
                   "Changing how the app keeps its records",
                   "A migration that has not run changes how the app keeps its records, and is tried first without "
                   "keeping anything. One that only adds (a kind of record, a field, records) or changes nothing the "
                   "records hold is made when app_run runs the app, unasked. One that removes or alters what the "
                   "records hold waits for the person's approval. app_run says when one waits: the app runs as it "
                   "did, and the answer says what the migrations would add, remove and change, and the change to ask "
                   "about. Say what it does and why in a sentence or two, then call this with that change: the "
                   "person reads the same on a card and approves or declines it. Approved, it is made and the app "
                   "runs with it. Declined, change your migrations: one that has not run can be changed or removed. A "
                   "migration that does not work on the records as they are is said at once, with the database's "
                   "words, and nothing is asked. Changing the records themselves is app_data's; how they are kept "
                   "never is.",
                   {{"app_run/overview", "consumer", "after it is made"}}}}});
  // Declared has no member for approval, so these two are set on the finished schema. The title
  // here is the fixed one; Validate gives each call the title of the change it tried.
  t.Schema.RequiresApproval = true;
  t.Schema.ApprovalTitle = "Change how the app keeps its records";
  t.Validate = [ws](const base::Context& ctx, const tool::Call& call) -> tool::Validation {
    auto name = ChangeOf(call);
    if (!name) return Refusal(Refused(kStructureTopic, "change is what app_run named"));
    // Structure is not given the name: it answers with whatever waits now, and the name is
    // compared further down. That is how a name from an earlier app_run is found to be out of
    // date.
    auto tried = ws->Structure(ctx);
    // Not being able to try is kept apart from a change that was tried and failed: it is answered
    // as transient, with the error's own words, because it says nothing about the migrations
    // themselves.
    if (!tried) {
      return Refusal(
          tool::Transient(fmt::format("the change could not be tried just now: {}", tried.error().Message())));
    }
    // The result holds an optional, so there are two levels to test. The outer one was tested
    // above; an empty inner one means the trial went through and no change waits.
    if (!*tried) {
      return Refusal(Failure("Nothing in the app changes how it keeps its records now: run it with app_run."));
    }
    // The first star opens the result and the second the optional inside it, so both tests above
    // must come before this line. The reference points into tried and is good only as long as that
    // lives.
    const auto& change = **tried;
    // Looked at before the name, so a migration that does not work is reported with its reason
    // even when the agent also sent an old name. The other order would send it back to app_run
    // without that reason.
    if (!change.Failed.empty()) return Refusal(Failure(FailedChange(change)));
    // The match is exact, so the person is asked only about the change the agent named. If app_run
    // named "a" and the Workshop now answers "b", the call ends here and no approval is asked for.
    if (change.Change != *name) {
      return Refusal(Failure(
          "The app's migrations are not the ones that change named any more: run app_run again, and ask with the "
          "change it names."));
    }
    // Reached only when a change waits, its trial did not fail and it is the one named. The title
    // and prompt come from that same trial, so they describe what was just compared.
    tool::Validation v;
    v.OK = true;
    v.NeedsApproval = true;
    v.ApprovalTitle = change.Title;
    v.ApprovalPrompt = change.Prompt;
    return v;
  };
  // Makes the card's text from the name alone, asking the Workshop for the trial of that change
  // instead of whatever waits now. An unreadable name gives an empty card, while a failed lookup
  // is passed on as an error.
  t.Card = [ws](const base::Context& ctx, const tool::Call& call) -> base::Result<tool::Card> {
    auto name = ChangeOf(call);
    if (!name) return tool::Card{};
    auto tried = ws->Tried(ctx, *name);
    if (!tried) return base::Fail(tried.error());
    // A card must not show the text of another change or of one that failed, so in both cases it
    // stays empty. Validate is the one that explains these cases to the agent.
    if (tried->Change != *name || !tried->Failed.empty()) return tool::Card{};
    return tool::Card{.Title = tried->Title, .Description = tried->Prompt};
  };
  t.Handle = [ws](const base::Context& ctx, const tool::Call& call) -> Answered {
    // The name is read and checked again because nothing from Validate reaches this callback
    // except the call itself. ApplyStructure gets only that name, not the trial the approval text
    // came from.
    auto name = ChangeOf(call);
    if (!name) return Refused(kStructureTopic, "change is what app_run named");
    return Ran(*ws, ws->ApplyStructure(ctx, *name), kChangeNote);
  };
  return t;
}

namespace {

// The field types of the blueprint in the order of their names, each as
// the description of app_new_kind says it.
std::string TypesSaid(const workshop::Blueprint& blueprint) {
  std::vector<std::string> types;
  for (const auto& [name, type] : blueprint.Types) {
    // The bracket stays open so that the needs can go inside it, and is closed when the text is
    // stored. A type "choice" that says "one of a few words" and needs "options" becomes "choice
    // (one of a few words; needs options)".
    std::string said = fmt::format("{} ({}", name, type.Says);
    if (!type.Needs.empty()) said += fmt::format("; needs {}", fmt::join(type.Needs, " and "));
    types.push_back(said + ")");
  }
  return fmt::format("{}", fmt::join(types, "; "));
}

// Built from the blueprint's types, as the tool's description and the enum in its input are. A
// type added to the blueprint therefore shows up in all three without a change here.
std::string FieldsTopicBody(const workshop::Blueprint& blueprint) {
  std::string body = fmt::format(
      "Each field: name (lower-case words joined by underscores), label, type, and required when it must be filled "
      "in. The first field names each record, so it is text and required. A choice's options are {} to {} words. A "
      "refused kind lists every field that is wrong at once. The types:\n",
      kFewestOptions, kMostOptions);
  std::vector<std::string> lines;
  for (const auto& [name, type] : blueprint.Types) {
    std::string line = fmt::format("- {}: {}.", name, type.Says);
    if (!type.Needs.empty()) line += fmt::format(" Needs {}.", fmt::join(type.Needs, " and "));
    // Tells the agent to leave required out, not to send false. KindTopicBody lists the same types
    // by name, from the same flag.
    if (type.NoRequired) line += " Always has a value, so it is never required: leave required out.";
    lines.push_back(std::move(line));
  }
  return body + fmt::format("{}", fmt::join(lines, "\n"));
}

std::string KindTopicBody(const workshop::Blueprint& blueprint) {
  std::vector<std::string> valued;
  for (const auto& [name, type] : blueprint.Types) {
    if (type.NoRequired) valued.push_back(name);
  }
  std::string body =
      "Makes a kind of thing (clients, invoices) from the blueprint: its table, its rules, its routes, its actions "
      "(add, find, change, remove) in a group named by its label, a list with a search, a screen for one, and its "
      "form. Give name (plural, lower-case words joined by underscores: line_items), one (one of them: line_item), "
      "label and label_one (as a person says them: Line items, Line item), icon, and fields. The first field names "
      "each record, so it is text and required.";
  // Without this test a blueprint in which no type has the flag would give a sentence that ends in
  // a colon and no names.
  if (!valued.empty()) {
    body += fmt::format(" Never required, because they always have a value: {}.", fmt::join(valued, ", "));
  }
  body += fmt::format(
      " list, when given, is at most {} fields shown after the first. Make the kinds others refer to first, then run "
      "the app. A name the app already uses (a part of the kit, a word the database keeps) is refused, saying so.",
      kListFields);
  return body;
}

// Writes the schema for the arguments that KindOf reads, so a member added in one must be added in
// the other. Of the top members only list may be left out; of a field's members, only name, label
// and type must be given.
std::string NewKindInput(const workshop::Blueprint& blueprint) {
  Json types = Json::array();
  for (const auto& [name, type] : blueprint.Types) types.push_back(name);
  // A brace list becomes a JSON object when each item is a pair that starts with text, and an
  // array otherwise. So the pairs under properties make an object, while {"name", "label", "type"}
  // makes an array of three. Cutting such a list to one nested pair of texts would change its
  // kind.
  Json field = {
      {"type", "object"},
      {"properties",
       {{"name", {{"type", "string"}, {"description", "Lower-case words joined by underscores: due_date."}}},
        {"label", {{"type", "string"}, {"description", "As a person reads it: Due date."}}},
        {"type", {{"type", "string"}, {"enum", types}}},
        {"required", {{"type", "boolean"}, {"description", "Whether it must be filled in."}}},
        {"options",
         {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "For choice: the words it can be."}}},
        {"currency",
         {{"type", "string"}, {"description", "For money: the three letters of its currency, such as EUR."}}},
        {"to",
         {{"type", "string"},
          {"description",
           "For reference: the name of the kind it refers to, made before this one (companies), or this "
           "kind itself."}}}}},
      {"required", {"name", "label", "type"}}};
  return tool::ObjectSchema(
      {{"name", "string",
        "The kind, plural, in lower-case words joined by underscores: clients, line_items. It names its table and its "
        "address."},
       {"one", "string", "One of them: client, line_item."},
       {"label", "string", "What a person calls them, as the menu shows it: Clients."},
       {"label_one", "string", "One of them, as a person says it: Client."},
       {"icon", "string", "Its symbol in the menu.", Json{{"enum", blueprint.Icons}}},
       {"fields", "array", "What is kept for each, the one that names it first.",
        Json{{"items", field}, {"minItems", 1}}},
       {"list", "array", "Optional. The fields shown as columns of the list after the first; left out, the first few.",
        Json{{"items", {{"type", "string"}}}}}},
      std::vector<std::string>{"name", "one", "label", "label_one", "icon", "fields"});
}

// Null counts as left out and succeeds without touching out. Items are added as they are read, so
// ["a", 3] returns false with "a" already in out; callers must drop the whole result on false, as
// KindOf does.
bool Texts(const Json& value, std::vector<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Missing and null both succeed and leave out as it was; only a value of another type fails.
// TextMember answers empty for both cases, which would hide a wrong type that KindOf has to
// refuse.
bool Text(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The kind the arguments describe; none when they are empty or not one.
std::optional<workshop::KindSpec> KindOf(const tool::Call& call) {
  if (base::TrimSpace(call.Args).empty()) return std::nullopt;
  Json args = base::ParseJsonValue(call.Args);
  if (args.is_discarded() || !args.is_object()) return std::nullopt;
  workshop::KindSpec kind;
  // Only the shape is judged here, not whether the names are filled in. The arguments {} pass and
  // give a kind with empty names and no fields, which then goes to the Workshop to accept or
  // refuse.
  if (!Text(args, "name", kind.Name) || !Text(args, "one", kind.One) || !Text(args, "label", kind.Label) ||
      !Text(args, "label_one", kind.LabelOne) || !Text(args, "icon", kind.Icon)) {
    return std::nullopt;
  }
  if (auto it = args.find("list"); it != args.end() && !Texts(*it, kind.List)) return std::nullopt;
  // Missing or null fields leave the list empty. One item of the wrong shape ends the whole read,
  // so a kind is never passed on with some of its fields silently dropped.
  if (auto it = args.find("fields"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      if (!item.is_object()) return std::nullopt;
      workshop::FieldSpec f;
      if (!Text(item, "name", f.Name) || !Text(item, "label", f.Label) || !Text(item, "type", f.Type) ||
          !Text(item, "currency", f.Currency) || !Text(item, "to", f.To)) {
        return std::nullopt;
      }
      // Only a JSON boolean is taken: the text "true" or the number 1 refuses the call. Missing or
      // null keeps the default of FieldSpec.
      if (auto r = item.find("required"); r != item.end() && !r->is_null()) {
        if (!r->is_boolean()) return std::nullopt;
        f.Required = r->get<bool>();
      }
      if (auto o = item.find("options"); o != item.end() && !Texts(*o, f.Options)) return std::nullopt;
      kind.Fields.push_back(std::move(f));
    }
  }
  return kind;
}

}  // namespace

// The blueprint is read only while the schema is made, and the handler holds just the Workshop, so
// the reference need not outlive this call. The types and icons told to the agent stay those of
// that moment.
tool::Tool NewKind(std::shared_ptr<Workshop> ws, const workshop::Blueprint& blueprint) {
  tool::Tool t;
  t.Schema = Declare(
      {.Name = "app_new_kind",
       .FriendlyName = "Add a kind of thing to the app",
       .Narration = "Adding to the app",
       .Risk = tool::kInternalWrite,
       .Description = fmt::format(
           "Adds a kind of thing to the app this conversation builds (clients, invoices) from the blueprint: its "
           "records, its actions, its list, its screen and its form. Use it for every kind the plan names, the ones "
           "others refer to first. Field types: {}.",
           TypesSaid(blueprint)),
       .Input = NewKindInput(blueprint),
       .Shown = {.Where = {"name"}, .Answered = {{"made"}}},
       .Topics = {
           {"app_new_kind/overview",
            "Making a kind of thing",
            KindTopicBody(blueprint),
            {{"app_new_kind/fields", "prerequisite", "before writing the fields"},
             {"app_run/overview", "consumer", "after it is made"},
             {"app_kind_grid/overview", "alternative", "the kind exists already but has no grid"}}},
           {"app_new_kind/fields",
            "Fields: their types, and which can be required",
            FieldsTopicBody(blueprint),
            {{"app_new_kind/overview", "prerequisite", "for the rest of the kind: its names, its icon, its list"}}}}});
  t.Handle = [ws](const base::Context&, const tool::Call& call) -> Answered {
    auto kind = KindOf(call);
    if (!kind) return Refused("app_new_kind/overview", "give name, one, label, label_one, icon and fields");
    auto made = ws->NewKind(*kind);
    // Arguments of the wrong shape point to the overview topic, which explains the names and icon.
    // A kind that could be read but that the Workshop turned down points to the fields topic
    // instead.
    if (!made) return AnswerAt(base::Fail(made.error()), At("app_new_kind/fields"));
    // The next step is worded with the agent's own names: label "Clients" and name "clients" give
    // a list in the menu as Clients and actions that "add, find, change and remove clients".
    return Answer(Json{{"made", *made},
                       {"next", fmt::format("Run it with app_run: the list is in the menu as {}, and the agent can now "
                                            "add, find, change and remove {}. Change what was made only where the plan "
                                            "needs more than this, following the guide.",
                                            kind->Label, kind->Name)}});
  };
  return t;
}

tool::Tool KindGrid(std::shared_ptr<Workshop> ws) {
  tool::Tool t;
  t.Schema = Declare(
      {.Name = "app_kind_grid",
       .FriendlyName = "Give a kind its grid on the server",
       .Narration = "Moving a list to the server",
       .Risk = tool::kInternalWrite,
       .Description = "Gives a kind made before grids its grid on the server, so its list and its find work a page at "
                      "a time. Use it only for a kind that has none; a kind made with app_new_kind has one.",
       .Input = tool::ObjectSchema({{"name", "string", "The kind, as app_new_kind named it: clients."}},
                                   std::vector<std::string>{"name"}),
       .Shown = {.Where = {"name"}, .Answered = {{"made"}}},
       .Topics = {{"app_kind_grid/overview",
                   "Giving an older kind its grid",
                   "Takes name, the kind as app_new_kind named it. A kind made before grids has none: its list cannot "
                   "be searched, sorted, filtered and paged by the server, and its find action answers every record. "
                   "This writes the grid's files from the kind as it was made and touches none of its own; a kind that "
                   "has its grid is refused. Then move its screens and its find action to the grid (app_guide: "
                   "records) and run the app.",
                   {{"app_guide/overview", "companion", "to move its screens to the grid"},
                    {"app_run/overview", "consumer", "after its screens use it"}}}}});
  t.Handle = [ws](const base::Context&, const tool::Call& call) -> Answered {
    Args args;
    std::string name;
    // Name stays empty when the arguments cannot be read, so that case and a blank name share the
    // one refusal below.
    if (Decode(args, call)) name = std::string(base::TrimSpace(args.Name));
    if (name.empty()) {
      return Refused("app_kind_grid/overview", "name is the kind, as app_new_kind named it: clients");
    }
    auto made = ws->KindGrid(name);
    if (!made) return AnswerAt(base::Fail(made.error()), At("app_kind_grid/overview"));
    // In a format string a doubled brace prints one brace. So load={{{}}} prints an opening brace,
    // the text of GridCall and a closing brace, and {{ options }} prints { options }. Dropping one
    // of a pair would break the format string.
    return Answer(
        Json{{"made", *made},
             {"next",
              fmt::format("Move its screens to it: a DataGrid takes load={{{}}} with columns that say sortable: true "
                          "and filter: {{ options }}, a Board and a Calendar take its load the same way (app_guide "
                          "records and views). Then build: the build compiles the grid against the kind's own code "
                          "and reads its route against the table as it is now, and says what no longer matches "
                          "when the kind was changed by hand.",
                          workshop::GridCall(name))}});
  };
  return t;
}

// One handler serves two uses: without a topic it lists the guide, with one it gives that topic's
// text and links. The links carry the condition for following them, so the agent can go from topic
// to topic without the list.
tool::Tool GuideTool(std::shared_ptr<Workshop> ws) {
  tool::Tool t;
  t.Schema = Declare(
      {.Name = "app_guide",
       .FriendlyName = "Read the guide to building the app",
       .Narration = "Reading how apps are made",
       .Risk = tool::kReadOnly,
       .Description = "The guide to how the app this conversation builds is made, in topics: its server and its "
                      "screens, from the template and the kit. Read server/start and screens/start before the first "
                      "change, and a topic before doing what it is about for the first time.",
       .Input = tool::ObjectSchema(
           {{"topic", "string", "A topic's id, such as screens/forms. Leave it out for the list."}}, std::nullopt),
       .Shown = {.Sent = {{"topic"}}, .Answered = {{"title"}}},
       .Topics = {
           {"app_guide/overview",
            "The guide to how this app is made",
            "Without topic: the guide's topics, each with its id, title and what it is about. With topic: that "
            "topic's text, and its related topics, each with its kind and when to follow it. Read server/start "
            "and screens/start before the first change, then walk from them: open the related topic whose when "
            "fits what you are about to do, and a topic before doing what it is about for the first time. The "
            "server's rules follow the guide: a file of the server that does a thing another way is refused. A "
            "topic that does not exist is answered with the ids that do.",
            {{"app_write_file/rules", "companion", "a file was refused for breaking a rule"},
             {"app_new_kind/overview", "companion", "the plan names kinds of things the app does not have yet"}}}}});
  t.Handle = [ws](const base::Context&, const tool::Call& call) -> Answered {
    Args args;
    if (!Decode(args, call)) {
      return Refused("app_guide/overview", "topic is a topic's id, or leave it out for the list of them");
    }
    // The guide is asked for on each call and before the topic is looked at, since both the list
    // and the search for one topic go through it.
    auto topics = ws->Guide();
    if (!topics) return AnswerAt(base::Fail(topics.error()), At("app_guide/overview"));
    const std::string wanted(base::TrimSpace(args.Topic));
    if (wanted.empty()) {
      Json list = Json::array();
      for (const auto& topic : *topics)
        list.push_back({{"id", topic.ID}, {"title", topic.Title}, {"about", topic.About}});
      return Answer(Json{{"topics", std::move(list)},
                         {"start",
                          "Read server/start and screens/start first, then follow each topic's related topics when "
                          "their when fits what you are about to do."}});
    }
    // Collects the ids passed over, for the refusal at the end. With topics a, b and c, asking for
    // b returns while it holds only a; asking for x runs through the loop and leaves all three to
    // name.
    std::vector<std::string> ids;
    for (const auto& topic : *topics) {
      if (topic.ID != wanted) {
        ids.push_back(topic.ID);
        continue;
      }
      Json answer = {{"id", topic.ID}, {"title", topic.Title}, {"text", topic.Text}};
      // A topic without links is answered without related and next_action, so the agent is not
      // told to follow a list that is empty.
      if (!topic.Links.empty()) {
        Json related = Json::array();
        for (const auto& link : topic.Links)
          related.push_back({{"topic", link.To}, {"type", link.Type}, {"when", link.When}});
        answer["related"] = std::move(related);
        answer["next_action"] =
            "To go on, call app_guide with topic set to the related topic whose when fits what you are about to do.";
      }
      return Answer(answer);
    }
    return Refused("app_guide/overview",
                   fmt::format("there is no topic {}: the topics are {}", wanted, fmt::join(ids, ", ")));
  };
  return t;
}

// The tones are read once, when the tool is made, and become the enum of the tone argument. The
// handler does not check against them and passes the tone on to DrawIcon.
tool::Tool Icon(std::shared_ptr<Workshop> ws) {
  Json tones = Json::array();
  for (auto tone : workshop::Tones()) tones.push_back(std::string(tone));
  tool::Tool t;
  t.Schema = Declare(
      {.Name = "app_icon",
       .FriendlyName = "Draw the app's icon",
       .Narration = "Drawing the app's icon",
       .Risk = tool::kInternalWrite,
       .Description = "Draws the icon of the app this conversation builds: one simple symbol of what it is for, as "
                      "SVG shapes on a 24 by 24 grid, and its tile's colour. Use it once the plan is clear, before the "
                      "first build, and again only when asked.",
       .Input = tool::ObjectSchema(
           {{"glyph", "string",
             "The symbol: <svg viewBox=\"0 0 24 24\"> with its shapes, or just the shapes, such as <rect x=\"3\" "
             "y=\"4\" width=\"18\" height=\"18\" rx=\"2\"/><path d=\"M3 10h18\"/>."},
            {"tone", "string", "The tile's colour. Leave it out to keep the one it has.", Json{{"enum", tones}}}},
           std::vector<std::string>{"glyph"}),
       .Shown = {.Sent = {{"tone"}}, .Answered = {{"drawn"}}},
       .Topics = {
           {"app_icon/overview",
            "Drawing the app's icon",
            "Takes glyph, one simple symbol of what the app is for (a calendar for bookings, a box for stock) as "
            "SVG shapes on a 24 by 24 grid: path, circle, ellipse, rect, line, polyline, polygon, at most 14, "
            "each saying only where it is. No colour, fill (but for a dot: a circle of r 1 or less with "
            "fill=\"currentColor\"), stroke width, style, words or groups: KUV draws every icon the same way, "
            "in one line on a tile of the app's colour. tone, from its list, is the tile's colour; left out, "
            "it stays. Draw it once the plan is clear, before the first run, and again only when asked. A "
            "shape outside this is refused, saying which.",
            {}}}});
  t.Handle = [ws](const base::Context& ctx, const tool::Call& call) -> Answered {
    Args args;
    // The glyph is looked at only after Decode has succeeded, as the right side of the test is
    // skipped otherwise. A missing tone is no reason to refuse, because leaving it out keeps the
    // colour.
    if (!Decode(args, call) || base::TrimSpace(args.Glyph).empty()) {
      return Refused("app_icon/overview", "give glyph: the symbol, as SVG on the 24 by 24 grid");
    }
    // The blank test used a trimmed glyph, but DrawIcon gets it as it was sent. When it refuses,
    // the answer points to the topic that lists the shapes allowed.
    auto drawn = ws->DrawIcon(ctx, args.Glyph, args.Tone);
    if (!drawn) return AnswerAt(base::Fail(drawn.error()), At("app_icon/overview"));
    return Answer(Json{{"drawn", true}, {"note", "The person sees it on the app's tile now."}});
  };
  return t;
}

}  // namespace kuv::tools::apptools::internal
