/*
 * Adds a generated grid to a kind the app already has. The grid files are first rendered in
 * memory; the kind is refused if a Go name in them is already declared in the same folder, or if
 * the kind's own store code is absent. Only after both checks are the files written. The checks
 * share GoDeclared, which lists the names a Go source declares, with methods as Type.Method.
 */
#include "workshop/kindgrid.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "workshop/files.h"
#include "workshop/gosource.h"

namespace kuv::workshop {

namespace fs = std::filesystem;
using base::Fail;
using base::Result;

namespace {

// Looks at the first byte only, as it is given whole tokens. Bytes from 0x80 up begin letters
// outside ASCII in UTF-8; the cast is needed because char may be signed.
bool IsIdent(std::string_view t) {
  return !t.empty() && (t[0] == '_' || (t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z') ||
                        static_cast<unsigned char>(t[0]) >= 0x80);
}

// The methods of the file, as Type.Method, from its top-level func
// declarations that have a receiver.
void Methods(std::string_view src, std::set<std::string>& out) {
  const std::vector<GoLexeme> tokens = LexGo(src);
  int depth = 0;
  for (size_t i = 0; i < tokens.size(); i++) {
    const GoLexeme& t = tokens[i];
    if (t.Kind == GoToken::kOperator && (t.Text == "(" || t.Text == "[" || t.Text == "{")) depth++;
    if (t.Kind == GoToken::kOperator && (t.Text == ")" || t.Text == "]" || t.Text == "}")) depth--;
    // Depth counts open brackets of all three kinds, so a func inside a body or a parameter list
    // is passed over.
    if (depth != 0 || t.Kind != GoToken::kKeyword || t.Text != "func") continue;
    if (i + 1 >= tokens.size() || tokens[i + 1].Text != "(") continue;
    std::vector<std::string> receiver;
    int inner = 0;
    size_t j = i + 1;
    for (; j < tokens.size() && tokens[j].Kind != GoToken::kEnd; j++) {
      const std::string& s = tokens[j].Text;
      if (tokens[j].Kind == GoToken::kOperator && (s == "(" || s == "[" || s == "{")) inner++;
      if (tokens[j].Kind == GoToken::kOperator && (s == ")" || s == "]" || s == "}")) inner--;
      if (inner == 0) break;
      // Collects what stands between the receiver's parentheses: "func (s *Store) Open" gives s, *
      // and Store, which ReceiverName turns into "Store", and the entry is "Store.Open".
      if (j > i + 1) receiver.push_back(s);
    }
    if (j + 1 < tokens.size() && tokens[j + 1].Kind == GoToken::kIdent) {
      out.insert(ReceiverName(receiver) + "." + tokens[j + 1].Text);
    }
    // Goes on after the receiver's closing parenthesis. Both parentheses are jumped over together,
    // so depth stays right.
    i = j;
  }
}

// The Go files of a folder inside the app that are not tests, by name.
std::vector<std::string> GoFilesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw on a file system error: a folder that is not there gives no
  // names.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".go") && !name.ends_with("_test.go")) names.push_back(name);
  }
  // Directory order is unspecified; sorting makes the first clash found the same on each run.
  std::sort(names.begin(), names.end());
  return names;
}

std::string FolderOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(rel.substr(0, slash));
}

// Without a folder no slash is added, so "main.go" does not turn into "/main.go".
std::string KindgridInside(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

std::string ReceiverName(const std::vector<std::string>& tokens) {
  std::vector<std::string> t = tokens;
  // Drops the receiver's variable: s, *, Store becomes *, Store and then Store. In Set, [, T, ]
  // the first token is the type itself, so it stays. A form not known here, such as a type with a
  // package before it, gives an empty name.
  if (t.size() >= 2 && IsIdent(t[0]) && t[1] != "[" && t[1] != ".") t.erase(t.begin());
  if (!t.empty() && t[0] == "*") t.erase(t.begin());
  if (t.empty() || !IsIdent(t[0])) return "";
  if (t.size() == 1) return t[0];
  if (t[1] == "[" && t.back() == "]") return t[0];
  return "";
}

std::set<std::string> GoDeclared(std::string_view src, const GoFormat& format) {
  std::set<std::string> out;
  // Source the formatter refuses counts as declaring nothing, so a broken file causes no clash.
  if (!format(src)) return out;
  for (const GoDecl& d : ScanGo(src).Decls) {
    // Methods are added below with their type, so two types may each have a method of the same
    // name. Go lets init and _ be declared repeatedly, so these cannot clash and are left out.
    if (d.Kind == "method") continue;
    if (d.Kind == "func" && d.Name == "init") continue;
    if (d.Name == "_") continue;
    out.insert(d.Name);
  }
  Methods(src, out);
  return out;
}

std::string GridCall(std::string_view name) { return "grid" + Pascal(name); }

std::vector<std::string> KitParts(const std::string& root) {
  std::vector<std::string> parts;
  auto text = ReadWhole(root + "/web/src/kit/index.ts");
  if (!text) return parts;
  // The braces may span lines. "export type {" does not match, since only space may stand between
  // export and the brace.
  static const RE2 kExport(R"((?s)export\s*\{([^}]*)\}\s*from)");
  re2::StringPiece input(*text);
  std::string inside;
  while (RE2::FindAndConsume(&input, kExport, &inside)) {
    for (const std::string& piece : base::Split(inside, ",")) {
      const std::string_view p = base::TrimSpace(piece);
      // From "Button, type Size" only Button is kept. The empty piece after a trailing comma is
      // dropped, and "A as B" is kept whole.
      if (!p.empty() && !p.starts_with("type ")) parts.emplace_back(p);
    }
  }
  return parts;
}

// Returns the first clash as "Name in folder/file", or an empty string when there is none. Only
// the folder of each generated file is searched, because a Go package is one folder and the same
// name elsewhere does no harm.
std::string DeclaredAlready(const Project& project, const std::vector<KindFile>& files, const GoFormat& format) {
  for (const KindFile& f : files) {
    if (!f.Rel.ends_with(".go")) continue;
    const std::set<std::string> generated = GoDeclared(f.Content, format);
    const std::string folder = FolderOf(f.Rel);
    for (const std::string& name : GoFilesOf(KindgridInside(project.Root(), folder))) {
      auto text = ReadWhole(project.Root() + "/" + KindgridInside(folder, name));
      if (!text) continue;
      for (const std::string& declared : GoDeclared(*text, format)) {
        if (generated.contains(declared)) return declared + " in " + KindgridInside(folder, name);
      }
    }
  }
  return "";
}

std::string Undeclared(const Project& project, std::string_view folder, const std::vector<std::string>& names,
                       const GoFormat& format) {
  // The names of all files are gathered before any is looked for, since a kind's declarations may
  // be spread over several files.
  std::set<std::string> declared;
  const std::string dir = KindgridInside(project.Root(), std::string(folder));
  for (const std::string& name : GoFilesOf(dir)) {
    auto text = ReadWhole(fmt::format("{}/{}", dir, name));
    if (!text) continue;
    declared.merge(GoDeclared(*text, format));
  }
  for (const std::string& name : names) {
    if (!declared.contains(name)) return name;
  }
  return "";
}

Result<std::vector<std::string>> AddKindGrid(const Project& project, std::string_view database, std::string_view name,
                                             const GoFormat& format) {
  auto bp = LoadBlueprint(project.Root());
  if (!bp) return Fail(bp.error());
  auto kinds = Kinds(project.Root());
  if (!kinds) return Fail(kinds.error());
  const KindSpec* kind = nullptr;
  std::vector<KindSpec> others;
  std::vector<std::string> all;
  for (const KindSpec& k : *kinds) {
    all.push_back(k.Name);
    if (k.Name == name) {
      // Points into *kinds, which must stay alive and unchanged as long as kind is used; the
      // others are copies.
      kind = &k;
    } else {
      others.push_back(k);
    }
  }
  if (kind == nullptr) {
    std::string names;
    for (size_t i = 0; i < all.size(); i++) names += (i > 0 ? ", " : "") + all[i];
    return Fail(Refuse(
        fmt::format("{} is not a kind of thing made with app_new_kind; the kinds are: {}", base::Quote(name), names)));
  }
  auto data = bp->Prepare(project, database, others, true, *kind);
  if (!data) return Fail(data.error());
  // The filter lets through only the blueprint's grid files; the rest of the kind is not rendered
  // again.
  auto files = bp->Render(
      project, *data, [](const BlueprintFile& f) { return f.Grid; }, fmt::format("{} has its grid already", name),
      format);
  if (!files) return Fail(files.error());
  if (const std::string clash = DeclaredAlready(project, *files, format); !clash.empty()) {
    return Fail(Refuse(
        fmt::format("{} has a grid of its own already ({}): its screens read that one, and {} is for a kind with none",
                    name, clash, "app_kind_grid")));
  }
  const std::string type = Pascal(kind->One);
  const std::string var = LowerCamel(kind->One);
  // With type Note and var note, the names looked for are Note, noteSelect and scanNote.
  if (const std::string missing =
          Undeclared(project, "server/internal/store", {type, var + "Select", "scan" + type}, format);
      !missing.empty()) {
    return Fail(Refuse(fmt::format(
        "{} is one of the app's kinds, but its own code is not in the app ({} is declared nowhere in "
        "server/internal/store): a grid is written beside a kind's store, so make the kind again with app_new_kind",
        name, missing)));
  }
  return WriteAll(project, *files);
}

}  // namespace kuv::workshop
