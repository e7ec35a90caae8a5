// Kinds of things written into an app from its blueprint: the blueprint
// (.kuv/blueprints/kind/blueprint.json and its templates), the list of the
// app's kinds (.kuv/kinds.json), every check of a requested kind, the data
// its templates see, and the rendering and writing of its files, all of them
// or none.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "workshop/project.h"
#include "workshop/toolchain.h"

namespace kuv::workshop {

// The canonical layout of a Go source, or why it does not read.
using GoFormat = std::function<base::Result<std::string>(std::string_view src)>;

// gofmt of the toolchain: the source on its standard input, its error text
// as the cause when it refuses. The toolchain must outlive it.
GoFormat GofmtOf(const Toolchain& tools);

struct FieldType {
  std::string Says;
  std::vector<std::string> Needs;
  std::vector<std::string> Form;
  std::vector<std::string> List;
  std::vector<std::string> Record;
  base::Json Schema = base::Json::object();
  bool Text = false;
  bool Searched = false;
  bool NotInList = false;
  bool NoRequired = false;

  bool NeedsSetting(std::string_view setting) const;
};

struct BlueprintFile {
  std::string Blueprint;  // the template's file name in the blueprint folder
  std::string To;         // a template of the path to write
  std::string Database;   // only for an app on this engine; empty: every app
  std::vector<std::string> Kit;
  std::string KitFrom;  // "form", "list", "record" or empty
  bool Grid = false;
};

struct FieldSpec {
  std::string Name;
  std::string Label;
  std::string Type;
  bool Required = false;
  std::vector<std::string> Options;
  std::string Currency;
  std::string To;

  bool operator==(const FieldSpec&) const = default;
};

struct KindSpec {
  std::string Name;
  std::string One;
  std::string Label;
  std::string LabelOne;
  std::string Icon;
  std::vector<FieldSpec> Fields;
  std::vector<std::string> List;

  bool operator==(const KindSpec&) const = default;
};

base::Json KindJson(const KindSpec& kind);

// What the templates of one kind see (Json, by the names templates use),
// and what is kept of it for .kuv/kinds.json.
struct KindData {
  base::Json View;
  std::vector<FieldSpec> SpecFields;
  std::vector<std::string> ListNames;
};

// One file to write: its path inside the app and its whole text.
struct KindFile {
  std::string Rel;
  std::string Content;
};

struct Blueprint {
  std::string About;
  std::map<std::string, FieldType> Types;
  std::vector<std::string> Icons;
  std::vector<BlueprintFile> Files;
  std::vector<std::string> SqlReserved;
  std::vector<std::string> ReservedNames;
  std::string Dir;  // the folder it was read from

  // Checks the requested kind against the blueprint and the app's other
  // kinds, and fills its data. Every problem is reported in one refusal.
  // `grid`: the kind exists already and is being given its grid.
  base::Result<KindData> Prepare(const Project& project, std::string_view database, const std::vector<KindSpec>& others,
                                 bool grid, const KindSpec& kind) const;

  // The files of the entries the filter wants, rendered and checked but not
  // written; `clash` is said of a path that is taken already.
  base::Result<std::vector<KindFile>> Render(const Project& project, const KindData& data,
                                             const std::function<bool(const BlueprintFile&)>& wanted,
                                             std::string_view clash, const GoFormat& format) const;

  // The kit parts the file imports, sorted as if a leading "type " were
  // not there.
  std::vector<std::string> KitFor(const KindData& data, const BlueprintFile& entry) const;
};

// The app's blueprint of a kind.
base::Result<Blueprint> LoadBlueprint(const std::string& root);
// A blueprint file wherever it lies (the templates' own, for one).
base::Result<Blueprint> ReadBlueprint(const std::string& path);

// The app's kinds in the order they were made; none without the file.
base::Result<std::vector<KindSpec>> Kinds(const std::string& root);
base::Result<> SaveKinds(const std::string& root, const std::vector<KindSpec>& kinds);

// Naming: line_items gives LineItems (acronyms such as ID and URL in
// capitals), lineItems, and "Line items" gives "line items".
std::string Pascal(std::string_view name);
std::string LowerCamel(std::string_view name);
std::string LowerFirst(std::string_view text);

// "words" for none, the word for one, else "a, b and c".
std::string Listed(const std::vector<std::string>& words);

// The name of a kind's next migration: one past the highest number in
// server/migrations, at least four digits.
base::Result<std::string> NextMigration(const std::string& root);

// One template with the settings every blueprint template gets.
base::Result<std::string> RenderTemplate(const std::string& name, std::string_view text, const base::Json& data);

// Writes every file through the project, or, at the first failure, deletes
// those it wrote and fails naming the path.
base::Result<std::vector<std::string>> WriteAll(const Project& project, const std::vector<KindFile>& files);

// Makes a new kind: all its files, then its entry in .kuv/kinds.json. When
// only that last save fails, the paths written come back with its error.
struct MadeKind {
  std::vector<std::string> Paths;
  std::optional<base::Error> SaveError;
};
base::Result<MadeKind> MakeKind(const Project& project, std::string_view database, const KindSpec& kind,
                                const GoFormat& format);

}  // namespace kuv::workshop
