// The app_data tool: one SQL statement against the records of one of the
// person's apps, carried out by that app's own query handler.
#include <fmt/format.h>

#include <algorithm>

#include "base/jsonenc.h"
#include "base/text.h"
#include "tools/apptools/apptools.h"
#include "tools/apptools/internal.h"

namespace kuv::tools::apptools {
namespace {

// Puts several apps behind one tool and sends a call to the right one by its handle. The apps are
// sorted first, then written into the tool's schema both as a readable text and as an enum, and
// last moved into the handler, which keeps them for later calls. The handler looks at the app
// argument alone: the SQL, its values and the row cap are left to the Query of the chosen app. In
// a conversation that builds an app, that app is the default.
constexpr std::string_view kDataTopic = "app_data/overview";

// "crm: CRM (MariaDB, read only)".
std::string Entry(const Reachable& app) {
  // The bracket opened here is closed at the return, so a flag just appends its words. With both
  // flags set: "crm: CRM (MariaDB, read only, its stored procedures and functions may be called)".
  std::string text = fmt::format("{}: {} ({}", app.Handle, app.Name, app.Engine);
  if (app.ReadOnly) text += ", read only";
  if (app.Calls) text += ", its stored procedures and functions may be called";
  return text + ")";
}

// Answers an empty string when the arguments are no object, when app is missing or not a text, and
// when it is blank, so the handler treats these alike as not given. " crm " comes back as "crm".
std::string AppOf(const tool::Call& call) {
  Json args = base::ParseJsonValue(call.Args);
  if (!args.is_object()) return {};
  return std::string(base::TrimSpace(internal::TextMember(args, "app")));
}

}  // namespace

tool::Tool Data(std::vector<Reachable> apps, std::string building) {
  std::ranges::sort(apps, {}, &Reachable::Handle);
  std::vector<std::string> handles, entries;
  for (const auto& app : apps) {
    handles.push_back(app.Handle);
    entries.push_back(Entry(app));
  }
  std::string which = fmt::format("Which app's data: {}.", fmt::join(entries, "; "));
  if (!building.empty()) which += " Leave it out for the app this conversation builds.";
  std::vector<std::string> required = {"sql"};
  // app goes in front of sql: {"app", "sql"} when no app is being built, {"sql"} when one is.
  if (building.empty()) required.insert(required.begin(), "app");

  tool::Tool t;
  t.Schema = internal::Declare(
      {.Name = "app_data",
       .FriendlyName = "Use an app's data",
       .Narration = "Looking at the app's data",
       .Risk = tool::kInternalWrite,
       .Description =
           "Reads and changes the records of the apps this person uses, one SQL statement per call, in the app's own "
           "database, as far as each app's settings allow: an app marked read only is only read, and some tables or "
           "fields may be kept out of reach. Use it to look at records, or change them past the app's rules; to do "
           "what a person does in an app, use its actions (apps).",
       .Input = tool::ObjectSchema(
           {{"app", "string", which, Json{{"enum", handles}}},
            {"sql", "string",
             "One SQL statement, written for that app's database. Values go in params, never into "
             "the SQL."},
            {"params", "array",
             "The values for the placeholders in sql, in order: ? on MariaDB and SQLite, $1, $2... on PostgreSQL.",
             Json{{"items", Json::object()}}},
            {"max_rows", "integer", "Optional cap on the rows a read returns."}},
           required),
       .Shown = {.Where = {"app"},
                 .Sent = {tool::Text("sql"), {"params"}},
                 .Answered = {{"columns"}, {"rows"}, {"rows_affected"}}},
       .Topics = {{std::string(kDataTopic),
                   "Reading and changing an app's records",
                   "Takes app (which one; left out, the app this conversation builds), sql (one statement, written "
                   "for that app's database) and params (the values for its placeholders: ? on MariaDB and SQLite, "
                   "$1, $2 on PostgreSQL; never a value written into sql). Look at its tables first: SHOW TABLES and "
                   "DESCRIBE on MariaDB, information_schema on PostgreSQL, sqlite_schema and "
                   "pragma_table_info('clients') on SQLite. users is the people who have used the app, kept by KUV: "
                   "read it, never change it. This works past the app's own rules: to do what a person does in the "
                   "app, use its actions. It changes records, never how they are kept: a table or a field is made, "
                   "changed or removed by a migration of the app's, which runs once the person approves it "
                   "(app_change_structure).",
                   {{"apps/overview", "alternative", "the app has an action for what you want to do"}}}}});
  // The moves have to stay below the schema, which still reads handles. The handler owns its lists
  // because it runs after this function has returned.
  t.Handle = [apps = std::move(apps), handles = std::move(handles), building = std::move(building)](
                 const base::Context& ctx, const tool::Call& call) -> Answered {
    std::string wanted = AppOf(call);
    if (wanted.empty()) wanted = building;
    // Handles are compared exactly, so "CRM" does not find "crm". The call is passed on as it
    // came: when app was left out, Query gets a call without it.
    for (const auto& app : apps) {
      if (app.Handle == wanted) return app.Query(ctx, call);
    }
    return Refused(kDataTopic, fmt::format("name the app in app: one of {}", fmt::join(handles, ", ")));
  };
  return t;
}

}  // namespace kuv::tools::apptools
