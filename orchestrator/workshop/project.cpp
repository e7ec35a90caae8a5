/*
 * A path from a caller goes first through Resolve, which cleans it, refuses what the build makes
 * or KUV owns, and hands back the part below the root. Read, Write, Edit and Delete then use that
 * relative path through a ConfinedRoot opened for the call, so the location is held to the root
 * again at the moment of use. Write and Edit prepare the whole new text in memory and pass it
 * through MayChange and CheckPart before it reaches the disk. The free functions after the class
 * keep .kuv/applied.json, the record MayChange consults, and derive schema numbers from migration
 * names.
 */
#include "workshop/project.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/jsonenc.h"
#include "base/syserror.h"
#include "base/text.h"
#include "crypto/digest.h"
#include "workshop/confined.h"
#include "workshop/files.h"

namespace kuv::workshop {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr const char* kKuvs =
    "{} is KUV's (how the app knows who is using it, how it is built and served), and is not changed. Add a file of "
    "the app's own instead";

// Lexical cleaning: one "/" between parts, "." dropped, a name and a ".."
// after it cancelled; ".." that cannot cancel stay at the front.
std::string Clean(std::string_view path) {
  // The parts are views into path, copied only when out is built. For "server/../../x" the first
  // ".." removes "server", the second finds nothing to cancel and stays, which gives "../x" for
  // Resolve to refuse.
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound lets the loop run once more after a trailing slash; the empty part found there is
  // skipped. A leading slash vanishes the same way, so Resolve has to refuse absolute paths before
  // it cleans.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  if (parts.empty()) return ".";
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// The slash after the entry is what separates a folder from a longer name: "web/dist/x" is under
// "web/dist", but "web/dist2" is not, and ".gitignore" is not under ".git".
bool Under(std::string_view path, std::string_view entry) {
  return path == entry || (path.starts_with(entry) && path.size() > entry.size() && path[entry.size()] == '/');
}

// The errno travels as a payload, so that Inside can tell a missing path from another failure
// without reading the message.
Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return Fail(
        base::Error::WithPayload(fmt::format("resolve {}: {}", path, base::ErrnoText(errno)), FileErrno{errno}));
  }
  return std::string(buf);
}

// Whether the path, with its links resolved where it exists (else its
// nearest existing folder), stays in the root.
Result<bool> Inside(const std::string& root, const std::string& joined) {
  // The root is resolved too, because it may itself be reached through a link, and then no
  // resolved path below it would start with its unresolved form.
  auto real_root = RealPath(root);
  if (!real_root) return Fail(real_root.error());
  std::string p = joined;
  while (true) {
    auto real = RealPath(p);
    if (real) {
      // Without the slash test a sibling such as /srv/app2 would pass as inside /srv/app. The
      // index is in range, since equal paths are settled by the first half.
      return *real == *real_root || (real->starts_with(*real_root) && (*real)[real_root->size()] == '/');
    }
    auto e = base::As<FileErrno>(real.error());
    // A new file, or one in a folder yet to be made, has no real path, so the search climbs one
    // part at a time. ENOTDIR comes up when a part in the middle is a plain file. Any other error
    // ends the search as a failure, not as an answer.
    if (!e || (e->Code != ENOENT && e->Code != ENOTDIR)) return Fail(real.error());
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    p = p.substr(0, slash);
  }
}

// Counts matches that do not overlap, as ReplaceAll replaces them: "aa" is in "aaa" once. The text
// to find must not be empty, or the search would never move on; Edit refuses that before calling.
size_t Count(std::string_view text, std::string_view find) {
  size_t n = 0;
  for (size_t at = text.find(find); at != std::string_view::npos; at = text.find(find, at + find.size())) n++;
  return n;
}

// The search resumes in the old text behind each match, so inserted text is not searched again and
// replacing "x" with "xx" ends.
std::string ReplaceAll(std::string_view text, std::string_view find, std::string_view replace, bool all) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(find); at != std::string_view::npos; at = text.find(find, from)) {
    out.append(text.substr(from, at - from));
    out.append(replace);
    from = at + find.size();
    if (!all) break;
  }
  out.append(text.substr(from));
  return out;
}

// Replaces the whole record with the given map, so a caller that wants to keep old entries has to
// read them first, as NoteApplied does.
Result<> WriteApplied(const std::string& root, const std::map<std::string, std::string>& applied) {
  auto conf = ConfinedRoot::Open(root);
  if (!conf) return Fail(conf.error());
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, hash] : applied) j[name] = hash;
  if (auto r = conf->MakeFolders(".kuv", 0700); !r) return r;
  return conf->WriteFile(".kuv/applied.json", j.dump(2), 0600, true);
}

}  // namespace

// The same hash serves as expect_hash and as the value in applied.json. Changing how it is made
// would leave recorded values that match no file, and MayChange would then refuse even an
// unchanged rewrite of a migration that ran.
std::string Hash(std::string_view bytes) { return crypto::Sha256Hex(bytes).substr(0, 16); }

std::vector<std::string> ProtectedList(const Recipe& server, const Recipe& screens) {
  std::vector<std::string> out = {"CONTRACT.md", "AGENTS.md", ".gitignore", "server/migrations/0001_base.sql"};
  // Entries are joined as they stand, without Clean, because Clean would drop the trailing slash
  // by which Resolve knows a protected folder.
  for (const std::string& p : server.Protected) out.push_back("server/" + p);
  for (const std::string& p : screens.Protected) out.push_back("web/" + p);
  return out;
}

int MigrationNumber(std::string_view name) {
  if (!name.ends_with(".sql")) return 0;
  // Without an underscore the stem is the full name with its ending, so "0007.sql" fails at the
  // dot and gives 0, while "0007_add_notes.sql" gives 7.
  const std::string_view stem = name.substr(0, name.find('_'));
  // Nine digits reach at most 999999999, which fits an int; a longer stem gives 0 instead of
  // overflowing.
  if (stem.empty() || stem.size() > 9) return 0;
  int n = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

Result<Project> Project::Open(const std::string& root, GoView go) {
  auto recipes = LoadRecipes(root);
  if (!recipes) return Fail(recipes.error());
  Project p;
  p.root_ = root;
  p.server_ = std::move(recipes->first);
  p.screens_ = std::move(recipes->second);
  p.hidden_ = {".kuv", "data", ".git"};
  // Outputs are cleaned so that they compare equal to the cleaned paths in Resolve and to the
  // joined names in Files, whatever slashes the recipe uses.
  for (const std::string& o : p.server_.Outputs) p.hidden_.insert(Clean("server/" + o));
  for (const std::string& o : p.screens_.Outputs) p.hidden_.insert(Clean("web/" + o));
  p.protected_ = ProtectedList(p.server_, p.screens_);
  p.go_ = std::move(go);
  return p;
}

// The tests run from the text alone to the disk: form, place, hidden, protected, and last where
// links lead. A protected path is refused only when changing is set, so it can still be read.
Result<Project::Resolved> Project::Resolve(std::string_view given, bool changing) const {
  const std::string path(base::TrimSpace(given));
  if (path.empty()) return Fail(Refuse("give the file's path inside the app, for example server/AGENTS.md"));
  if (path.starts_with('/') || path.find('\\') != std::string::npos || path.find(':') != std::string::npos) {
    return Fail(
        Refuse(fmt::format("{}: give a path inside the app, measured from its folder (server/..., web/...)", path)));
  }
  const std::string rel = Clean(path);
  if (rel == "." || rel == ".." || rel.starts_with("../"))
    return Fail(Refuse(fmt::format("{} is outside the app", path)));
  for (const std::string& h : hidden_) {
    if (Under(rel, h)) return Fail(Refuse(fmt::format("{} is made by the build, not part of the app's source", path)));
  }
  if (changing) {
    for (const std::string& p : protected_) {
      // An entry without a trailing slash protects exactly one path; one with it protects
      // everything below. Neither has to exist, so a new file in a protected folder is refused as
      // well.
      if (rel == p || (p.ends_with('/') && rel.starts_with(p))) return Fail(Refuse(fmt::format(kKuvs, path)));
    }
  }
  const std::string abs = root_ + "/" + rel;
  auto inside = Inside(root_, abs);
  if (!inside) return Fail(inside.error());
  if (!*inside) return Fail(Refuse(kLeadsOut));
  return Resolved{abs, rel};
}

// A blank path lists the whole app and skips Resolve, which would refuse it. Links are neither
// followed nor listed, since the status taken is that of the link itself.
Result<Listing> Project::Files(std::string_view path) const {
  std::string start_rel;
  if (!base::TrimSpace(path).empty()) {
    auto r = Resolve(path, false);
    if (!r) return Fail(r.error());
    start_rel = r->Rel;
  }
  const fs::path start = start_rel.empty() ? fs::path(root_) : fs::path(root_) / start_rel;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(start, ec);
  if (ec || !fs::exists(st)) {
    // A missing path may also set ec, so the status is asked first: missing is a refusal the
    // caller can act on, anything else is a failure.
    if (!fs::exists(st)) return Fail(Refuse(fmt::format("{} does not exist", path)));
    return Fail(Errorf("look at {}: {}", start.string(), ec.message()));
  }
  Listing out;
  // Depth first in name order; a hidden folder is skipped whole.
  std::function<Result<bool>(const fs::path&, const std::string&)> walk;
  // The result has three outcomes: an error, true to go on, and false once the limit is hit, which
  // each level passes up so that the whole walk stops.
  walk = [&](const fs::path& dir, const std::string& rel) -> Result<bool> {
    std::vector<std::pair<std::string, fs::file_status>> entries;
    std::error_code wec;
    for (fs::directory_iterator it(dir, wec), end; !wec && it != end; it.increment(wec)) {
      std::error_code sec;
      entries.emplace_back(it->path().filename().string(), it->symlink_status(sec));
    }
    if (wec) return Fail(Errorf("list {}: {}", dir.string(), wec.message()));
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, status] : entries) {
      const std::string child = rel.empty() ? name : fmt::format("{}/{}", rel, name);
      if (fs::is_directory(status)) {
        if (hidden_.contains(child)) continue;
        auto more = walk(dir / name, child);
        if (!more) return more;
        if (!*more) return false;
      } else if (fs::is_regular_file(status)) {
        // The flag is set only on meeting a file beyond the limit, so exactly 3000 files are a
        // complete listing.
        if (out.Paths.size() == kMaxListed) {
          out.Truncated = true;
          return false;
        }
        out.Paths.push_back(child);
      }
    }
    return true;
  };
  if (fs::is_directory(st)) {
    auto r = walk(start, start_rel);
    if (!r) return Fail(r.error());
  } else if (fs::is_regular_file(st)) {
    out.Paths.push_back(start_rel);
  }
  // Walking by name within each folder is not yet the order of full paths: the walk gives "a/x"
  // before "a-b", but "-" sorts before "/". A truncated list was cut in walk order, before this
  // sort.
  std::sort(out.Paths.begin(), out.Paths.end());
  return out;
}

Result<ReadFile> Project::Read(std::string_view path) const {
  auto r = Resolve(path, false);
  if (!r) return Fail(r.error());
  auto conf = ConfinedRoot::Open(root_);
  if (!conf) return Fail(conf.error());
  auto st = conf->Stat(r->Rel, true);
  if (!st) {
    if (IsNotExist(st.error())) return Fail(Refuse(fmt::format("{} does not exist", r->Rel)));
    return Fail(st.error());
  }
  if (S_ISDIR(st->st_mode)) return Fail(Refuse(fmt::format("{} is a folder: list it with app_files", r->Rel)));
  // The size is tested before the content is loaded, so an oversized file is refused without being
  // read into memory.
  if (static_cast<size_t>(st->st_size) > kMaxSourceBytes) {
    return Fail(Refuse(fmt::format("{} is {} bytes, larger than a source file should be", r->Rel, st->st_size)));
  }
  auto content = conf->ReadFile(r->Rel, true);
  if (!content) return Fail(content.error());
  // A zero byte anywhere is taken as the sign of a file that is not text.
  if (content->find('\0') != std::string::npos) return Fail(Refuse(fmt::format("{} is not a text file", r->Rel)));
  ReadFile out{std::move(*content), ""};
  out.Hash = Hash(out.Content);
  return out;
}

// Guards files directly in the migrations folder whose names are in the record. A null content
// means deletion, which is refused for such a file; otherwise the new text passes only if its hash
// equals the recorded one.
Result<> Project::MayChange(const std::string& rel, const std::string* content) const {
  constexpr std::string_view kFolder = "server/migrations/";
  if (!rel.starts_with(kFolder)) return {};
  const std::string name = rel.substr(kFolder.size());
  if (name.empty() || name.find('/') != std::string::npos) return {};
  auto applied = ReadApplied(root_);
  if (!applied) return Fail(applied.error());
  auto it = applied->find(name);
  if (it == applied->end()) return {};
  if (content != nullptr && Hash(*content) == it->second) return {};
  return Fail(Refuse(fmt::format(
      "{} has already run on the app's records, so a change to it would never reach them. Make the change in a new "
      "migration with the next number (server/migrations/NNNN_name.sql)",
      rel)));
}

Result<> Project::Store(const std::string& rel, std::string_view content) const {
  auto conf = ConfinedRoot::Open(root_);
  if (!conf) return Fail(conf.error());
  return conf->WriteFile(rel, content, 0644);
}

// A new file ignores expect_hash, while an existing one needs the hash of its present content, so
// nobody overwrites text they have not seen. Both refusals are of kind "unseen", which tells the
// caller to read again.
Result<Written> Project::Write(std::string_view path, std::string_view content, std::string_view expect_hash) const {
  auto r = Resolve(path, true);
  if (!r) return Fail(r.error());
  if (content.size() > kMaxSourceBytes) return Fail(Refuse("that is larger than a source file should be"));
  auto conf = ConfinedRoot::Open(root_);
  if (!conf) return Fail(conf.error());
  auto present = conf->ReadFile(r->Rel);
  bool created = false;
  if (present) {
    if (expect_hash.empty()) {
      return Fail(Refuse(fmt::format("{} already exists: read it first and pass its hash as expect_hash, or change "
                                     "part of it with app_edit_file",
                                     r->Rel),
                         "unseen"));
    }
    if (expect_hash != Hash(*present)) {
      return Fail(Refuse(fmt::format("{} changed since it was read: read it again", r->Rel), "unseen"));
    }
  } else if (IsNotExist(present.error())) {
    created = true;
  } else {
    return Fail(present.error());
  }
  const std::string text(content);
  if (auto g = MayChange(r->Rel, &text); !g) return Fail(g.error());
  const auto problems = CheckPart(server_, screens_, r->Rel, text, go_);
  if (!problems.empty()) {
    return Fail(Refuse(fmt::format("{} was not written, because it breaks the app's rules:\n{}\nWrite it again without "
                                   "these.",
                                   r->Rel, DescribeProblems(problems)),
                       "rules"));
  }
  if (auto w = conf->WriteFile(r->Rel, text, 0644); !w) return Fail(w.error());
  return Written{created, Hash(text)};
}

// Here expect_hash is optional, because find must already match the present text exactly. One
// match is needed unless all is given, since with several it would be unclear which was meant.
Result<Edited> Project::Edit(std::string_view path, std::string_view find, std::string_view replace, bool all,
                             std::string_view expect_hash) const {
  auto r = Resolve(path, true);
  if (!r) return Fail(r.error());
  if (find.empty()) return Fail(Refuse("give the exact text to replace in find"));
  auto conf = ConfinedRoot::Open(root_);
  if (!conf) return Fail(conf.error());
  auto present = conf->ReadFile(r->Rel);
  if (!present) {
    if (IsNotExist(present.error())) {
      return Fail(Refuse(fmt::format("{} does not exist: make it with app_write_file", r->Rel)));
    }
    return Fail(present.error());
  }
  if (!expect_hash.empty() && expect_hash != Hash(*present)) {
    return Fail(Refuse(fmt::format("{} changed since it was read: read it again", r->Rel), "unseen"));
  }
  const size_t count = Count(*present, find);
  if (count == 0) {
    return Fail(Refuse(fmt::format("the text to replace is not in {}: read it again and copy the text exactly", r->Rel),
                       "no-match"));
  }
  if (count > 1 && !all) {
    return Fail(Refuse(fmt::format("the text to replace is in {} {} times: include more of the lines around it, or "
                                   "pass all",
                                   r->Rel, count),
                       "no-match"));
  }
  const std::string text = ReplaceAll(*present, find, replace, all);
  if (auto g = MayChange(r->Rel, &text); !g) return Fail(g.error());
  // The rules judge the full text after the replacement, not just the replaced piece, so an edit
  // is held to what a complete write would be.
  const auto problems = CheckPart(server_, screens_, r->Rel, text, go_);
  if (!problems.empty()) {
    return Fail(Refuse(fmt::format("{} was not changed, because it would break the app's rules:\n{}\nChange it again "
                                   "without these.",
                                   r->Rel, DescribeProblems(problems)),
                       "rules"));
  }
  if (auto w = conf->WriteFile(r->Rel, text, 0644); !w) return Fail(w.error());
  return Edited{all ? static_cast<int>(count) : 1, Hash(text)};
}

Result<> Project::Delete(std::string_view path) const {
  auto r = Resolve(path, true);
  if (!r) return Fail(r.error());
  auto conf = ConfinedRoot::Open(root_);
  if (!conf) return Fail(conf.error());
  auto st = conf->Stat(r->Rel);
  if (!st) {
    if (IsNotExist(st.error())) return Fail(Refuse(fmt::format("{} does not exist", r->Rel)));
    return Fail(st.error());
  }
  if (S_ISDIR(st->st_mode)) {
    return Fail(Refuse(fmt::format("{} is a folder: remove the files in it one by one", r->Rel)));
  }
  // This comes after the lookup, so a recorded migration whose file is already gone is answered
  // with "does not exist".
  if (auto g = MayChange(r->Rel, nullptr); !g) return g;
  return conf->Remove(r->Rel);
}

// Only a missing record means that nothing has run. A damaged one is an error, because reading it
// as empty would lift the guard in MayChange from every migration that ran.
Result<std::map<std::string, std::string>> ReadApplied(const std::string& root) {
  std::map<std::string, std::string> out;
  auto conf = ConfinedRoot::Open(root);
  if (!conf) return Fail(conf.error());
  auto text = conf->ReadFile(".kuv/applied.json");
  if (!text) {
    if (IsNotExist(text.error())) return out;
    return Fail(text.error());
  }
  const nlohmann::json j = base::ParseSortedJsonValue(*text);
  if (j.is_discarded() || !j.is_object()) return Fail(Errorf("read the migrations that have run: not a JSON object"));
  for (const auto& [name, hash] : j.items()) {
    if (!hash.is_string()) return Fail(Errorf("read the migrations that have run: {} is not a text", name));
    out[name] = hash.get<std::string>();
  }
  return out;
}

Result<> NoteApplied(const std::string& root, const std::string& migrations) {
  std::error_code ec;
  if (!fs::exists(migrations, ec)) return {};
  auto applied = ReadApplied(root);
  if (!applied) return Fail(applied.error());
  auto names = NonFolders(migrations);
  if (!names) return Fail(names.error());
  // Files already in the record get the hash of their present content, and names without a number
  // are noted too, since only the ending is tested.
  for (const std::string& name : *names) {
    if (!name.ends_with(".sql")) continue;
    auto content = ReadWhole(fmt::format("{}/{}", migrations, name));
    if (!content) return Fail(content.error());
    (*applied)[name] = Hash(*content);
  }
  return WriteApplied(root, *applied);
}

// The old record lies inside the folder being removed, so it has to be written to its new place
// first; if that write fails, the copy stays and the call can be repeated. The old record replaces
// the app's own without merging.
Result<> LeavePublished(const std::string& root) {
  auto conf = ConfinedRoot::Open(root);
  if (!conf) return Fail(conf.error());
  auto old = conf->ReadFile(".kuv/live/.kuv/applied.json");
  if (old) {
    if (auto w = conf->WriteFile(".kuv/applied.json", *old, 0600, true); !w) return w;
  } else if (!IsNotExist(old.error())) {
    return Fail(old.error());
  }
  return conf->RemoveAll(".kuv/live");
}

// Names without a valid number count as 0 and so never raise the result.
Result<int> BuildSchema(const std::string& root) {
  auto names = NonFolders(root + "/server/migrations");
  if (!names) return Fail(names.error());
  int top = 0;
  for (const std::string& n : *names) top = std::max(top, MigrationNumber(n));
  return top;
}

// Goes by the recorded names, not the files, so a migration that ran still counts after its file
// is deleted and this number can exceed that of BuildSchema.
Result<int> RecordsSchema(const std::string& root) {
  auto applied = ReadApplied(root);
  if (!applied) return Fail(applied.error());
  int top = 0;
  for (const auto& [name, hash] : *applied) top = std::max(top, MigrationNumber(name));
  return top;
}

}  // namespace kuv::workshop
