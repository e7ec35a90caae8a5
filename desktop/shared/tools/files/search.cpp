/*
 * Answers two tool calls by running ripgrep and filtering what it prints: one lists files whose
 * path matches a glob, the other finds lines matching a regular expression. Both read their
 * arguments, resolve the folder, compile the glob and refuse the program's own data before the
 * main run starts, so a bad call gets a worded refusal. Records are then pulled one at a time, so
 * either loop can leave early at its cap. The glob is judged here with GlobMatchesEntry and is not
 * handed to ripgrep, which keeps its meaning the same in both tools.
 */
#include "shared/tools/files/search.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "shared/shell/services.h"
#include "shared/tools/files/walk.h"
#include "shared/tools/mod/args.h"

namespace kuv::desktop {

namespace {

constexpr size_t kMostFiles = 500;
// Counted over all files of one search together, not per file.
constexpr size_t kMostMatches = 200;

// A path as ripgrep's JSON gives it: {"text":…} or {"bytes":base64}.
std::optional<std::string> JsonBytes(const nlohmann::json& value, bool* was_text = nullptr) {
  if (!value.is_object()) return std::nullopt;
  if (auto text = value.find("text"); text != value.end() && text->is_string()) {
    if (was_text != nullptr) *was_text = true;
    return text->get<std::string>();
  }
  if (auto bytes = value.find("bytes"); bytes != value.end() && bytes->is_string()) {
    if (was_text != nullptr) *was_text = false;
    auto decoded = base::Base64Decode(bytes->get<std::string>());
    if (decoded) return *decoded;
  }
  // Reached when neither key holds a string or the base64 does not decode; the search loop then
  // skips that event.
  return std::nullopt;
}

}  // namespace

ToolResult RunFindFiles(const nlohmann::json& args) {
  std::string pattern;
  std::string folder;
  int64_t workspace = 0;
  ArgReader reader(args, {"pattern", "folder", "workspace"});
  reader.Text("pattern", pattern, true);
  reader.Text("folder", folder);
  reader.Signed("workspace", workspace);
  if (auto refusal = reader.Refusal()) return *refusal;
  auto trimmed = base::TrimSpace(pattern);
  if (trimmed.empty()) return ToolResult::BadArguments("give the pattern to look for in pattern");
  auto walked = ResolveToolFolder(folder, workspace);
  if (!walked) return ToolResult::BadArguments(walked.error().Message());
  auto base = WorkspaceFolder(workspace);
  auto glob = Glob::Compile(trimmed);
  if (!glob) return ToolResult::BadArguments(fmt::format("that pattern could not be read: {}", glob.error().Message()));
  if (auto refusal = RefuseOwnData(*walked)) return *refusal;
  auto walk = FileWalk::Start(*walked);
  if (!walk) return RipgrepMissing();
  std::vector<std::string> files;
  bool more = false;
  while (auto entry = walk->Next()) {
    if (!GlobMatchesEntry(*glob, *entry, *walked)) continue;
    // The cap is tested only once a further file has matched, so exactly 500 matches leave more
    // false and the 501st sets it.
    if (files.size() == kMostFiles) {
      more = true;
      break;
    }
    files.push_back(ShownPath(*entry, base));
  }
  // Sorting follows the cap, so a cut list holds the first 500 matches the walk met, in name
  // order, not the first 500 names of the folder.
  std::sort(files.begin(), files.end());
  // A braced list is evaluated left to right, so the count is read before files is moved from;
  // swapping the two entries would report an emptied vector.
  return ToolResult::Success({{"count", files.size()}, {"files", std::move(files)}, {"more", more}});
}

ToolResult RunSearchFiles(const nlohmann::json& args) {
  std::string pattern;
  std::string folder;
  std::string glob_text;
  bool ignore_case = false;
  int64_t workspace = 0;
  ArgReader reader(args, {"pattern", "folder", "glob", "ignore_case", "workspace"});
  reader.Text("pattern", pattern, true);
  reader.Text("folder", folder);
  reader.Text("glob", glob_text);
  reader.Bool("ignore_case", ignore_case);
  reader.Signed("workspace", workspace);
  if (auto refusal = reader.Refusal()) return *refusal;
  if (base::TrimSpace(pattern).empty()) {
    return ToolResult::BadArguments("give the text or expression to look for in pattern");
  }
  auto walked = ResolveToolFolder(folder, workspace);
  if (!walked) return ToolResult::BadArguments(walked.error().Message());
  auto base = WorkspaceFolder(workspace);
  // The pattern goes on untrimmed, since leading and trailing spaces are part of what is searched
  // for; trimming above only detects a blank one.
  std::string expression = ignore_case ? "(?i)" + pattern : pattern;
  std::optional<Glob> glob;
  if (auto trimmed = base::TrimSpace(glob_text); !trimmed.empty()) {
    auto compiled = Glob::Compile(trimmed);
    if (!compiled) {
      // The expression is judged first: a call with both wrong names it.
      if (auto check = RipgrepRun::Start({"--no-config", "--regexp", expression, "--", "/dev/null"})) {
        // Reading stdout to its end first means ErrorText below sees the whole complaint. An empty
        // one means the expression is fine and the glob is blamed instead.
        while (check->Next('\n')) {
        }
        if (auto fault = check->ErrorText(); !fault.empty()) {
          return ToolResult::BadArguments(fmt::format("that expression could not be read: {}", fault));
        }
      }
      return ToolResult::BadArguments(fmt::format("that glob could not be read: {}", compiled.error().Message()));
    }
    glob = std::move(*compiled);
  }
  if (auto refusal = RefuseOwnData(*walked)) return *refusal;
  auto flags = WalkFlags();
  // The value after --regexp is taken as the expression even when it starts with a dash, and --
  // does the same for the folder. --json prints one event per line, and --text has binary files
  // searched as text.
  flags.insert(flags.end(), {"--json", "--text", "--no-mmap", "--regexp", expression, "--", walked->native()});
  auto run = RipgrepRun::Start(flags);
  if (!run) return RipgrepMissing();
  OwnDataFilter own(*walked);
  nlohmann::json matches = nlohmann::json::array();
  std::set<std::string> files;
  bool more = false;
  bool any_output = false;
  bool searching = false;  // the current file is searched and not yet ended
  std::string shown;
  while (auto line = run->Next('\n')) {
    any_output = true;
    auto event = nlohmann::json::parse(*line, nullptr, false);
    // Parsing with exceptions turned off yields a discarded value for a broken line, which is not
    // an object and is skipped here.
    if (!event.is_object()) continue;
    auto type = event.value("type", "");
    const auto& data = event["data"];
    if (type == "begin") {
      auto path = JsonBytes(data.value("path", nlohmann::json()));
      // Cleared before any skip below, or the matches of a skipped file would be recorded under
      // the previous file's name.
      searching = false;
      if (!path) continue;
      fs::path entry(*path);
      if (own.Skips(entry) || (glob && !GlobMatchesEntry(*glob, entry, *walked))) continue;
      // Only a further accepted file beginning after the cap sets more. One file with 500 hits
      // gives count 200 and more false; a second such file turns it true.
      if (matches.size() >= kMostMatches) {
        more = true;
        break;
      }
      shown = ShownPath(entry, base);
      searching = true;
    } else if (type == "match" && searching) {
      bool text = false;
      auto bytes = JsonBytes(data.value("lines", nlohmann::json()), &text);
      if (!bytes || !text || !base::ValidUTF8(*bytes)) {
        searching = false;  // a line that is not UTF-8 ends this file's search
        continue;
      }
      files.insert(shown);
      matches.push_back({{"file", shown}, {"line", data.value("line_number", uint64_t{0})}, {"text", TrimEnd(*bytes)}});
      // The loop goes on without recording, because it still has to learn whether another file
      // begins.
      if (matches.size() >= kMostMatches) searching = false;
    }
  }
  // Only a run that printed nothing is checked for a fault. Once any line has arrived, even one
  // that was filtered out, stderr is ignored and the answer is a success.
  if (!any_output) {
    if (auto fault = run->ErrorText(); !fault.empty()) {
      return ToolResult::BadArguments(fmt::format("that expression could not be read: {}", fault));
    }
  }
  return ToolResult::Success(
      {{"count", matches.size()}, {"files", files.size()}, {"matches", std::move(matches)}, {"more", more}});
}

}  // namespace kuv::desktop
