/*
 * Turns a short description of a kind of record into source files for an app, with a blueprint
 * kept in the app's own folder as the pattern. Control runs in one line: the blueprint and the
 * kinds already made are read, Prepare checks the new description and builds one JSON view of it,
 * Render fills each template from that view, and WriteAll puts the results on disk. Nothing is
 * written until every file has been rendered, so a refusal before that point leaves the app as it
 * was. The kind joins .kuv/kinds.json last, after its files exist. The JSON decoders come first
 * below, then the checks, then the builders of the schemas that the view carries as text.
 */
#include "workshop/kinds.h"

#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cwctype>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <vector>

#include "base/context.h"
#include "base/jsonenc.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/utf8.h"
#include "privatefile/privatefile.h"
#include "supervise/process.h"
#include "texttmpl/codefuncs.h"
#include "texttmpl/template.h"
#include "workshop/files.h"

namespace kuv::workshop {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Json;
using base::Result;

namespace {

// Counted in bytes. NameMatches admits only ASCII, so for a name that passes it bytes and
// characters are the same.
constexpr size_t kMaxNameBytes = 24;
// Counted in bytes of the trimmed text, so a letter outside ASCII uses up more than one.
constexpr size_t kMaxLabelBytes = 60;
constexpr size_t kMaxFields = 30;
constexpr size_t kMinOptions = 2;
constexpr size_t kMaxOptions = 20;
constexpr size_t kMaxOptionBytes = 40;
// Bounds the list a description gives, while kDefaultListed bounds the one ListFields chooses
// itself, its first field counted in.
constexpr size_t kMaxListed = 6;
constexpr size_t kDefaultListed = 4;

// Both paths are relative to the app's root and are joined to it with a slash where they are used.
const char* const kBlueprintRel = ".kuv/blueprints/kind/blueprint.json";
const char* const kKindsRel = ".kuv/kinds.json";

// ---- decoding ----

// Reads a member the way a typed decoder does: absent or null leaves the
// value as it is, any other mismatch is an error naming the member.
template <typename T>
Result<> KindsMember(const Json& obj, const char* key, T& out) {
  // Leaving `out` alone for an absent or null member is what lets a struct's own initial values
  // serve as the defaults.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  try {
    // The JSON library throws when the types differ, and that is turned into a Result here:
    // "required": "yes" read into a bool gives "required: cannot hold a string".
    out = it->get<T>();
  } catch (const std::exception&) {
    return Fail(Errorf("{}: cannot hold a {}", key, it->type_name()));
  }
  return {};
}

// The first failure among the members read.
Result<> AllRead(std::initializer_list<Result<>> reads) {
  // The braced list is built before the call, so every member has been read by now, and the one
  // reported is the first failure in the order written.
  for (const Result<>& r : reads) {
    if (!r) return Fail(r.error());
  }
  return {};
}

// A list member whose items `decode` reads.
template <typename T, typename Decode>
Result<> ListMember(const Json& obj, const char* key, Decode decode, std::vector<T>& out) {
  // Items are appended as they decode and the first bad one ends the reading, so after a failure
  // `out` may hold the items before it. The decoders here discard the whole object in that case.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(Errorf("{}: cannot hold a {}", key, it->type_name()));
  for (const Json& item : *it) {
    Result<T> one = decode(item);
    if (!one) return Fail(one.error());
    out.push_back(std::move(*one));
  }
  return {};
}

// Only the JSON types are checked here. Whether a name, an option or a currency is acceptable is
// left to Prepare, which can report many problems at once.
Result<FieldSpec> DecodeField(const Json& j) {
  if (!j.is_object()) return Fail("a field is not an object");
  FieldSpec f;
  if (auto read =
          AllRead({KindsMember(j, "name", f.Name), KindsMember(j, "label", f.Label), KindsMember(j, "type", f.Type),
                   KindsMember(j, "required", f.Required), KindsMember(j, "options", f.Options),
                   KindsMember(j, "currency", f.Currency), KindsMember(j, "to", f.To)});
      !read)
    return Fail(read.error());
  return f;
}

Result<KindSpec> DecodeKind(const Json& j) {
  if (!j.is_object()) return Fail("a kind is not an object");
  KindSpec k;
  if (auto read = AllRead({KindsMember(j, "name", k.Name), KindsMember(j, "one", k.One),
                           KindsMember(j, "label", k.Label), KindsMember(j, "label_one", k.LabelOne),
                           KindsMember(j, "icon", k.Icon), KindsMember(j, "list", k.List)});
      !read)
    return Fail(read.error());
  if (auto read = ListMember(j, "fields", DecodeField, k.Fields); !read) return Fail(read.error());
  return k;
}

Result<FieldType> DecodeType(const Json& j) {
  if (!j.is_object()) return Fail("a type is not an object");
  FieldType t;
  if (auto read =
          AllRead({KindsMember(j, "says", t.Says), KindsMember(j, "needs", t.Needs), KindsMember(j, "form", t.Form),
                   KindsMember(j, "list", t.List), KindsMember(j, "record", t.Record), KindsMember(j, "text", t.Text),
                   KindsMember(j, "searched", t.Searched), KindsMember(j, "notInList", t.NotInList),
                   KindsMember(j, "noRequired", t.NoRequired)});
      !read) {
    return Fail(read.error());
  }
  // The schema stays as raw JSON because its keys are not fixed: FieldProperty copies it and adds
  // to it. Only its being an object is checked.
  if (auto it = j.find("schema"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Errorf("schema: cannot hold a {}", it->type_name()));
    t.Schema = *it;
  }
  return t;
}

Result<BlueprintFile> DecodeFile(const Json& j) {
  if (!j.is_object()) return Fail("a file entry is not an object");
  BlueprintFile f;
  if (auto read = AllRead({KindsMember(j, "blueprint", f.Blueprint), KindsMember(j, "to", f.To),
                           KindsMember(j, "database", f.Database), KindsMember(j, "kit", f.Kit),
                           KindsMember(j, "kitFrom", f.KitFrom), KindsMember(j, "grid", f.Grid)});
      !read)
    return Fail(read.error());
  return f;
}

// Dir is not among the members read: ReadBlueprint sets it from the path, and Render needs it to
// find the templates.
Result<Blueprint> DecodeBlueprint(const Json& j) {
  if (!j.is_object()) return Fail("a blueprint is a JSON object");
  Blueprint b;
  if (auto read =
          AllRead({KindsMember(j, "about", b.About), KindsMember(j, "icons", b.Icons),
                   KindsMember(j, "sqlReserved", b.SqlReserved), KindsMember(j, "reservedNames", b.ReservedNames)});
      !read)
    return Fail(read.error());
  if (auto it = j.find("types"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Errorf("types: cannot hold a {}", it->type_name()));
    for (const auto& [name, t] : it->items()) {
      auto type = DecodeType(t);
      // The type's name goes in front of the member's own message, as in "type money: needs:
      // cannot hold a string".
      if (!type) return Fail(Errorf("type {}: {}", name, type.error()));
      b.Types[name] = std::move(*type);
    }
  }
  if (auto read = ListMember(j, "files", DecodeFile, b.Files); !read) return Fail(read.error());
  return b;
}

// Settings that are false or empty are left out, and DecodeField then leaves those members at
// their initial values when the file is read back.
Json FieldJson(const FieldSpec& f) {
  Json j = Json::object();
  j["name"] = f.Name;
  j["label"] = f.Label;
  j["type"] = f.Type;
  if (f.Required) j["required"] = true;
  if (!f.Options.empty()) j["options"] = f.Options;
  if (!f.Currency.empty()) j["currency"] = f.Currency;
  if (!f.To.empty()) j["to"] = f.To;
  return j;
}

// ---- checks ----

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Walks the name once, remembering only whether the last character was an underscore. line_items
// passes; _items fails on its first character, line__items on the second underscore, and items_ at
// the final return.
bool NameMatches(std::string_view name) {
  // ^[a-z][a-z0-9]*(_[a-z0-9]+)*$
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  bool after_underscore = false;
  for (char c : name.substr(1)) {
    if (c == '_') {
      if (after_underscore) return false;
      after_underscore = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      after_underscore = false;
    } else {
      return false;
    }
  }
  return !after_underscore;
}

// Covers both control ranges of Unicode and the delete character between them: 0x00 to 0x1F, and
// 0x7F to 0x9F.
bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = base::DecodeRune(s, i, r);
    // A length of 0 means nothing was decoded at this place. Stepping one byte keeps the loop
    // moving, which would otherwise stay here for ever.
    if (n == 0) {
      i++;
      continue;
    }
    if (IsControl(r)) return true;
    i += n;
  }
  return false;
}

// The label rule's message for the subject, or nothing.
std::optional<std::string> LabelProblem(std::string_view subject, std::string_view label) {
  // Space around the label is not held against it: the checks run on the trimmed text, and Prepare
  // trims again before it puts the label into the view.
  const std::string_view t = base::TrimSpace(label);
  if (t.empty() || t.size() > kMaxLabelBytes || HasControl(t) || t.find_first_of("<>{}`") != std::string_view::npos) {
    return fmt::format("{} must be a few words a person reads, at most {} characters, without < > {{ }} or `", subject,
                       kMaxLabelBytes);
  }
  return std::nullopt;
}

std::string Joined(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

// Steps 1 to 3 over one of the kind's names.
void NameProblems(const Blueprint& bp, std::string_view subject, const std::string& name, bool grid,
                  std::vector<std::string>& problems) {
  // The tests form one chain, so a name yields at most one problem, and a malformed name is not
  // looked up in the word lists. With `grid` set the app's reserved names are not consulted, while
  // the shape and the database's words still are.
  if (!NameMatches(name) || name.size() > kMaxNameBytes) {
    problems.push_back(
        fmt::format("{} {} must be lower-case words joined by underscores, at most {} characters (line_items)", subject,
                    base::Quote(name), kMaxNameBytes));
  } else if (Contains(bp.SqlReserved, name)) {
    problems.push_back(
        fmt::format("{} {} is a word the database keeps for itself: choose another", subject, base::Quote(name)));
  } else if (!grid && Contains(bp.ReservedNames, name)) {
    problems.push_back(fmt::format("{} {} is a name the app already uses for something of its own: choose another",
                                   subject, base::Quote(name)));
  }
}

// What a template may know of the kind a reference points at. LabelColumn is the first field, the
// one Prepare requires to be text that names the record; it is empty for a kind without fields.
Json KindRefJson(const KindSpec& k) {
  Json j = Json::object();
  j["Name"] = k.Name;
  j["Type"] = Pascal(k.One);
  j["Types"] = Pascal(k.Name);
  j["Label"] = k.Label;
  j["Lower"] = LowerFirst(k.Label);
  j["LabelColumn"] = k.Fields.empty() ? "" : k.Fields[0].Name;
  return j;
}

// The kind being made is tried first, as it is not in `others` yet; this is how a kind can refer
// to itself. The pointer leads into the caller's own data and is null when no kind has that name.
const KindSpec* RefTo(std::string_view to, const std::vector<KindSpec>& others, const KindSpec& kind) {
  if (to == kind.Name) return &kind;
  for (const KindSpec& k : others) {
    if (k.Name == to) return &k;
  }
  return nullptr;
}

std::string KindNames(const std::vector<KindSpec>& others, const std::string& name) {
  std::vector<std::string> names{name};
  for (const KindSpec& k : others) names.push_back(k.Name);
  return Joined(names, ", ");
}

// A field with a known type, beside its description and its type.
struct Field {
  // Spec points into the description given to Prepare and Type into the blueprint's Types, so
  // neither may change or go away while a Field is in use.
  const FieldSpec* Spec;
  const FieldType* Type;
  Json View;
};

// The list: its fields (indexes into `fields`) and the problems it has.
std::vector<size_t> ListFields(const std::vector<Field>& fields, const std::vector<std::string>& given,
                               std::vector<std::string>& problems) {
  // The first field is in every list, whatever was given, because it names the record. Callers
  // must therefore pass at least one field.
  std::vector<size_t> list{0};
  if (given.empty()) {
    // Takes fields in their order until the list is full, passing over those too long for a
    // column. With name, notes (notInList), status, due, amount and owner the result is 0, 2, 3,
    // 4.
    for (size_t i = 1; i < fields.size() && list.size() < kDefaultListed; i++) {
      if (!fields[i].Type->NotInList) list.push_back(i);
    }
    return list;
  }
  if (given.size() > kMaxListed) problems.push_back(fmt::format("list shows at most {} fields", kMaxListed));
  // Names that cannot be shown are reported and left out, so the returned list is usable even if
  // the caller ignores the problems.
  for (const std::string& name : given) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.Spec->Name == name; });
    if (it == fields.end()) {
      problems.push_back(fmt::format("list names {}, which is not one of the fields", base::Quote(name)));
      continue;
    }
    if (it->Type->NotInList) {
      problems.push_back(fmt::format(
          "list names {}, which is too long to be a column: it is on each record's own screen", base::Quote(name)));
      continue;
    }
    const auto index = static_cast<size_t>(it - fields.begin());
    // Drops repeats, the first field included: with name at 0 and status at 2, a list of status,
    // name, status gives 0, 2.
    if (std::find(list.begin(), list.end(), index) == list.end()) list.push_back(index);
  }
  return list;
}

// Keys go through SortedKeys so that the text does not hang on the order in which the schema was
// put together. A value that cannot be encoded becomes an empty object.
std::string Compact(const Json& value) {
  // Schemas hold only texts, numbers, booleans and objects of them.
  return base::EncodeJson(base::SortedKeys(value)).value_or("{}");
}

std::string Lower(const Field& f) { return f.View["Lower"].get<std::string>(); }
std::string Label(const Field& f) { return f.View["Label"].get<std::string>(); }
std::string Column(const Field& f) { return f.View["Column"].get<std::string>(); }

// Starts from a copy of the type's schema and builds the description in up to three parts: a label
// "Client", a schema description "a number" and a reference to clients give "Client: a number: the
// id of one of the clients".
Json FieldProperty(const Field& f) {
  Json p = f.Type->Schema.is_object() ? f.Type->Schema : Json::object();
  std::string description = Label(f);
  if (auto d = p.find("description"); d != p.end() && d->is_string()) {
    description += ": " + d->get<std::string>();
  }
  // To is null for a reference whose kind was not found, but Prepare refuses such a description
  // before the schemas are built, so it is an object here.
  if (f.View["Reference"].get<bool>()) {
    description += ": the id of one of the " + f.View["To"]["Lower"].get<std::string>();
  }
  p["description"] = description;
  if (!f.Spec->Options.empty() && f.Type->NeedsSetting("options")) p["enum"] = f.Spec->Options;
  return p;
}

// Returns the schema for adding and then the one for changing; the caller unpacks them in that
// order.
std::pair<std::string, std::string> Schemas(const std::vector<Field>& fields) {
  Json props = Json::object();
  Json required = Json::array();
  for (const Field& f : fields) {
    props[f.View["Column"].get<std::string>()] = FieldProperty(f);
    if (f.Spec->Required) required.push_back(f.View["Column"]);
  }
  Json add = Json::object();
  add["type"] = "object";
  add["properties"] = props;
  if (!required.empty()) add["required"] = required;
  Json change = Json::object();
  change["type"] = "object";
  // `props` was copied into `add` above, so the id joins only the schema for changing. Moved
  // before that copy, it would also appear among the properties for adding.
  props["id"] = Json{{"type", "integer"}, {"description", "Which one"}};
  change["properties"] = props;
  // Only the id is required for a change, even where a field is required when adding, so a change
  // can carry just the fields it touches.
  change["required"] = Json::array({"id"});
  return {Compact(add), Compact(change)};
}

// One pass over the fields fills both results: the JSON schema of the search call, and the
// sentence that describes it. The word lists gathered on the way keep that sentence in step with
// the filters the schema offers.
std::pair<std::string, std::string> FindAction(const std::vector<Field>& fields, const std::string& kind_lower) {
  std::vector<std::string> searched;
  Json sort = Json::array();
  Json filters = Json::object();
  std::vector<std::string> filter_words;
  Json from = Json::object();
  Json to = Json::object();
  std::vector<std::string> date_words;
  for (const Field& f : fields) {
    const std::string& type = f.Spec->Type;
    if (f.Type->Searched) searched.push_back(Lower(f));
    // Each sortable field gives two values, one for each direction: due gives due and -due. Long
    // texts give none.
    if (type != "long_text") {
      sort.push_back(Column(f));
      sort.push_back("-" + Column(f));
    }
    // Only three sorts of field can be filtered: choices by their options, yes_no by two fixed
    // words, and references by ids. Each filter takes a list, so several values can be asked for
    // at once.
    if (type == "choice") {
      filters[Column(f)] = Json{{"type", "array"},
                                {"items", Json{{"type", "string"}, {"enum", f.View["Options"]}}},
                                {"description", "Only those whose " + Lower(f) + " is one of these"}};
      filter_words.push_back(Lower(f));
    } else if (type == "yes_no") {
      filters[Column(f)] = Json{{"type", "array"},
                                {"items", Json{{"type", "string"}, {"enum", Json::array({"yes", "no"})}}},
                                {"description", Label(f) + ": yes, no, or both"}};
      filter_words.push_back(Lower(f));
    } else if (f.View["Reference"].get<bool>()) {
      filters[Column(f)] =
          Json{{"type", "array"},
               {"items", Json{{"type", "integer"}}},
               {"description", "Only those of these " + f.View["To"]["Lower"].get<std::string>() + ", by their ids"}};
      filter_words.push_back(Lower(f));
    }
    // The lower end is included and the upper one is not, so all of November 2026 is from
    // 2026-11-01 to 2026-12-01.
    if (type == "date") {
      from[Column(f)] =
          Json{{"type", "string"}, {"description", Label(f) + ": on or after this day, written 2026-11-05"}};
      to[Column(f)] = Json{{"type", "string"}, {"description", Label(f) + ": before this day, written 2026-11-05"}};
      date_words.push_back(Lower(f));
    }
  }
  Json props = Json::object();
  props["q"] =
      Json{{"type", "string"}, {"description", "Words to look for in its " + Listed(searched) + "; left out for all"}};
  props["page"] = Json{{"type", "integer"}, {"minimum", 1}, {"description", "Which page, from 1"}};
  props["size"] = Json{{"type", "integer"},
                       {"minimum", 1},
                       {"maximum", 100},
                       {"description", "How many to a page: 25 when left out, at most 100"}};
  props["sort"] = Json{{"type", "string"},
                       {"description", "The field it is sorted by, with - in front for the other way"},
                       {"enum", sort}};
  // The filters, and the from and to pair below, are offered only when some field uses them, so a
  // kind without dates has no empty date objects in its schema.
  if (!filters.empty()) {
    props["filters"] = Json{{"type", "object"}, {"additionalProperties", false}, {"properties", filters}};
  }
  if (!date_words.empty()) {
    props["from"] = Json{{"type", "object"}, {"additionalProperties", false}, {"properties", from}};
    props["to"] = Json{{"type", "object"}, {"additionalProperties", false}, {"properties", to}};
  }
  const Json schema = Json{{"type", "object"}, {"properties", props}};
  // For invoices with a choice "status" and a date "due date" this grows to "Finds invoices a page
  // at a time, with how many there are in all: by words, by status, by the days of its due date",
  // and then the closing words.
  std::string about = "Finds " + kind_lower + " a page at a time, with how many there are in all: by words";
  if (!filter_words.empty()) about += ", by " + Listed(filter_words);
  if (!date_words.empty()) about += ", by the days of its " + Listed(date_words);
  about += ", sorted by any field. Each has an id, which changing or removing one needs.";
  return {Compact(schema), about};
}

// The kit part's name as it sorts: a type-only import sorts by its part.
std::string_view SortKey(std::string_view part) {
  // Without this each part starting with "type " would sort under t: "type Column" belongs beside
  // Column instead.
  if (part.starts_with("type ")) part.remove_prefix(5);
  return part;
}

// lstat does not follow links, so a symbolic link counts as present even when its target is gone.
bool Exists(const Project& project, const std::string& rel) {
  struct stat st {};
  return ::lstat((project.Root() + "/" + rel).c_str(), &st) == 0;
}

}  // namespace

bool FieldType::NeedsSetting(std::string_view setting) const { return Contains(Needs, setting); }

// The inverse of DecodeKind. "fields" is written even when empty, "list" only when it has names.
Json KindJson(const KindSpec& k) {
  Json j = Json::object();
  j["name"] = k.Name;
  j["one"] = k.One;
  j["label"] = k.Label;
  j["label_one"] = k.LabelOne;
  j["icon"] = k.Icon;
  j["fields"] = Json::array();
  for (const FieldSpec& f : k.Fields) j["fields"].push_back(FieldJson(f));
  if (!k.List.empty()) j["list"] = k.List;
  return j;
}

// The returned function holds `tools` by reference, so the Toolchain must outlive it. gofmt is
// looked up at each call, and a missing one is an error of that call, not of this one.
GoFormat GofmtOf(const Toolchain& tools) {
  return [&tools](std::string_view src) -> Result<std::string> {
    auto gofmt = tools.Find("gofmt");
    if (!gofmt) return Fail(gofmt.error());
    supervise::Command cmd;
    cmd.Path = *gofmt;
    cmd.Env = CleanEnv();
    cmd.Env.push_back("PATH=" + tools.Path());
    cmd.SignalGroup = true;
    // Bounds each run to 15 seconds, so a gofmt that hangs cannot hold up the making of a kind for
    // ever.
    auto [limited, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
    supervise::Outcome ran = supervise::RunCollecting(limited, cmd, src);
    cancel();
    if (ran.Err) {
      // What gofmt printed says more than its exit status, as it tells where the source breaks;
      // the bare error is used only when it printed nothing.
      const std::string_view said = base::TrimSpace(ran.Output);
      return Fail(said.empty() ? *ran.Err : base::Error(std::string(said)));
    }
    return std::move(ran.Output);
  };
}

Result<Blueprint> LoadBlueprint(const std::string& root) {
  const std::string path = root + "/" + kBlueprintRel;
  struct stat st {};
  // Only a missing blueprint gets the special message. With any other failure of stat, reading
  // goes ahead and reports what is wrong.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(
        "this app was made before kinds of things could be added this way: write them by hand, as its guide shows");
  }
  return ReadBlueprint(path);
}

Result<Blueprint> ReadBlueprint(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text) return Fail(text.error());
  auto json = base::ParseJson(*text);
  if (!json) return Fail(Errorf("read {}: the file is not JSON", path));
  auto bp = DecodeBlueprint(*json);
  if (!bp) return Fail(Errorf("read {}: {}", path, bp.error()));
  // Template names in the blueprint are relative to its own folder, so that folder is kept beside
  // what was decoded.
  bp->Dir = fs::path(path).parent_path().string();
  return bp;
}

// An absent file and a JSON null both mean no kinds yet. One kind that does not decode fails the
// whole read: were it skipped, the next SaveKinds would write the list back without it.
Result<std::vector<KindSpec>> Kinds(const std::string& root) {
  auto text = privatefile::ReadIfExists(root + "/" + kKindsRel);
  if (!text) return Fail(text.error());
  std::vector<KindSpec> kinds;
  if (!*text) return kinds;
  auto json = base::ParseJson(**text);
  if (!json || !(json->is_array() || json->is_null())) {
    return Fail("read the app's kinds of things: it is not a JSON list");
  }
  for (const Json& j : *json) {
    auto kind = DecodeKind(j);
    if (!kind) return Fail(Errorf("read the app's kinds of things: {}", kind.error()));
    kinds.push_back(std::move(*kind));
  }
  return kinds;
}

Result<> SaveKinds(const std::string& root, const std::vector<KindSpec>& kinds) {
  Json list = Json::array();
  for (const KindSpec& k : kinds) list.push_back(KindJson(k));
  std::string text;
  try {
    // Replaces bytes that are not valid UTF-8 instead of throwing over them; the handler below is
    // for whatever else the encoder may throw.
    text = list.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(Errorf("encode the app's kinds of things: {}", e.what()));
  }
  return privatefile::WriteReplacing(root + "/" + kKindsRel, text);
}

// Words in the table become capitals as a whole: line_items gives LineItems, user_id gives UserID,
// api_url gives APIURL. Different names can meet in one result, as line_1 and line1 both give
// Line1.
std::string Pascal(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kAcronyms = {
      {"id", "ID"},     {"url", "URL"}, {"api", "API"}, {"http", "HTTP"}, {"json", "JSON"},
      {"html", "HTML"}, {"sql", "SQL"}, {"ip", "IP"},   {"uuid", "UUID"}, {"ui", "UI"}};
  std::string out;
  for (const std::string& word : base::Split(name, "_")) {
    if (auto it = kAcronyms.find(word); it != kAcronyms.end()) {
      out += it->second;
    } else if (!word.empty()) {
      out += base::AsciiUpper(word.substr(0, 1));
      out += word.substr(1);
    }
  }
  return out;
}

// The first word stays as it is, even one from the table in Pascal: url_path gives urlPath, while
// api_url gives apiURL.
std::string LowerCamel(std::string_view name) {
  const size_t cut = name.find('_');
  if (cut == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, cut)) + Pascal(name.substr(cut + 1));
}

// Lowers the first letter unless the second is a capital, which marks an abbreviation: "Line
// items" gives "line items", but "VAT rates" stays. The locale is made once and kept; if it cannot
// be made, only A to Z count as capitals for the second letter.
std::string LowerFirst(std::string_view text) {
  // Unicode case rules whatever the process's locale says.
  static const locale_t kUnicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (text.empty()) return "";
  char32_t first = 0;
  const size_t n = base::DecodeRune(text, 0, first);
  // Text whose start does not decode is returned unchanged, as there is no letter to lower.
  if (n == 0) return std::string(text);
  char32_t second = 0;
  if (n < text.size() && base::DecodeRune(text, n, second) > 0) {
    const bool upper =
        kUnicode != nullptr ? iswupper_l(static_cast<wint_t>(second), kUnicode) != 0 : (second >= 'A' && second <= 'Z');
    if (upper) return std::string(text);
  }
  const wint_t lowered = kUnicode != nullptr ? towlower_l(static_cast<wint_t>(first), kUnicode)
                                             : static_cast<wint_t>(std::towlower(static_cast<wint_t>(first)));
  std::string out;
  base::AppendRune(out, static_cast<char32_t>(lowered));
  out += text.substr(n);
  return out;
}

// Joins with commas and a last "and": a, b, c gives "a, b and c". An empty list gives "words", so
// that a sentence built around it still has a noun.
std::string Listed(const std::vector<std::string>& words) {
  if (words.empty()) return "words";
  if (words.size() == 1) return words[0];
  std::vector<std::string> head(words.begin(), words.end() - 1);
  return Joined(head, ", ") + " and " + words.back();
}

// One more than the highest number in use, so gaps are not filled: 0001, 0002 and 0009 give 0010.
// An empty folder gives 0001, and past 9999 the number simply grows a digit. A folder that cannot
// be read is an error.
Result<std::string> NextMigration(const std::string& root) {
  const std::string dir = root + "/server/migrations";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Errorf("read {}: {}", dir, ec.message()));
  long long highest = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Without an underscore find gives npos and the whole name is the stem. 0007_clients.sql gives
    // 0007, while README.md gives itself and is passed over below because it is not a number.
    const std::string_view stem = std::string_view(name).substr(0, name.find('_'));
    long long n = 0;
    auto [end, err] = std::from_chars(stem.data(), stem.data() + stem.size(), n);
    if (err != std::errc() || end != stem.data() + stem.size()) continue;
    highest = std::max(highest, n);
  }
  // A failed increment also ends the loop, so the error is looked at again here; otherwise a
  // half-read folder could yield a number that is already taken.
  if (ec) return Fail(Errorf("read {}: {}", dir, ec.message()));
  return fmt::format("{:04d}", highest + 1);
}

// Collects the problems of the whole description, so that its writer can mend them in one go, and
// only then builds the view. `others` must hold the app's other kinds and not this one, or the
// kind would clash with itself.
Result<KindData> Blueprint::Prepare(const Project& project, std::string_view database,
                                    const std::vector<KindSpec>& others, bool grid, const KindSpec& kind) const {
  std::vector<std::string> problems;
  NameProblems(*this, "name", kind.Name, grid, problems);
  // Not applied with `grid` set, like the reserved names in NameProblems.
  if (!grid && kind.Name.ends_with("_grid")) {
    problems.push_back(fmt::format("name {} may not end in _grid: a kind's grid is kept in files called that",
                                   base::Quote(kind.Name)));
  }
  NameProblems(*this, "one", kind.One, grid, problems);
  if (kind.Name == kind.One) {
    problems.emplace_back("name is the kind and one is one of them, so they differ (clients and client)");
  }
  if (auto p = LabelProblem("label", kind.Label)) problems.push_back(*p);
  if (auto p = LabelProblem("label_one", kind.LabelOne)) problems.push_back(*p);
  if (!Contains(Icons, kind.Icon)) {
    problems.push_back(fmt::format("icon {} is not one of the kit's: {}", base::Quote(kind.Icon), Joined(Icons, ", ")));
  }
  for (const KindSpec& other : others) {
    // Names are compared crosswise, since the plural of one kind may be the singular of another:
    // with clients and client in the app, a new kind may use neither word in either place.
    if (other.Name == kind.Name || other.Name == kind.One || other.One == kind.Name || other.One == kind.One) {
      problems.push_back(fmt::format("the app already has {}: a new kind needs names of its own", other.Name));
    }
  }
  // Two names can differ and still make the same type name: line_1 and line1 both become Line1,
  // and Type and Types in the view would then be the same word.
  if (Pascal(kind.One) == Pascal(kind.Name)) {
    problems.push_back(fmt::format("one and name must make different words ({})", Pascal(kind.Name)));
  }
  if (kind.Fields.empty()) {
    problems.emplace_back("a kind has at least one field, and the first names each record");
  } else if (kind.Fields.size() > kMaxFields) {
    problems.push_back(fmt::format("a kind has at most {} fields", kMaxFields));
  }

  std::vector<std::string> type_names;
  for (const auto& [name, type] : Types) type_names.push_back(name);
  // Starts with columns no field may take, so a field called created_at is refused by the same
  // test that finds two fields of one name.
  std::set<std::string> taken{"id", "created_by", "created_at", "updated_at"};
  std::vector<Field> fields;
  Json choices = Json::array();
  Json references = Json::array();
  Json searched = Json::array();
  Json has_type = Json::object();
  // Each type of the blueprint gets an entry, false until a field uses it, so a template can ask
  // about any of them and find a value.
  for (const std::string& name : type_names) has_type[name] = false;

  for (size_t i = 0; i < kind.Fields.size(); i++) {
    const FieldSpec& f = kind.Fields[i];
    const std::string p = fmt::format("field {} ({})", i + 1, f.Name);
    if (!NameMatches(f.Name) || f.Name.size() > kMaxNameBytes) {
      problems.push_back(fmt::format(
          "{}: its name must be lower-case words joined by underscores, at most {} characters", p, kMaxNameBytes));
    } else if (Contains(SqlReserved, f.Name)) {
      problems.push_back(
          fmt::format("{}: {} is a word the database keeps for itself: choose another", p, base::Quote(f.Name)));
    }
    if (auto lp = LabelProblem(p + ": label", f.Label)) problems.push_back(*lp);
    auto type_it = Types.find(f.Type);
    if (type_it == Types.end()) {
      problems.push_back(fmt::format("{}: type {} is not one of {}", p, base::Quote(f.Type), Joined(type_names, ", ")));
      // A field of unknown type is not added to `fields`, so from here on indexes may differ from
      // those in kind.Fields. They agree again wherever no problems were found.
      continue;
    }
    const FieldType& type = type_it->second;
    if (f.Required && type.NoRequired) {
      problems.push_back(fmt::format("{}: a field of type {} always has a value, so it is never required", p, f.Type));
    }
    const bool has_options = type.NeedsSetting("options");
    if (has_options) {
      if (f.Options.size() < kMinOptions || f.Options.size() > kMaxOptions) {
        problems.push_back(fmt::format("{}: options are the {} to {} words it can be", p, kMinOptions, kMaxOptions));
      }
      for (size_t o = 0; o < f.Options.size(); o++) {
        const std::string& opt = f.Options[o];
        // The search for a repeat covers only the options before this one: in open, closed, open
        // the third is the one caught. Space at either end also makes an option bad, and is not
        // trimmed away.
        const bool bad = opt.empty() || base::TrimSpace(opt).size() != opt.size() || opt.size() > kMaxOptionBytes ||
                         std::find(f.Options.begin(), f.Options.begin() + static_cast<long>(o), opt) !=
                             f.Options.begin() + static_cast<long>(o) ||
                         HasControl(opt);
        if (bad) {
          problems.push_back(
              fmt::format("{}: each option is a few words of its own, at most {} characters, and no two the same", p,
                          kMaxOptionBytes));
          // One bad option is enough: the message states the whole rule, so further ones would
          // only repeat it.
          break;
        }
      }
    } else if (!f.Options.empty()) {
      problems.push_back(fmt::format("{}: only a field of a type with options takes them", p));
    }
    const bool has_currency = type.NeedsSetting("currency");
    if (has_currency) {
      // Checks the shape alone, three letters from A to Z, so eur is refused; the code is not
      // looked up in any list.
      const bool three = f.Currency.size() == 3 &&
                         std::all_of(f.Currency.begin(), f.Currency.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
      if (!three)
        problems.push_back(fmt::format("{}: currency is the three capital letters of one (EUR, USD, GBP)", p));
    }
    const bool reference = type.NeedsSetting("to");
    const KindSpec* to = nullptr;
    if (reference) {
      // The column of a reference adds _id to its name, so company_id would be kept as
      // company_id_id.
      if (f.Name.ends_with("_id")) {
        problems.push_back(
            fmt::format("{}: name a reference for what it is (company), and it is kept as company_id", p));
      }
      to = RefTo(f.To, others, kind);
      if (to == nullptr) {
        problems.push_back(fmt::format("{}: to {} is not a kind of thing this app has ({})", p, base::Quote(f.To),
                                       KindNames(others, kind.Name)));
      }
    } else if (!f.To.empty()) {
      problems.push_back(fmt::format("{}: only a reference takes to", p));
    }

    const std::string go_name = Pascal(f.Name);
    const std::string label = std::string(base::TrimSpace(f.Label));
    // The names a template uses for one field. A reference called company has Column company_id,
    // Go CompanyID, GoLabel CompanyLabel and LabelKey company_label; a date called due_date has
    // Column due_date and Go DueDate, with GoLabel and LabelKey empty.
    Json v = Json::object();
    v["Kind"] = kind.Name;
    v["Name"] = f.Name;
    v["Column"] = reference ? f.Name + "_id" : f.Name;
    v["Go"] = reference ? go_name + "ID" : go_name;
    v["GoName"] = go_name;
    v["GoLabel"] = reference ? go_name + "Label" : "";
    v["Var"] = LowerCamel(f.Name);
    v["Label"] = label;
    v["Lower"] = LowerFirst(label);
    v["Type"] = f.Type;
    v["Currency"] = has_currency ? f.Currency : "";
    v["LabelKey"] = reference ? f.Name + "_label" : "";
    v["Required"] = f.Required;
    v["Texty"] = type.Text;
    v["Reference"] = reference;
    v["Options"] = has_options ? Json(f.Options) : Json::array();
    v["To"] = to != nullptr ? KindRefJson(*to) : Json(nullptr);

    // A reference claims two names, so beside a reference company a text field called
    // company_label is refused as well as one called company_id.
    std::vector<std::string> columns{v["Column"].get<std::string>()};
    if (reference) columns.push_back(v["LabelKey"].get<std::string>());
    for (const std::string& column : columns) {
      if (!taken.insert(column).second) {
        problems.push_back(fmt::format("{}: {} is already a field of this kind", p, column));
      }
    }
    if (has_options) choices.push_back(v);
    if (reference) references.push_back(v);
    if (type.Searched) searched.push_back(v);
    has_type[f.Type] = true;
    // The view is moved away here, so the copies for choices, references and searched have to be
    // taken first.
    fields.push_back({&f, &type, std::move(v)});
  }

  // Taken before the next check can add a problem. When it is true there is at least one field and
  // `fields` matches kind.Fields one for one, which the uses of the first field and ListFields
  // rely on.
  const bool sound = problems.empty();
  if (sound && (kind.Fields[0].Type != "text" || !kind.Fields[0].Required)) {
    problems.emplace_back(
        "the first field names each record (a client's name, an invoice's number), so it is text and required");
  }
  std::vector<size_t> list;
  if (sound) {
    std::vector<std::string> list_problems;
    list = ListFields(fields, kind.List, list_problems);
    // With `grid` set a poor list does not stop the work: ListFields has already left out the
    // names it could not use, and the rest is shown.
    if (!grid) problems.insert(problems.end(), list_problems.begin(), list_problems.end());
  }
  if (!problems.empty()) {
    return Fail(Refuse("this kind of thing cannot be made as described:\n- " + Joined(problems, "\n- ")));
  }

  // Left until the description has passed, so a refused one never reads the migrations folder.
  auto next = NextMigration(project.Root());
  if (!next) return Fail(next.error());

  KindData data;
  const std::string label = std::string(base::TrimSpace(kind.Label));
  const std::string label_one = std::string(base::TrimSpace(kind.LabelOne));
  Json& view = data.View;
  view = Json::object();
  view["Name"] = kind.Name;
  view["One"] = kind.One;
  view["Type"] = Pascal(kind.One);
  view["Types"] = Pascal(kind.Name);
  view["Var"] = LowerCamel(kind.One);
  view["Label"] = label;
  view["LabelOne"] = label_one;
  view["Lower"] = LowerFirst(label);
  view["LowerOne"] = LowerFirst(label_one);
  view["Icon"] = kind.Icon;
  view["Database"] = database;
  view["Next"] = *next;
  view["Fields"] = Json::array();
  for (const Field& f : fields) view["Fields"].push_back(f.View);
  view["LabelField"] = fields[0].View;
  view["ListFields"] = Json::array();
  // ListNames follows the same order as ListFields in the view. MakeKind stores it, which turns a
  // list chosen by default into one written out in .kuv/kinds.json.
  for (size_t i : list) {
    view["ListFields"].push_back(fields[i].View);
    data.ListNames.push_back(fields[i].Spec->Name);
  }
  // Starts at 1 because the first field is given apart, as LabelField.
  view["DetailFields"] = Json::array();
  for (size_t i = 1; i < fields.size(); i++) view["DetailFields"].push_back(fields[i].View);
  view["Searched"] = searched;
  view["References"] = references;
  view["Choices"] = choices;
  Json referenced = Json::array();
  std::set<std::string> seen;
  bool self = false;
  // Each other kind is listed once, however many fields point at it, and the kind itself is only
  // flagged: two references to clients and one to itself give one entry and SelfReferenced true.
  for (const Json& r : references) {
    const std::string name = r["To"]["Name"].get<std::string>();
    if (name == kind.Name) {
      self = true;
    } else if (seen.insert(name).second) {
      referenced.push_back(r["To"]);
    }
  }
  view["ReferencedKinds"] = referenced;
  view["SelfReferenced"] = self;
  view["HasType"] = has_type;
  auto [add, change] = Schemas(fields);
  view["AddSchema"] = add;
  view["ChangeSchema"] = change;
  auto [find, about] = FindAction(fields, view["Lower"].get<std::string>());
  view["FindSchema"] = find;
  view["FindAbout"] = about;
  // Empty here because the parts differ from file to file; Render sets them in its own copy of the
  // view.
  view["Kit"] = Json::array();
  data.SpecFields = kind.Fields;
  return data;
}

// Joins the parts an entry names outright with those its fields' types need, a set removing
// repeats. KitFrom picks both the fields looked at and the parts taken from each type; a value
// other than form, list or record adds nothing to the entry's own.
std::vector<std::string> Blueprint::KitFor(const KindData& data, const BlueprintFile& entry) const {
  std::set<std::string> names(entry.Kit.begin(), entry.Kit.end());
  const char* chosen = entry.KitFrom == "list" ? "ListFields" : entry.KitFrom == "record" ? "DetailFields" : "Fields";
  for (const Json& f : data.View[chosen]) {
    auto type = Types.find(f["Type"].get<std::string>());
    if (type == Types.end()) continue;
    const std::vector<std::string>* parts = entry.KitFrom == "form"     ? &type->second.Form
                                            : entry.KitFrom == "list"   ? &type->second.List
                                            : entry.KitFrom == "record" ? &type->second.Record
                                                                        : nullptr;
    if (parts != nullptr) names.insert(parts->begin(), parts->end());
  }
  std::vector<std::string> out(names.begin(), names.end());
  // The set is in plain byte order, which puts "type ..." after all capitals. Sorting by SortKey
  // turns Button, Table, type Column into Button, type Column, Table; being stable, it keeps a
  // part ahead of a type-only one of the same name.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return SortKey(a) < SortKey(b); });
  return out;
}

Result<std::string> RenderTemplate(const std::string& name, std::string_view text, const Json& data) {
  texttmpl::Options options;
  // These marks replace the usual double braces, which can turn up in the generated code itself
  // and must pass through as text.
  options.Left = "<%";
  options.Right = "%>";
  options.Funcs = texttmpl::CodeFuncs();
  auto tmpl = texttmpl::Template::Parse(name, text, std::move(options));
  if (!tmpl) return Fail(Errorf("read the blueprint {}: {}", name, tmpl.error()));
  auto out = tmpl->Execute(data);
  if (!out) return Fail(Errorf("fill in the blueprint {}: {}", name, out.error()));
  return out;
}

// Renders in memory only and stops at the first failure, so the caller gets either all the wanted
// files or none. `clash` is the reason given after the path when a file is already there.
Result<std::vector<KindFile>> Blueprint::Render(const Project& project, const KindData& data,
                                                const std::function<bool(const BlueprintFile&)>& wanted,
                                                std::string_view clash, const GoFormat& format) const {
  std::vector<KindFile> files;
  for (const BlueprintFile& entry : Files) {
    if (!wanted(entry)) continue;
    // An entry without a database serves every app; one with a database is used only when it is
    // the app's.
    if (!entry.Database.empty() && entry.Database != data.View["Database"].get<std::string>()) continue;
    // The target path is a template too, filled from the same view, so it can carry the kind's
    // name or the migration number.
    auto rel = RenderTemplate("path", entry.To, data.View);
    if (!rel) return Fail(rel.error());
    Json view = data.View;
    view["Kit"] = KitFor(data, entry);
    auto text = ReadWhole(Dir + "/" + entry.Blueprint);
    if (!text) return Fail(text.error());
    auto content = RenderTemplate(fs::path(entry.Blueprint).filename().string(), *text, view);
    if (!content) return Fail(content.error());
    // Formatting doubles as a check: gofmt rejects source that does not parse, so a template that
    // yields broken Go fails here, before anything is written.
    if (rel->ends_with(".go")) {
      auto formatted = format(*content);
      if (!formatted) {
        return Fail(Errorf("the blueprint {} made Go that does not read: {}", entry.Blueprint, formatted.error()));
      }
      content = std::move(*formatted);
    }
    // Any file in the way refuses the whole kind, so a blueprint never replaces what the app
    // already has.
    if (Exists(project, *rel)) return Fail(Refuse(fmt::format("{} already exists: {}", *rel, clash)));
    files.push_back({std::move(*rel), std::move(*content)});
  }
  return files;
}

// All or nothing as far as it can be: when one write fails, the files written before it are
// deleted again. On success the paths come back in the order written.
Result<std::vector<std::string>> WriteAll(const Project& project, const std::vector<KindFile>& files) {
  std::vector<std::string> written;
  for (const KindFile& f : files) {
    auto w = project.Write(f.Rel, f.Content, "");
    if (!w) {
      // The failed write is the error; files that stay behind ride along.
      auto failed = Errorf("write {}: {}", f.Rel, w.error());
      // The failed write comes first, followed by an error for each file that could not be
      // deleted. If every deletion worked it stands alone and is returned as it is.
      std::vector<base::Error> causes{failed};
      for (const std::string& rel : written) {
        if (auto d = project.Delete(rel); !d) causes.push_back(d.error());
      }
      if (causes.size() == 1) return Fail(failed);
      return Fail(base::Error::Wrapping(failed.Message(), std::move(causes)));
    }
    written.push_back(f.Rel);
  }
  return written;
}

// Goes from what can be refused to what changes the app: reading, checking and rendering come
// first, then the files, then the list of kinds.
Result<MadeKind> MakeKind(const Project& project, std::string_view database, const KindSpec& kind,
                          const GoFormat& format) {
  auto bp = LoadBlueprint(project.Root());
  if (!bp) return Fail(bp.error());
  auto kinds = Kinds(project.Root());
  if (!kinds) return Fail(kinds.error());
  auto data = bp->Prepare(project, database, *kinds, false, kind);
  if (!data) return Fail(data.error());
  auto files = bp->Render(
      project, *data, [](const BlueprintFile&) { return true; },
      "a kind of thing called " + kind.Name + ", or one like it, is in the app already", format);
  if (!files) return Fail(files.error());
  auto written = WriteAll(project, *files);
  if (!written) return Fail(written.error());
  // The values are given by position, so their order must follow the members of KindSpec.
  KindSpec made{kind.Name, kind.One, kind.Label, kind.LabelOne, kind.Icon, data->SpecFields, data->ListNames};
  kinds->push_back(std::move(made));
  MadeKind result{std::move(*written), std::nullopt};
  // The files are in place by now, so a list that cannot be saved does not turn the result into a
  // failure; the error travels beside the written paths, and the caller has to look at it.
  if (auto saved = SaveKinds(project.Root(), *kinds); !saved) result.SaveError = saved.error();
  return result;
}

}  // namespace kuv::workshop
