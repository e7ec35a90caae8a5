// The app-building tools over the app's files, its runs and its logs, and
// the order in which the agent is offered every app-building tool.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/text.h"
#include "tools/apptools/apptools.h"
#include "tools/apptools/internal.h"
#include "workshop/kinds.h"

namespace kuv::tools::apptools {
namespace internal {

// Builds the tools an agent uses to work on one app, with one shared Workshop behind them. A tool
// is a schema, put together by Declare, and a handler that holds a shared pointer to the Workshop,
// which keeps it alive as long as the tool. The handlers here that take arguments decode them
// first and refuse with the id of a help topic when that fails; then they ask the Workshop or its
// Project, and turn the result or the error into an answer. Building puts the tools into a list,
// some of them depending on what the Workshop has.
tool::Schema Declare(Declared d) {
  tool::Schema s;
  s.Name = d.Name;
  s.FriendlyName = std::move(d.FriendlyName);
  s.FriendlyNarration = std::move(d.Narration);
  s.Kind = std::string(tool::kInternal);
  s.Risk = std::string(d.Risk);
  // Name is needed again here, so it is copied above and not moved out of d. The pointer to the
  // guide follows the description directly, with nothing put between them.
  s.Description = fmt::format("{}{}", d.Description, GuidePointer(d.Name));
  s.InputSchema = std::move(d.Input);
  // In the tools below, Where and Sent name arguments of the call, and Answered names keys of the
  // answer. They are plain strings, so a key renamed in an input schema or a handler has to be
  // renamed in Shown as well.
  s.Shown = std::move(d.Shown);
  s.Topics = std::move(d.Topics);
  return s;
}

std::string NoInput() { return tool::ObjectSchema({}, std::nullopt); }

// A missing key and a value of another type both give an empty text: {"app": 5} answers "" for
// app. A caller that has to tell these from a text sent empty must look at the member itself.
std::string TextMember(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {

constexpr std::string_view kRunNote =
    "Running with every change so far, its screens checked, and every route a screen reads answers. The person sees "
    "it in the preview now.";

// The id comes first and is repeated as a literal in the Files handler, which names it in its
// refusals; the two have to stay the same for the agent to find the topic. The last member lists
// related topics as id, relation, and when to turn to them.
tool::Topic FilesTopic() {
  return {"app_files/overview",
          "Listing the app's files",
          "Answers the paths of the app's source files from its folder (server/..., web/...), and whether there are "
          "more than listed. folder narrows it: web/src/pages. What a build makes is not listed. The files KUV gives "
          "every app are listed and can be read, never changed: AGENTS.md names them.",
          {{"app_read_file/overview", "consumer", "you found the file you need"}}};
}

tool::Topic ReadTopic() {
  return {"app_read_file/overview",
          "Reading a file, and its hash",
          "Takes path, from the app's folder: server/internal/app/clients.go. Answers the whole file and its hash. "
          "The hash is the version you read: app_write_file needs it to replace a file that exists (expect_hash), "
          "and app_edit_file takes it to refuse an edit to a file that changed since. A write or an edit changes the "
          "hash: read again before the next change to the same file. Refused: a path outside the app, a folder, a "
          "file that is not text or is too large.",
          {{"app_write_file/new-or-replace", "consumer", "you will replace the whole file"},
           {"app_edit_file/overview", "consumer", "you will change part of it"}}};
}

// Split by what went wrong: the first topic covers a missing or old hash, the second a broken
// rule. The topics of app_edit_file and app_run link to app_write_file/rules too, so renaming that
// id reaches beyond this tool.
std::vector<tool::Topic> WriteTopics() {
  return {{"app_write_file/new-or-replace",
           "A new file, or replacing one",
           "A file that does not exist: give path and content. A file that exists: read it with app_read_file and "
           "give its hash as expect_hash, so nothing you have not seen is lost. Written without the hash, or with one "
           "from before the file last changed, nothing is written: read it and write again with the hash it gives. "
           "To change a few lines, use app_edit_file. path is from the app's folder; KUV's files, a migration that "
           "has already run and what a build makes cannot be written. The answer gives the new hash.",
           {{"app_read_file/overview", "prerequisite", "the file exists"},
            {"app_edit_file/overview", "alternative", "only part of the file changes"},
            {"app_write_file/rules", "companion", "the answer lists rules the file breaks"}}},
          {"app_write_file/rules",
           "The rules the server's files are held to",
           "Every file of the server is checked against the app's rules when it is written or edited, and every one "
           "before each run. A file that breaks one is not written: the answer lists each problem as file:line, the "
           "rule, and what to use instead. Fix all of them and write it again. The rules are the guide's "
           "server/limits; the screens have none, their files being the app's own to shape. Not about one file: "
           "KUV's files (AGENTS.md names them) are never changed, so add a file of your own; a migration that has "
           "run is never changed, so add one with the next number.",
           {{"app_guide/overview", "prerequisite", "the rule is not one you know"}}}};
}

std::vector<tool::Topic> EditTopics() {
  return {{"app_edit_file/overview",
           "Changing part of a file",
           "Takes path, find and replace. find is copied exactly from what app_read_file gave, spaces and line "
           "breaks included, and must be in the file once; all: true replaces every time it is. expect_hash "
           "(optional) refuses the edit if the file changed since you read it. The changed file is held to the app's "
           "rules like a written one. Answers how many were replaced and the new hash.",
           {{"app_edit_file/no-match", "companion", "the text was not found, or found more than once"},
            {"app_write_file/rules", "companion", "the change was refused for breaking a rule"},
            {"app_write_file/new-or-replace", "alternative", "most of the file changes"}}},
          {"app_edit_file/no-match",
           "When the text is not found, or found more than once",
           "Not found: the file is not what you think (it changed, or the text was typed rather than copied). Read it "
           "again and copy find from what it says. Found more than once: add the lines around it to find until it is "
           "one place, or pass all to change every one. Changed since it was read: read it again and use the new "
           "hash.",
           {{"app_read_file/overview", "prerequisite", "always: find is copied from a fresh read"}}}};
}

// A text of blanks only counts as not given.
bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

}  // namespace

tool::Tool Files(std::shared_ptr<Workshop> ws) {
  tool::Tool t;
  t.Schema =
      Declare({.Name = "app_files",
               .FriendlyName = "List the app's files",
               .Narration = "Looking through the app",
               .Risk = tool::kReadOnly,
               .Description = "Lists the source files of the app this conversation builds, as paths from its "
                              "folder (server/..., web/...). Use it to find a file, then read it with "
                              "app_read_file.",
               .Input = tool::ObjectSchema(
                   {{"folder", "string", "Optional. Only the files under this folder of the app, e.g. web/src."}},
                   std::nullopt),
               .Shown = {.Sent = {{"folder"}}, .Answered = {{"files"}, {"count"}}},
               .Topics = {FilesTopic()}});
  t.Handle = [ws](const base::Context&, const tool::Call& call) -> Answered {
    Args args;
    // No blank test here, unlike the tools that need a path: folder is optional, and leaving it
    // out asks for the whole app.
    if (!Decode(args, call)) {
      return Refused("app_files/overview", "folder is a path inside the app, or leave it out for all of it");
    }
    auto listed = ws->Project().Files(args.Folder);
    if (!listed) return AnswerAt(base::Fail(listed.error()), At("app_files/overview"));
    // count is the number of paths in this answer. When the listing was cut short, more is true
    // and the app has further files: 3 paths with Truncated set answer count 3 and more true.
    return Answer(Json{{"files", listed->Paths}, {"count", listed->Paths.size()}, {"more", listed->Truncated}});
  };
  return t;
}

tool::Tool ReadFile(std::shared_ptr<Workshop> ws) {
  tool::Tool t;
  t.Schema = Declare(
      {.Name = "app_read_file",
       .FriendlyName = "Read a file of the app",
       .Narration = "Reading part of the app",
       .Risk = tool::kReadOnly,
       .Description = "Reads one file of the app this conversation builds, with its hash. Use it before changing a "
                      "file: app_write_file and app_edit_file take the hash.",
       .Input = tool::ObjectSchema({{"path", "string", "The file, from the app's folder, e.g. server/AGENTS.md."}},
                                   std::vector<std::string>{"path"}),
       .Shown = {.Where = {"path"}, .Answered = {tool::Text("content"), {"hash"}}},
       .Topics = {ReadTopic()}});
  t.Handle = [ws](const base::Context&, const tool::Call& call) -> Answered {
    Args args;
    // The order matters: Path is looked at only once Decode has succeeded. A path of blanks is
    // refused here, before the Project is asked.
    if (!Decode(args, call) || Blank(args.Path)) {
      return Refused("app_read_file/overview", "give the file's path inside the app, for example server/AGENTS.md");
    }
    auto read = ws->Project().Read(args.Path);
    if (!read) return AnswerAt(base::Fail(read.error()), At("app_read_file/overview"));
    return Answer(Json{{"path", args.Path}, {"content", read->Content}, {"hash", read->Hash}});
  };
  return t;
}

tool::Tool WriteFile(std::shared_ptr<Workshop> ws) {
  tool::Tool t;
  t.Schema = Declare(
      {.Name = "app_write_file",
       .FriendlyName = "Write a file of the app",
       .Narration = "Writing part of the app",
       .Risk = tool::kInternalWrite,
       .Description = "Creates a file of the app this conversation builds, or replaces the whole of one; replacing "
                      "takes the hash app_read_file gave. To change part of a file, use app_edit_file.",
       .Input = tool::ObjectSchema(
           {{"path", "string", "The file, from the app's folder, e.g. server/migrations/0002_clients.sql."},
            {"content", "string", "Everything the file should contain."},
            {"expect_hash", "string", "The hash app_read_file gave. Needed to replace a file that exists."}},
           std::vector<std::string>{"path", "content"}),
       .Shown = {.Where = {"path"}, .Sent = {tool::Text("content")}, .Answered = {{"created"}, {"hash"}}},
       .Topics = WriteTopics()});
  t.Handle = [ws](const base::Context&, const tool::Call& call) -> Answered {
    Args args;
    // Only the path is tested for blanks. Empty content is passed on to Write as it is, as a
    // request for an empty file.
    if (!Decode(args, call) || Blank(args.Path))
      return Refused("app_write_file/new-or-replace", "give path and content");
    // The handler compares no hashes itself: ExpectHash goes to Write as it was given, and a
    // refusal comes back as an error.
    auto written = ws->Project().Write(args.Path, args.Content, args.ExpectHash);
    // This tool has two topics, so WriteTopic is passed where the tools with one topic pass At and
    // a fixed id.
    if (!written) return AnswerAt(base::Fail(written.error()), WriteTopic);
    return Answer(Json{
        {"path", args.Path}, {"created", written->Created}, {"hash", written->Hash}, {"bytes", args.Content.size()}});
  };
  return t;
}

tool::Tool EditFile(std::shared_ptr<Workshop> ws) {
  tool::Tool t;
  t.Schema =
      Declare({.Name = "app_edit_file",
               .FriendlyName = "Change part of a file of the app",
               .Narration = "Changing part of the app",
               .Risk = tool::kInternalWrite,
               .Description = "Replaces exact text in a file of the app this conversation builds, copied from what "
                              "app_read_file gave. Use it to change part of a file; to replace the whole of it, use "
                              "app_write_file.",
               .Input = tool::ObjectSchema(
                   {{"path", "string", "The file, from the app's folder."},
                    {"find", "string", "The exact text to replace, copied from the file."},
                    {"replace", "string", "What to put in its place."},
                    {"all", "boolean", "Replace every occurrence. Defaults to false."},
                    {"expect_hash", "string",
                     "Optional. The hash app_read_file gave: the edit is refused if the file changed since."}},
                   std::vector<std::string>{"path", "find", "replace"}),
               .Shown = {.Where = {"path"},
                         .Sent = {tool::Text("find"), tool::Text("replace")},
                         .Answered = {{"replacements"}}},
               .Topics = EditTopics()});
  t.Handle = [ws](const base::Context&, const tool::Call& call) -> Answered {
    Args args;
    // find and replace are not tested for blanks, because blanks matter in both: find may be
    // nothing but an indent, and an empty replace takes the found text out.
    if (!Decode(args, call) || Blank(args.Path))
      return Refused("app_edit_file/overview", "give path, find and replace");
    auto edited = ws->Project().Edit(args.Path, args.Find, args.Replace, args.All, args.ExpectHash);
    if (!edited) return AnswerAt(base::Fail(edited.error()), EditTopic);
    return Answer(Json{{"path", args.Path}, {"replacements", edited->Count}, {"hash", edited->Hash}});
  };
  return t;
}

tool::Tool DeleteFile(std::shared_ptr<Workshop> ws) {
  tool::Tool t;
  t.Schema = Declare(
      {.Name = "app_delete_file",
       .FriendlyName = "Remove a file of the app",
       .Narration = "Removing part of the app",
       .Risk = tool::kInternalWrite,
       .Description = "Removes one file of the app this conversation builds. Build after it.",
       .Input = tool::ObjectSchema({{"path", "string", "The file, from the app's folder."}},
                                   std::vector<std::string>{"path"}),
       .Shown = {.Where = {"path"}, .Answered = {{"deleted"}}},
       .Topics = {{"app_delete_file/overview",
                   "Removing a file",
                   "Takes path. Removes one file of the app's own. Refused: a folder (remove its files one by one), "
                   "KUV's files, and a migration that has run. Run the app after removing a file other files use: "
                   "the run says what still uses it.",
                   {{"app_run/overview", "consumer", "after removing it"}}}}});
  t.Handle = [ws](const base::Context&, const tool::Call& call) -> Answered {
    Args args;
    if (!Decode(args, call) || Blank(args.Path)) {
      return Refused("app_delete_file/overview", "give the file's path inside the app");
    }
    auto deleted = ws->Project().Delete(args.Path);
    if (!deleted) return AnswerAt(base::Fail(deleted.error()), At("app_delete_file/overview"));
    // deleted is a constant: a failed delete has already returned above, so this line is reached
    // after a success alone.
    return Answer(Json{{"path", args.Path}, {"deleted", true}});
  };
  return t;
}

tool::Tool RunApp(std::shared_ptr<Workshop> ws) {
  tool::Tool t;
  t.Schema = Declare(
      {.Name = "app_run",
       .FriendlyName = "Run the app",
       .Narration = "Running the app",
       .Risk = tool::kInternalWrite,
       .Description = "Runs the app this conversation builds with its latest code: starts its server again with "
                      "every change, checks its screens, and reads it the way its screens do. Use it after each step "
                      "that should work, and before telling the person something works.",
       .Input = NoInput(),
       .Shown = {.Answered = {{"running"}, {"note"}}},
       .Topics = {
           {"app_run/overview",
            "Running the app",
            "Takes nothing. Checks every file against the rules, starts the app's server again with every "
            "change so far, checks the screens, and reads the app the way its screens and KUV's agent do: "
            "every route a screen reads, every action and its group. The screens show each change as it is "
            "written, without this; the server shows one only once it runs again. Run it after each step that "
            "should work, and before telling the person something works.",
            {{"app_run/failures", "companion", "the answer is not that it runs"},
             {"app_look/overview", "consumer", "after a run that works"}}},
           {"app_run/failures",
            "When a run does not work",
            fmt::format("Four answers, and what to do with each.\n- A rule: file:line and the rule. Fix the file and "
                        "run it again.\n- Building the server or checking the screens did not work: the compiler's "
                        "words, with file and line. The server still runs as it last started. Fix and run it "
                        "again.\n- It stopped as it started: the end of what it printed. app_logs has more.\n- It "
                        "runs, but reading it found something: a route that answered an error, an action described "
                        "wrongly, a group of more than {} actions, or actions in no group. Each file of actions offers "
                        "its own under a group, offer(\"Clients\", clientActions), and a part of the app with more "
                        "actions is two files.",
                        12),
            {{"app_logs/overview", "companion", "it stopped as it started, or a route answered an error"},
             {"app_write_file/rules", "companion", "a file broke a rule"}}}}});
  // The call is ignored, as the tool takes nothing. What Run returns goes straight to Ran, without
  // a test in between, so a run that works and one that fails are both put into words there.
  t.Handle = [ws](const base::Context& ctx, const tool::Call&) -> Answered { return Ran(*ws, ws->Run(ctx), kRunNote); };
  return t;
}

tool::Tool Logs(std::shared_ptr<Workshop> ws) {
  tool::Tool t;
  t.Schema = Declare(
      {.Name = "app_logs",
       .FriendlyName = "Read what the app printed",
       .Narration = "Reading what the app printed",
       .Risk = tool::kReadOnly,
       .Description = "The end of what the app this conversation builds printed while running, and of its last "
                      "build. Use it when a build stopped, or a route or a screen showed an error.",
       .Input =
           tool::ObjectSchema({{"lines", "integer", "How many lines from the end. Defaults to 80."}}, std::nullopt),
       .Shown = {.Answered = {tool::Text("server"), tool::Text("build")}},
       .Topics = {{"app_logs/overview",
                   "What the app printed",
                   "Takes lines: how many from the end, 80 when left out, at most 400. Answers the end of what the "
                   "running app printed (every request, every error with its cause) and of its last run. Read it "
                   "when a run stopped as it started, a route answered an error, or a screen showed one.",
                   {{"app_run/failures", "companion", "you are fixing a run that did not work"}}}}});
  t.Handle = [ws](const base::Context&, const tool::Call& call) -> Answered {
    Args args;
    if (!Decode(args, call)) return Refused("app_logs/overview", "lines is a number");
    int lines = 80;
    // A number outside 1 to 400 falls back to 80 and is not moved to the nearest end: 400 gives
    // 400, while 401 and 0 give 80. The test comes before the cast, so the value is known to fit
    // an int.
    if (args.Lines && *args.Lines >= 1 && *args.Lines <= 400) lines = static_cast<int>(*args.Lines);
    auto [server, build] = ws->Logs(lines);
    return Answer(Json{{"server", server}, {"build", build}});
  };
  return t;
}

namespace {

// Puts a kind on one line, its fields joined by "; ". A kind client labelled Client, with a
// required text field name, a choice field status and a reference field owner, reads: "client
// (Client): name text, required, names each; status choice of new, won; owner refers to person".
std::string DescribeKind(const workshop::KindSpec& kind) {
  std::vector<std::string> fields;
  for (size_t i = 0; i < kind.Fields.size(); ++i) {
    const auto& f = kind.Fields[i];
    std::string line;
    if (f.Type == "reference") {
      line = fmt::format("{} refers to {}", f.Name, f.To);
    } else {
      line = fmt::format("{} {}", f.Name, f.Type);
      if (f.Type == "choice") line += fmt::format(" of {}", fmt::join(f.Options, ", "));
      if (f.Type == "money") line += fmt::format(" in {}", f.Currency);
    }
    if (f.Required) line += ", required";
    // The field said to name a record is the first one, by position alone, so reordering Fields
    // changes what the agent is told.
    if (i == 0) line += ", names each";
    fields.push_back(std::move(line));
  }
  return fmt::format("{} ({}): {}", kind.Name, kind.Label, fmt::join(fields, "; "));
}

// ok says whether the file could be opened. It is needed beside the text because an empty file and
// one that cannot be opened both give "". Binary mode keeps line ends as they are on disk.
std::string ReadWhole(const std::filesystem::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The page files of the app's screens, each by its address and menu label
// when its page says them before its default export.
std::vector<std::string> ScreensOf(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> pages;
  std::error_code ec;
  // The forms that take an error_code are used here, so a missing pages folder ends the loop
  // instead of throwing. The iterator does not go into subfolders. When is_regular_file fails for
  // an entry it answers false, and increment then writes ec anew, so that one entry is passed over
  // and the loop goes on.
  for (fs::directory_iterator it(fs::path(root) / "web/src/pages", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".tsx" && it->is_regular_file(ec)) pages.push_back(it->path());
  }
  // ec is set here when the folder could not be opened or a step through it failed. Pages found
  // until then are dropped, so the answer is an empty list and not part of one.
  if (ec) return {};
  // A directory is read in no fixed order; sorting by path gives the same answer for the same
  // files.
  std::sort(pages.begin(), pages.end());
  // Group 1 holds a double-quoted value and group 2 a single-quoted one. The raw string needs the
  // delimiter re because the pattern itself contains )", which would end a plain one. \b keeps
  // subpath: from counting as path:. Both patterns are static, so they are compiled on the first
  // call and reused.
  static const std::regex kPath(R"re(\bpath:\s*(?:"([^"']*)"|'([^"']*)'))re");
  static const std::regex kLabel(R"re(\blabel:\s*(?:"([^"']*)"|'([^"']*)'))re");
  std::vector<std::string> screens;
  for (const auto& page : pages) {
    bool ok = false;
    std::string text = ReadWhole(page, ok);
    if (!ok) continue;
    // The default export and what follows it are cut off, so a path: or label: in there is not
    // taken for the page's own. A text without a default export, or starting with one, is searched
    // whole.
    if (auto at = text.find("export default"); at != std::string::npos && at > 0) text.resize(at);
    // Without a path the screen goes by its file name: Clients.tsx gives "Clients".
    std::string screen = page.stem().string();
    std::smatch m;
    // matched is asked, and not whether group 1 is empty, because a value in double quotes may
    // itself be empty. With path: "/clients" and label: 'Clients' in Clients.tsx the screen
    // becomes "/clients (Clients), in the menu as Clients". m points into text, so text must not
    // change while its groups are read.
    if (std::regex_search(text, m, kPath)) {
      screen = fmt::format("{} ({})", m[1].matched ? m[1].str() : m[2].str(), screen);
    }
    if (std::regex_search(text, m, kLabel)) {
      screen += fmt::format(", in the menu as {}", m[1].matched ? m[1].str() : m[2].str());
    }
    screens.push_back(std::move(screen));
  }
  return screens;
}

// Tells three cases apart: a look's frame, a Blank app still without its Frame.tsx, and a Blank
// app that has one. The texts go into the answer as they are and name files the agent is to open
// or write, so they have to follow the app's folder layout.
std::string FrameOf(const Workshop& ws) {
  // This is the Workshop's member, not the Blank above that tests a text.
  if (!ws.Blank()) {
    return "the look's, as the app's own kit draws it: AppFrame in web/src/kit/layout.tsx, from web/src/Root.tsx. "
           "Like the rest of the kit it is the app's to change when the person asks";
  }
  std::error_code ec;
  // With ec, a failed look at the disk answers false instead of throwing, and so counts as a frame
  // not made yet.
  if (!std::filesystem::exists(std::filesystem::path(ws.Project().Root()) / "web/src/parts/Frame.tsx", ec)) {
    return "the app's own (it was made with the Blank look), not made yet: until web/src/parts/Frame.tsx is written, "
           "the screens have no menu. The guide's screens/layout says how to make it";
  }
  return "the app's own (it was made with the Blank look): web/src/parts/Frame.tsx, arranged as the person asks from "
         "the kit's parts (the guide's screens/layout)";
}

}  // namespace

tool::Tool Overview(std::shared_ptr<Workshop> ws) {
  tool::Tool t;
  t.Schema = Declare(
      {.Name = "app_overview",
       .FriendlyName = "Look over the app",
       .Narration = "Looking over the app",
       .Risk = tool::kReadOnly,
       .Description = "The app this conversation builds as it is now: its kinds of things and their fields, its "
                      "screens, whose its frame is, its latest versions, and the KUV tools its code may use with the "
                      "input each takes. Use it at the start of every turn, before changing anything.",
       .Input = NoInput(),
       .Topics = {{"app_overview/overview",
                   "Start every turn here",
                   "Takes nothing. Answers the app as it is now, read from its files: kinds (each with its fields, "
                   "their types and which are required), screens (each with its address and menu label), frame (the "
                   "look's, or the app's own for an app made with the Blank look, made or not yet), and versions (the "
                   "newest eight, the one published, which the person uses, marked). Read it before changing "
                   "anything. What was decided and why is in the app's brain: search it with brain.",
                   {{"app_guide/overview", "companion",
                     "you are about to make something you have not made in this app before"},
                    {"app_files/overview", "consumer", "you need the files themselves"}}}}});
  // The handler keeps nothing between calls: kinds, screens and frame are worked out again from
  // the app's folder, and versions and tools are asked of the Workshop.
  t.Handle = [ws](const base::Context& ctx, const tool::Call&) -> Answered {
    const std::string& root = ws->Project().Root();
    Json kinds = Json::array();
    // Kinds that cannot be read leave an empty list, and the rest is still answered. Versions and
    // tools are treated otherwise: when one of them fails, the handler returns a failure and
    // nothing of what was gathered.
    if (auto made = workshop::Kinds(root)) {
      for (const auto& kind : *made) kinds.push_back(DescribeKind(kind));
    }
    auto versions = ws->Versions(ctx);
    if (!versions) return Failure(fmt::format("the app's versions could not be read: {}", versions.error().Message()));
    Json lines = Json::array();
    // Takes the first eight as they come, without sorting, so it counts on Versions putting the
    // newest first. With fewer than eight, the size ends the loop.
    for (size_t i = 0; i < versions->size() && i < 8; ++i) {
      const auto& v = (*versions)[i];
      // A published version 3 with a note reads "v3 (published): Added invoices"; without either
      // it is just "v3".
      std::string line = fmt::format("v{}", v.Number);
      if (v.Published) line += " (published)";
      if (!v.Note.empty()) line += fmt::format(": {}", v.Note);
      lines.push_back(std::move(line));
    }
    auto tools = ws->Tools(ctx);
    if (!tools) return Failure(fmt::format("the app's tools could not be read: {}", tools.error().Message()));
    Json notes = Json::array();
    for (const auto& note : *tools) notes.push_back(note);
    return Answer(Json{{"kinds", std::move(kinds)},
                       {"screens", ScreensOf(root)},
                       {"frame", FrameOf(*ws)},
                       {"versions", std::move(lines)},
                       {"tools", std::move(notes)}});
  };
  return t;
}

}  // namespace internal

// What the Workshop has is asked once, while this list is built. A blueprint, guide or looks that
// turn up later change nothing in a list already handed out.
std::vector<tool::Tool> Building(std::shared_ptr<Workshop> ws) {
  using namespace internal;
  std::vector<tool::Tool> tools;
  tools.push_back(Files(ws));
  tools.push_back(ReadFile(ws));
  tools.push_back(WriteFile(ws));
  tools.push_back(EditFile(ws));
  tools.push_back(DeleteFile(ws));
  tools.push_back(RunApp(ws));
  tools.push_back(ChangeStructure(ws));
  tools.push_back(Logs(ws));
  tools.push_back(Overview(ws));
  // Both kind tools hang on the blueprint: NewKind is given it directly, while KindGrid gets the
  // Workshop alone but is still left out when there is no blueprint.
  if (auto blueprint = ws->Blueprint()) {
    tools.push_back(NewKind(ws, *blueprint));
    tools.push_back(KindGrid(ws));
  }
  if (ws->Guide()) tools.push_back(GuideTool(ws));
  tools.push_back(CallTool(ws));
  tools.push_back(Icon(ws));
  if (ws->Looks()) tools.push_back(LookTool(ws));
  return tools;
}

}  // namespace kuv::tools::apptools
