/*
 * Turns what a person types into a template's form into a stored, runnable tool, and keeps the
 * SQLite files such tools may name. Settings are checked, built into a JSON config by the
 * template, sealed at the template's secret paths and saved as a row; Bind later opens that config
 * and asks the same template for a handler. An edit rebuilds the config from the form and the
 * stored row together, so blank secrets and the sign-in carry over unless the settings now point
 * elsewhere. Database files are written before a tool names them, and go when no custom tool of
 * the workspace names them any more, at once or in a later sweep.
 */
#include "app/customtools.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "app/keptsecrets.h"
#include "app/toolsignin.h"
#include "app/turninputs.h"
#include "base/base64.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "crypto/keyring.h"
#include "datasource/datasource.h"
#include "filestore/filestore.h"
#include "model/ids.h"
#include "model/record.h"
#include "store/config.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Json;
using base::Result;

// KeepDatabase wraps this as a cause beside the detailed error, so a caller can tell a file that
// failed its check from one that could not be written.
const base::Error ErrNotADatabase = base::Error::Sentinel("that is not a SQLite database, so it was not kept");

namespace {

// A database file opened for one check or copy; the check's or the copy's
// outcome is what counts.
void ClosePool(datasource::Pool& pool, const logging::Logger& log) {
  if (auto closed = pool.Close(); !closed) log.Debug().Err(closed.error()).Msg("a kept database did not close");
}

// Marks a text in a config as sealed: the prefix, then base64 of what the keyring returned.
// SealConfigSecrets writes it and OpenSealed strips it, so stored rows depend on this exact value.
constexpr std::string_view kSealed = "enc:";
constexpr std::string_view kPlainSealed = "a setting may not begin with enc:";
constexpr std::string_view kNewDatabaseName = "database.db";
// How long the sweep leaves a file that no tool names. A database is kept before the tool that
// will name it is saved, so without this wait one person's upload could remove another's still
// waiting for its form to be submitted.
constexpr auto kUnusedFor = std::chrono::hours(24);
// The files SQLite may keep beside a database.
constexpr std::array<std::string_view, 4> kDatabaseFiles = {"", "-wal", "-shm", "-journal"};

bool Sealed(std::string_view text) { return text.starts_with(kSealed); }

// Splits at dots, keeping empty steps: "auth.token" gives "auth" and "token", and an empty path
// gives one empty step. The result therefore has at least one element, which SetLeaf relies on
// when it calls back().
std::vector<std::string> Steps(std::string_view path) {
  std::vector<std::string> steps;
  size_t start = 0;
  for (size_t dot; (dot = path.find('.', start)) != std::string_view::npos; start = dot + 1) {
    steps.emplace_back(path.substr(start, dot - start));
  }
  steps.emplace_back(path.substr(start));
  return steps;
}

// The text at a dotted path through objects; nothing when a step is
// missing or not an object, or the value is not a text.
std::optional<std::string> LeafString(const Json& root, std::string_view path) {
  const Json* at = &root;
  for (const auto& step : Steps(path)) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(step);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// Sets the text at a dotted path, making objects of missing or other steps.
void SetLeaf(Json& root, std::string_view path, std::string text) {
  // The root must already be an object; the callers pass what ReadObject accepted. With {"a": 1}
  // and the path "a.b", the 1 is discarded and the result is {"a": {"b": text}}.
  Json* at = &root;
  const auto steps = Steps(path);
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    Json& next = (*at)[steps[i]];
    if (!next.is_object()) next = Json::object();
    at = &next;
  }
  (*at)[steps.back()] = std::move(text);
}

// Parse failures and values that are not objects both come back with the same leading words, taken
// from what, so the caller's message reads the same either way.
Result<Json> ReadObject(std::string_view config, std::string_view what) {
  auto j = model::ParseJsonText(config);
  if (!j) return Fail(Errorf("{}: {}", what, j.error()));
  if (!j->is_object()) return Fail(Errorf("{}: {}", what, base::Error("not a JSON object")));
  return std::move(*j);
}

Result<std::string> Encode(const Json& j) {
  auto text = base::EncodeJson(j);
  if (!text) return Fail(text.error());
  return std::move(*text);
}

// Expects a text that begins with the prefix and cuts its four characters without looking, so
// callers test Sealed first. Bad base64 and a keyring that refuses the bytes are told apart in the
// message.
Result<std::string> OpenSealed(const crypto::Keyring& keyring, std::string_view text) {
  auto raw = base::Base64Decode(text.substr(kSealed.size()));
  if (!raw) return Fail(Errorf("decode sealed value: {}", raw.error()));
  auto opened = keyring.Open(*raw);
  if (!opened) return Fail(Errorf("open sealed value: {}", opened.error()));
  return std::move(*opened);
}

// Opens sealed texts in place wherever they sit, going by the prefix and not by a list of secret
// paths. That is why a plain setting may not begin with it. An opened text is not looked at again,
// so a secret whose own words begin with enc: comes out unchanged. The first failure stops the
// walk, with earlier members already opened.
Result<> OpenValue(const crypto::Keyring& keyring, Json& v) {
  if (v.is_object() || v.is_array()) {
    // Ranging over a JSON object yields its values, so objects and arrays can share this loop.
    for (auto& member : v) {
      if (auto r = OpenValue(keyring, member); !r) return r;
    }
    return {};
  }
  if (!v.is_string() || !Sealed(v.get_ref<const std::string&>())) return {};
  auto opened = OpenSealed(keyring, v.get_ref<const std::string&>());
  if (!opened) return Fail(opened.error());
  v = std::move(*opened);
  return {};
}

// A config keeps its variant under "driver". An unreadable config, a missing driver or one that is
// not a text all give an empty variant, not an error.
std::string DriverName(std::string_view config) {
  auto j = model::ParseJsonText(config);
  if (!j || !j->is_object()) return "";
  auto it = j->find("driver");
  return it != j->end() && it->is_string() ? it->get<std::string>() : "";
}

// A value of the settings as the person typed it.
std::string Printed(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Collects leaves under dotted keys: {"auth": {"user": "x"}, "port": 5} becomes {"auth.user": "x",
// "port": 5}. Arrays count as leaves and are copied whole, and an empty object leaves nothing
// behind.
void FlattenInto(const Json& object, const std::string& prefix, Json& out) {
  for (const auto& [key, value] : object.items()) {
    const std::string path = prefix.empty() ? key : fmt::format("{}.{}", prefix, key);
    if (value.is_object()) {
      FlattenInto(value, path, out);
    } else {
      out[path] = value;
    }
  }
}

// A plain setting that reads as a sealed value would be opened as one when
// the tool runs, and its opening would fail: it is refused where it is
// typed. Secret settings are sealed whatever they hold, and the grant is
// the server's own.
Result<> CheckPlainSettings(const std::vector<std::string>& secret_paths, const Json& settings,
                            const std::string& prefix = "") {
  if (!settings.is_object()) return {};
  for (const auto& [key, value] : settings.items()) {
    // The path comes out the same whether the settings are nested or already keyed by dotted
    // names: {"auth": {"token": "x"}} and {"auth.token": "x"} both give "auth.token", the form
    // secret_paths uses.
    const std::string path = prefix.empty() ? key : fmt::format("{}.{}", prefix, key);
    if (path == "grant" || path.starts_with("grant.")) continue;
    if (value.is_object()) {
      if (auto r = CheckPlainSettings(secret_paths, value, path); !r) return r;
      continue;
    }
    if (!value.is_string() || !Sealed(value.get_ref<const std::string&>())) continue;
    if (std::find(secret_paths.begin(), secret_paths.end(), path) != secret_paths.end()) continue;
    // The payload carries the path beside the message, so a caller can tie the problem to one
    // field without parsing the text.
    return Fail(base::Error::WithPayload(fmt::format("{}: {}", path, kPlainSealed),
                                         SettingProblem{path, std::string(kPlainSealed)}));
  }
  return {};
}

// Blank secrets of the edited settings take the stored values.
Result<> CarryIntoSettings(const crypto::Keyring& keyring, const std::vector<std::string>& secret_paths,
                           std::string_view stored, Json& settings) {
  // The two sides have different shapes: settings are looked up by the whole dotted path as one
  // key, while the stored config is nested and walked step by step. With nothing stored or no
  // secret paths there is nothing to carry.
  if (secret_paths.empty() || base::TrimSpace(stored).empty() || !settings.is_object()) return {};
  auto old = ReadObject(stored, "read config");
  if (!old) return Fail(old.error());
  for (const auto& path : secret_paths) {
    auto given = settings.find(path);
    // A value of spaces alone counts as blank here, so it does not replace a stored secret.
    if (given != settings.end() && !base::TrimSpace(Printed(*given)).empty()) continue;
    auto leaf = LeafString(*old, path);
    if (!leaf || !Sealed(*leaf)) continue;
    auto opened = OpenSealed(keyring, *leaf);
    if (!opened) return Fail(opened.error());
    // The carried secret goes in as plain text, because the template builds from plain values;
    // sealing comes after the build.
    if (!opened->empty()) settings[path] = std::move(*opened);
  }
  return {};
}

// Empty secrets of a built config take the stored values.
Result<std::string> CarrySecrets(const crypto::Keyring& keyring, const std::vector<std::string>& secret_paths,
                                 std::string_view built, std::string_view stored) {
  // Works on the nested config a template has built, after CarryIntoSettings has worked on the
  // form, and fills secret paths the build still left empty or absent. A text already there wins.
  // The result holds plain secrets, so a caller that stores it must seal it first.
  auto out = ReadObject(built, "read config");
  if (!out) return Fail(out.error());
  auto old = ReadObject(stored, "read config");
  if (!old) return Fail(old.error());
  for (const auto& path : secret_paths) {
    auto now = LeafString(*out, path);
    if (now && !now->empty()) continue;
    auto leaf = LeafString(*old, path);
    if (!leaf || !Sealed(*leaf)) continue;
    auto opened = OpenSealed(keyring, *leaf);
    if (!opened) return Fail(opened.error());
    SetLeaf(*out, path, std::move(*opened));
  }
  return Encode(*out);
}

// The stored sign-in grant replaces whatever the new config holds there.
Result<std::string> CarryGrant(std::string_view config, std::string_view stored) {
  // The grant is copied exactly as stored, so whatever in it is sealed stays sealed. Update
  // therefore calls this after sealing the rest. When the stored config has no grant, the new
  // config is returned as it came, without being parsed.
  auto old = ReadObject(stored, "read the tool's stored settings");
  if (!old) return Fail(old.error());
  auto grant = old->find("grant");
  if (grant == old->end()) return std::string(config);
  auto out = ReadObject(config, "read the edited settings");
  if (!out) return Fail(out.error());
  (*out)["grant"] = *grant;
  return Encode(*out);
}

// "5 March 2026".
std::string SpokenDate(base::Time t) {
  static constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                               "May",       "June",     "July",     "August",
                                                               "September", "October",  "November", "December"};
  // Flooring to whole days drops the time of day, and no time zone is applied. Months count from
  // 1, so March is 3 and takes index 2 of the table.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{} {} {}", static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()));
}

// The note that points the model at the skills written for a tool.
std::string SkillNote(const std::vector<SkillOnHand>& skills) {
  // Needs at least one skill, since the example in the text uses the first one's handle; Bind
  // checks for that before calling.
  std::string note = fmt::format(
      "WRITTEN PROCEDURES FOR THIS ABILITY. Somebody documented how to use this one, and what they wrote is the "
      "specific detail this guide does not carry: the exact paths, what the codes mean, the order things have to "
      "happen in. Read it before working any of that out yourself, with load_skill, for example load_skill(skill: "
      "\"{}\").\n",
      skills.front().Handle);
  for (const auto& s : skills) {
    note += fmt::format("\n- {}", s.Handle);
    // The name is added in brackets only when it says something the handle does not.
    if (!s.Name.empty() && s.Name != s.Handle) note += fmt::format(" ({})", s.Name);
  }
  return note;
}

}  // namespace

// ---- Sealed settings --------------------------------------------------------

Result<std::string> SealConfigSecrets(const crypto::Keyring& keyring, std::string_view config,
                                      const std::vector<std::string>& secret_paths) {
  // The values at the secret paths must be plain. A text that already begins with the prefix is
  // sealed a second time, because a real secret may begin that way, and opening takes off one
  // layer. Empty secrets stay empty, which is how an edit later recognises one that was never set.
  auto j = ReadObject(config, "read config");
  if (!j) return Fail(j.error());
  for (const auto& path : secret_paths) {
    auto leaf = LeafString(*j, path);
    if (!leaf || leaf->empty()) continue;
    auto sealed = keyring.Seal(*leaf);
    if (!sealed) return Fail(sealed.error());
    SetLeaf(*j, path, std::string(kSealed) + base::Base64Encode(*sealed));
  }
  return Encode(*j);
}

// Needs no secret paths: it finds sealed texts by their prefix, so those inside the sign-in grant
// are opened too. If one value fails the whole call fails, and no half-opened config is returned.
// A config with nothing sealed passes through with the same values, so plain and mixed configs may
// both be given.
Result<std::string> OpenConfigSecrets(const crypto::Keyring& keyring, std::string_view config) {
  auto j = model::ParseJsonText(config);
  if (!j) return Fail(Errorf("read config: {}", j.error()));
  if (auto r = OpenValue(keyring, *j); !r) return Fail(r.error());
  return Encode(*j);
}

Json FlattenConfig(const Json& object) {
  Json out = Json::object();
  if (object.is_object()) FlattenInto(object, "", out);
  return out;
}

// Reads properties.<name>.description from a stored JSON schema. A schema that cannot be read
// gives an empty map, which lets callers fall back to the template's own wording.
std::map<std::string, std::string> ParamDescriptions(std::string_view input_schema) {
  std::map<std::string, std::string> out;
  auto j = base::ParseJson(input_schema);
  if (!j || !j->is_object()) return out;
  auto props = j->find("properties");
  if (props == j->end() || !props->is_object()) return out;
  for (const auto& [key, prop] : props->items()) {
    if (!prop.is_object()) continue;
    auto d = prop.find("description");
    if (d != prop.end() && d->is_string()) out[key] = d->get<std::string>();
  }
  return out;
}

// Gives the id of the kept file a config names, or an empty string when it names none, which
// callers take as nothing to remove. It reads the config as stored, without opening secrets. An
// unreadable config or an unknown driver also counts as naming none.
std::string KeptDatabaseOf(std::string_view config) {
  auto j = base::ParseJson(config);
  if (!j || !j->is_object()) return "";
  auto text = [&](const char* key) {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? std::string(base::TrimSpace(it->get<std::string>())) : std::string();
  };
  auto driver = datasource::Get(base::AsciiLower(text("driver")));
  if (!driver) return "";
  // A driver with an endpoint field is reached at an address, so its "database" setting is not the
  // id of a kept file and must not lead to a removal.
  for (const auto& f : driver->Fields()) {
    if (f.Endpoint) return "";
  }
  return text("database");
}

// ---- The service ------------------------------------------------------------

CustomTools::CustomTools(store::ToolStore& tools, std::shared_ptr<const tool::TemplateRegistry> templates,
                         const crypto::Keyring& keyring, const filestore::Store& databases, int64_t database_max_mb,
                         std::shared_ptr<ToolSignIns> sign_ins, logging::Logger log, const base::Clock& clock)
    : tools_(tools),
      templates_(std::move(templates)),
      keyring_(keyring),
      databases_(databases),
      database_max_mb_(database_max_mb),
      sign_ins_(std::move(sign_ins)),
      log_(std::move(log)),
      clock_(clock) {}

// Turns an unknown key into an error, so callers can dereference the result. The shared pointer
// keeps the template alive while they use it.
Result<std::shared_ptr<const tool::Template>> CustomTools::TemplateOf(std::string_view key) const {
  auto tmpl = templates_->Get(key);
  if (!tmpl) return Fail(Errorf("unknown tool template {}", base::Quote(key)));
  return tmpl;
}

// Each step can still refuse before anything is stored: alias, plain settings, build, optional
// connection test, sealing, then the row. The test comes before sealing because the template
// expects plain secrets.
Result<model::Tool> CustomTools::Create(const Context& ctx, int64_t workspace_id, std::string_view template_key,
                                        const std::vector<int64_t>& skills, tool::Input in, const model::Actor& author,
                                        bool test) {
  auto tmpl = TemplateOf(template_key);
  if (!tmpl) return Fail(tmpl.error());
  // A tool without an alias gets one made from its display name. A name that yields nothing is
  // refused, since the agent would have no word to call the tool by.
  if (base::TrimSpace(in.Alias).empty()) {
    in.Alias = tool::AliasFrom(in.DisplayName);
    if (in.Alias.empty()) {
      return Fail("give this tool a name with letters in it, so the agent has something to call it by");
    }
  }
  const auto secret_paths = (*tmpl)->SecretPaths(in.Variant);
  if (auto r = CheckPlainSettings(secret_paths, in.Settings); !r) return Fail(r.error());
  auto built = (*tmpl)->Build(in);
  if (!built) return Fail(built.error());
  if (test) {
    if (auto r = (*tmpl)->Test(tool::ForWorkspace(ctx, workspace_id), built->Config); !r) {
      return Fail(Errorf("this server could not be connected to, so the tool was not created: {}", r.error()));
    }
  }
  auto sealed = SealConfigSecrets(keyring_, built->Config, secret_paths);
  if (!sealed) return Fail(Errorf("secure the tool's secrets: {}", sealed.error()));

  model::Tool row;
  row.WorkspaceID = workspace_id;
  row.Name = built->Schema.Name;
  row.Kind = std::string(tool::kCustom);
  // The template's key is stored with the row, since editing and binding look the template up
  // again from it.
  row.Template = std::string(template_key);
  row.FriendlyName = built->Schema.FriendlyName;
  row.Description = built->Schema.Description;
  row.InputSchema = built->Schema.InputSchema;
  row.Risk = built->Schema.Risk;
  row.Config = std::move(*sealed);
  row.Guide = built->Guide;
  row.Status = "active";
  row.Skills = skills;
  // An approval choice left unset means no approval for a new tool; on an edit it means keep what
  // is stored.
  row.RequiresApproval = in.RequiresApproval.value_or(false);
  if (auto r = tools_.CreateCustom(ctx, row, author); !r) return Fail(r.error());
  return row;
}

// Rebuilds the row from the edited settings, then decides whether the stored secrets may stay.
// When forgot is given, it tells whether a stored secret or sign-in was dropped. It is set before
// the row is saved, so read it only when the call succeeds.
Result<model::Tool> CustomTools::Update(const Context& ctx, int64_t workspace_id, int64_t tool_id,
                                        const std::vector<int64_t>& skills, tool::Input in, const model::Actor& editor,
                                        bool* forgot) {
  auto row = tools_.GetByID(ctx, workspace_id, tool_id);
  if (!row) return Fail(row.error());
  if (row->Kind != tool::kCustom) return Fail("only a custom tool can be edited this way");
  auto tmpl = TemplateOf(row->Template);
  if (!tmpl) return Fail(tmpl.error());

  // An edit never renames a tool or changes its variant.
  const std::string prefix = row->Template + "_";
  // Takes the template's prefix off the stored name: with template "sql", the name "sql_orders"
  // gives the alias "orders". The stored name itself is not written back.
  in.Alias = row->Name.starts_with(prefix) ? row->Name.substr(prefix.size()) : row->Name;
  in.Variant = DriverName(row->Config);
  const auto secret_paths = (*tmpl)->SecretPaths(in.Variant);
  if (auto r = CheckPlainSettings(secret_paths, in.Settings); !r) return Fail(r.error());
  std::vector<std::string> blank;  // the secrets this edit does not enter
  // Noted before the stored secrets are carried in. Afterwards a carried secret would look just
  // like one the person had entered, and the branch for moved settings could not tell which to
  // drop.
  for (const auto& path : secret_paths) {
    auto given = in.Settings.is_object() ? in.Settings.find(path) : in.Settings.end();
    if (!in.Settings.is_object() || given == in.Settings.end() || base::TrimSpace(Printed(*given)).empty()) {
      blank.push_back(path);
    }
  }
  if (auto r = CarryIntoSettings(keyring_, secret_paths, row->Config, in.Settings); !r) {
    return Fail(Errorf("preserve the tool's secrets: {}", r.error()));
  }
  auto built = (*tmpl)->Build(in);
  if (!built) return Fail(built.error());
  auto stored = ReadObject(row->Config, "read config");
  if (!stored) return Fail(stored.error());
  auto rebuilt = ReadObject(built->Config, "read config");
  if (!rebuilt) return Fail(rebuilt.error());
  // A starting value only; both branches below replace it before it is used.
  Result<std::string> config = Fail("no config");
  // At the secret paths the two sides differ in form, sealed in the stored config and plain in the
  // rebuilt one, so the paths are handed along with them.
  if (ToolSettingsMoved(*stored, *rebuilt, secret_paths)) {
    // Settings that point elsewhere keep only the secrets entered with
    // them; the sign-in was made for the old ones.
    bool had = stored->contains("grant");
    // These paths were filled from the stored row before the build, so they must be emptied again,
    // or an old password would go to the new address. A path that holds no text is skipped,
    // because SetLeaf would create it.
    for (const auto& path : blank) {
      auto leaf = LeafString(*stored, path);
      had = had || (leaf && !leaf->empty());
      if (LeafString(*rebuilt, path)) SetLeaf(*rebuilt, path, "");
    }
    rebuilt->erase("grant");
    if (forgot != nullptr) *forgot = had;
    auto encoded = Encode(*rebuilt);
    if (!encoded) return Fail(encoded.error());
    config = SealConfigSecrets(keyring_, *encoded, secret_paths);
    if (!config) return Fail(Errorf("secure the tool's secrets: {}", config.error()));
  } else {
    if (forgot != nullptr) *forgot = false;
    // The order matters: carried secrets arrive plain and must be sealed, while the grant comes
    // from the stored row as it is and would not match the plain text that sealing expects.
    auto carried = CarrySecrets(keyring_, secret_paths, built->Config, row->Config);
    if (!carried) return Fail(Errorf("preserve the tool's secrets: {}", carried.error()));
    auto sealed = SealConfigSecrets(keyring_, *carried, secret_paths);
    if (!sealed) return Fail(Errorf("secure the tool's secrets: {}", sealed.error()));
    config = CarryGrant(*sealed, row->Config);
    if (!config) return Fail(config.error());
  }
  row->FriendlyName = built->Schema.FriendlyName;
  row->Description = built->Schema.Description;
  row->InputSchema = built->Schema.InputSchema;
  row->Risk = built->Schema.Risk;

  // Read before the next line overwrites the stored config, which is the last place the old file's
  // id can be found.
  const std::string kept = KeptDatabaseOf(row->Config);
  row->Config = std::move(*config);
  row->Guide = built->Guide;
  row->Skills = skills;
  if (in.RequiresApproval) row->RequiresApproval = *in.RequiresApproval;
  if (auto r = tools_.UpdateCustom(ctx, *row, editor); !r) return Fail(r.error());
  // Runs after the save for two reasons: a failed save leaves the old config still needing its
  // file, and until the save this very tool would be listed as naming it.
  if (!kept.empty() && KeptDatabaseOf(row->Config) != kept) RemoveUnlessNamed(ctx, workspace_id, kept);
  return std::move(*row);
}

// The row is read first because its config names the file, and the file is looked at after the
// deletion so that the deleted tool no longer counts as using it.
Result<> CustomTools::Delete(const Context& ctx, int64_t workspace_id, int64_t tool_id) {
  auto row = tools_.GetByID(ctx, workspace_id, tool_id);
  if (!row) return Fail(row.error());
  if (auto r = tools_.Delete(ctx, workspace_id, tool_id); !r) return r;
  if (row->Kind == tool::kCustom) RemoveUnlessNamed(ctx, workspace_id, KeptDatabaseOf(row->Config));
  return {};
}

// ---- What the console shows -------------------------------------------

Result<ToolForm> CustomTools::NewForm(std::string_view template_key, std::string_view variant) const {
  auto tmpl = TemplateOf(template_key);
  if (!tmpl) return Fail(tmpl.error());
  auto sections = (*tmpl)->Fields(variant);
  if (!sections) return Fail(sections.error());
  ToolForm form;
  form.Sections = std::move(*sections);
  // Every field gets a value, even an empty default, so the form finds each key present.
  for (const auto& s : form.Sections) {
    for (const auto& f : s.Fields) form.Values[f.Key] = f.Default;
  }
  return form;
}

// Builds the edit form from the stored row, with the template supplying sections, labels and
// fallbacks. Secrets are opened along the way but blanked in the settings before the view is
// returned.
Result<CustomToolEdit> CustomTools::ForEdit(const model::Tool& row) const {
  CustomToolEdit view;
  view.Variant = DriverName(row.Config);
  std::string config = row.Config;
  // A value that cannot be opened does not stop the form: the config is then shown as stored, so
  // the person can still enter the secret again.
  if (auto opened = OpenConfigSecrets(keyring_, row.Config)) {
    config = std::move(*opened);
  } else {
    log_.Warn().Err(opened.error()).Str("tool", row.Name).Msg("a stored value could not be opened for the form");
  }
  auto object = ReadObject(config, "read config");
  if (!object) return Fail(object.error());
  // The variant already has its own place in the view and cannot be changed by an edit, so it is
  // not offered as a setting.
  object->erase("driver");
  // Field keys are dotted paths, so flattening lets each field find its value with a single
  // lookup.
  const Json leaves = FlattenConfig(*object);
  view.ParamDescriptions = ParamDescriptions(row.InputSchema);
  view.Guide = row.Guide;

  auto tmpl = templates_->Get(row.Template);
  // Without its template the tool still gets a view, with its variant, guide and parameter
  // descriptions but no sections or settings.
  if (!tmpl) return view;
  auto sections = tmpl->Fields(view.Variant);
  if (!sections) return Fail(Errorf("build the tool's form: {}", sections.error()));
  view.Sections = std::move(*sections);
  for (const auto& s : view.Sections) {
    for (const auto& f : s.Fields) {
      // Copying by field key keeps out stored values that no field asks for.
      if (auto it = leaves.find(f.Key); it != leaves.end()) view.Settings[f.Key] = *it;
    }
  }
  view.Params = tmpl->Params();
  view.About = tmpl->Description();
  for (const auto& v : tmpl->Variants()) {
    if (v.Key == view.Variant) view.VariantLabel = v.Label;
  }
  const auto secret_paths = tmpl->SecretPaths(view.Variant);
  // The key stays and the value goes: a blank secret sent back tells Update to keep the stored
  // one.
  for (const auto& path : secret_paths) {
    if (view.Settings.contains(path)) view.Settings[path] = "";
  }
  for (const auto& p : view.Params) {
    if (base::TrimSpace(view.ParamDescriptions[p.Key]).empty()) view.ParamDescriptions[p.Key] = p.Description;
  }
  for (const auto& s : view.Sections) {
    for (const auto& f : s.Fields) {
      if (f.Type != "select" || f.Default.empty()) continue;
      // Secrets are passed over because they were just blanked. A default put there would come
      // back as an entered value and replace the stored secret.
      if (f.Secret || std::find(secret_paths.begin(), secret_paths.end(), f.Key) != secret_paths.end()) continue;
      auto it = view.Settings.find(f.Key);
      if (it == view.Settings.end() || Printed(*it).empty()) view.Settings[f.Key] = f.Default;
    }
  }
  return view;
}

// The template is given the config as stored, with its secrets still sealed. A tool of another
// kind or with an unknown template gives an empty string.
std::string CustomTools::Connects(const model::Tool& row) const {
  if (row.Kind != tool::kCustom) return "";
  auto tmpl = templates_->Get(row.Template);
  return tmpl ? tmpl->Connects(row.Config) : "";
}

// ---- Settings actions and tests ---------------------------------------

namespace {

// Shared by the actions on new and on stored tools. The config may be plain or partly sealed,
// since it is opened here first. A template with actions of its own gets the name and a JSON
// request with the token and values; others know just "test", which is also what an empty name
// means.
Result<tool::ActionResult> RunOn(const crypto::Keyring& keyring, const Context& ctx, const tool::Template& tmpl,
                                 std::string_view config, const ToolAction& action) {
  auto opened = OpenConfigSecrets(keyring, config);
  if (!opened) return Fail(Errorf("open the tool's secrets: {}", opened.error()));
  const std::string name = action.Name.empty() ? "test" : action.Name;
  if (const auto* acting = dynamic_cast<const tool::ActionTemplate*>(&tmpl)) {
    Json values = Json::object();
    for (const auto& [k, v] : action.Values) values[k] = v;
    auto request = base::EncodeJson(Json{{"token", action.Token}, {"values", std::move(values)}});
    if (!request) return Fail(Errorf("encode the request: {}", request.error()));
    return acting->Action(ctx, *opened, name, *request);
  }
  if (name != "test") return Fail(Errorf("this tool has no {} action", base::Quote(name)));
  tool::ActionResult result;
  // A connection that fails is an answer for the person, not an error of the call: it comes back
  // as a result whose OK is unset, with the reason as its message.
  if (auto r = tmpl.Test(ctx, *opened); !r) {
    result.Message = r.error().Message();
    return result;
  }
  result.OK = true;
  result.Message = "Connected successfully.";
  return result;
}

}  // namespace

// Works from typed settings alone, with no stored row to take blank secrets or a sign-in from.
Result<tool::ActionResult> CustomTools::RunAction(const Context& ctx, std::string_view template_key,
                                                  std::string_view variant, const Json& settings,
                                                  const ToolAction& action) const {
  auto tmpl = TemplateOf(template_key);
  if (!tmpl) return Fail(tmpl.error());
  if (auto r = CheckPlainSettings((*tmpl)->SecretPaths(variant), settings); !r) return Fail(r.error());
  auto config = (*tmpl)->Config(variant, settings);
  if (!config) return Fail(config.error());
  auto result = RunOn(keyring_, ctx, **tmpl, *config, action);
  if (!result || !result->OK) return result;
  const auto* granted = dynamic_cast<const tool::GrantedTemplate*>(tmpl->get());
  // A service that needs a sign-in cannot have one before its tool exists, so the plain success
  // message is replaced with one that says what to do next.
  if (granted && granted->Connectable(*config) && base::TrimSpace(tool::TokensOf(*config).AccessToken).empty()) {
    result->Message =
        "These settings are complete. Nothing can be tested until somebody signs in: create the tool, then sign in "
        "to the service to connect it.";
  }
  return result;
}

Result<std::pair<std::shared_ptr<const tool::Template>, std::string>> CustomTools::EditedConfig(
    const Context& ctx, int64_t workspace_id, int64_t tool_id, const Json& settings, bool grant) {
  auto row = tools_.GetByID(ctx, workspace_id, tool_id);
  if (!row) return Fail(row.error());
  if (row->Kind != tool::kCustom) return Fail("only a custom tool can be tested this way");
  auto tmpl = TemplateOf(row->Template);
  if (!tmpl) return Fail(tmpl.error());
  const std::string variant = DriverName(row->Config);
  const auto secret_paths = (*tmpl)->SecretPaths(variant);
  if (auto r = CheckPlainSettings(secret_paths, settings); !r) return Fail(r.error());
  // A copy, since the stored secrets are written into it and the caller's settings must stay as
  // given.
  Json edited = settings.is_object() ? settings : Json::object();
  if (auto r = CarryIntoSettings(keyring_, secret_paths, row->Config, edited); !r) {
    return Fail(Errorf("preserve the tool's secrets: {}", r.error()));
  }
  auto config = (*tmpl)->Config(variant, edited);
  if (!config) return Fail(config.error());
  auto carried = CarrySecrets(keyring_, secret_paths, *config, row->Config);
  if (!carried) return Fail(Errorf("preserve the tool's secrets: {}", carried.error()));
  // Builds what an edit would test, without saving. The secrets in the result are plain, but a
  // grant added here keeps its stored form, so a caller asking for it must run the config through
  // OpenConfigSecrets before reading tokens.
  if (!grant) return std::pair{*tmpl, std::move(*carried)};
  auto with_grant = CarryGrant(*carried, row->Config);
  if (!with_grant) return Fail(with_grant.error());
  return std::pair{*tmpl, std::move(*with_grant)};
}

// Runs the action on the edited settings joined with the stored secrets and sign-in, then, for a
// template that signs in, replaces the message with the state of that connection.
Result<tool::ActionResult> CustomTools::RunActionForEdit(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                                         int64_t tool_id, const Json& settings,
                                                         const ToolAction& action, std::string* browser_nonce) {
  auto edited = EditedConfig(ctx, workspace_id, tool_id, settings, true);
  if (!edited) return Fail(edited.error());
  const auto& [tmpl, config] = *edited;
  auto result = RunOn(keyring_, ctx, *tmpl, config, action);
  if (!result) return result;
  // A tool that signs in says whether it is connected.
  const auto* granted = dynamic_cast<const tool::GrantedTemplate*>(tmpl.get());
  // Failures and answers that still prompt the person keep their own message, as do templates
  // without a sign-in.
  if (!granted || !result->OK || result->Prompt) return result;
  auto opened = OpenConfigSecrets(keyring_, config);
  // Trouble opening the config at this point leaves the action's own result standing.
  if (!opened || !granted->Connectable(*opened)) return result;
  const tool::Tokens tokens = tool::TokensOf(*opened);
  if (base::TrimSpace(tokens.AccessToken).empty()) {
    // No access token means nobody has signed in yet, so the sign-in is begun here and its page is
    // offered with the result. If it cannot be started the result stays OK and only the message
    // changes, since the settings themselves passed.
    auto start = sign_ins_->BeginToolConnect(ctx, workspace_id, tool_id, user_id);
    if (!start) {
      result->Message =
          fmt::format("These settings are correct, but the sign-in could not be started: {}", start.error().Message());
      return result;
    }
    result->Message = "These settings are correct. Now sign in to the service to finish connecting.";
    result->Visit = std::move(start->AuthorizeURL);
    result->Visiting = "Connect";
    // The nonce travels apart from the result, for the caller to handle; a caller that passes null
    // does not receive it.
    if (browser_nonce) *browser_nonce = std::move(start->BrowserNonce);
    return result;
  }
  std::string message = "Connected";
  if (!tokens.ConnectedByName.empty()) message += fmt::format(" by {}", tokens.ConnectedByName);
  // With a date and no name the whole message reads "Connected on 5 March 2026. These settings are
  // correct."
  if (tokens.ConnectedAt) message += fmt::format(" on {}", SpokenDate(*tokens.ConnectedAt));
  result->Message = fmt::format("{}. These settings are correct.", message);
  return result;
}

// Takes a config in its stored form and opens it first; TestSettings builds one from typed values,
// where nothing is sealed yet.
Result<> CustomTools::Test(const Context& ctx, std::string_view template_key, std::string_view config) const {
  auto tmpl = TemplateOf(template_key);
  if (!tmpl) return Fail(tmpl.error());
  auto opened = OpenConfigSecrets(keyring_, config);
  if (!opened) return Fail(Errorf("open the tool's secrets: {}", opened.error()));
  return (*tmpl)->Test(ctx, *opened);
}

Result<> CustomTools::TestSettings(const Context& ctx, std::string_view template_key, std::string_view variant,
                                   const Json& settings) const {
  auto tmpl = TemplateOf(template_key);
  if (!tmpl) return Fail(tmpl.error());
  if (auto r = CheckPlainSettings((*tmpl)->SecretPaths(variant), settings); !r) return Fail(r.error());
  auto config = (*tmpl)->Config(variant, settings);
  if (!config) return Fail(config.error());
  return (*tmpl)->Test(ctx, *config);
}

Result<> CustomTools::TestEdit(const Context& ctx, int64_t workspace_id, int64_t tool_id, const Json& settings) {
  auto edited = EditedConfig(ctx, workspace_id, tool_id, settings, false);
  if (!edited) return Fail(edited.error());
  // The grant was not asked for, so the config holds plain secrets and can go to the template
  // without being opened.
  return edited->first->Test(tool::ForWorkspace(ctx, workspace_id), edited->second);
}

// ---- Kept databases -----------------------------------------------------

int64_t CustomTools::DatabaseMaxMB() const { return database_max_mb_ <= 0 ? 100 : database_max_mb_; }

// Writes the file, proves it, then sweeps old ones. The id returned is what a tool's "database"
// setting must hold; until a saved tool names it, the file lives on the sweep's waiting time
// alone.
Result<KeptDatabase> CustomTools::KeepDatabase(const Context& ctx, int64_t workspace_id, std::string_view name,
                                               std::istream& data) {
  auto id = model::NewUID(model::kAttachmentPrefix);
  if (!id) return Fail(Errorf("start keeping the database: {}", id.error()));
  // Shifting by 20 turns megabytes into bytes: 100 MB becomes 104857600. The write can fail for
  // reasons other than size, so the message says "may be" and carries the cause.
  if (auto written = databases_.Write(workspace_id, *id, data, DatabaseMaxMB() << 20); !written) {
    return Fail(base::Error::Wrapping(
        fmt::format("the database could not be kept; it may be larger than {} MB", DatabaseMaxMB()),
        {written.error()}));
  }
  if (auto proven = ProveDatabase(ctx, workspace_id, *id); !proven) {
    // Removes the side files as well, since opening the file for the check may have left some
    // beside it.
    RemoveDatabase(workspace_id, *id);
    return Fail(base::Error::Wrapping(ErrNotADatabase.Message(), {ErrNotADatabase, proven.error()}));
  }
  // Sweeping here ties the clean-up to new files arriving. The file just written is too recent to
  // be taken.
  SweepDatabases(ctx, workspace_id);
  return KeptDatabase{*id, std::string(name),
                      base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now()))};
}

// SQLite reads a file of no bytes as a valid database with no tables, so an empty stream passes
// the same check as an upload.
Result<KeptDatabase> CustomTools::NewDatabase(const Context& ctx, int64_t workspace_id) {
  std::istringstream empty;
  return KeepDatabase(ctx, workspace_id, kNewDatabaseName, empty);
}

Result<> CustomTools::ProveDatabase(const Context& ctx, int64_t workspace_id, std::string_view file_id) const {
  auto path = databases_.Path(workspace_id, file_id);
  if (!path) return Fail(path.error());
  auto driver = datasource::Get("sqlite");
  if (!driver) return Fail("the SQLite driver is not registered");
  datasource::Config c;
  c.Driver = "sqlite";
  c.Database = *path;
  auto pool = driver->Connect(c);
  if (!pool) return Fail(pool.error());
  Result<> proven = (*pool)->Ping(ctx);
  // A file that opens can still be damaged past its first page: SQLite's
  // own check reads every page once.
  if (proven) {
    auto check = driver->Query(ctx, **pool, "PRAGMA quick_check", {}, 0);
    if (!check) {
      proven = Fail(check.error());
    } else if (check->Rows.size() != 1 || check->Rows[0].empty() || check->Rows[0][0] != "ok") {
      proven = Fail("the database failed its integrity check");
    }
  }
  // Closed before returning, because KeepDatabase removes the file when the check fails.
  ClosePool(**pool, log_);
  return proven;
}

// Makes a copy in a temporary folder of its own and returns its path with a function that deletes
// the folder. The caller must run that function when done with the copy; on failure here the
// folder is already removed.
Result<app::DatabaseCopy> CustomTools::CopyDatabase(const Context& ctx, int64_t workspace_id,
                                                    std::string_view file_id) const {
  auto path = databases_.Path(workspace_id, file_id);
  if (!path) return Fail(filestore::ErrNoSuchFile);
  struct stat st {};
  // Looked at before connecting, because SQLite by default creates a database that is missing, and
  // the caller would then receive an empty copy. A folder or a device is refused too.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(filestore::ErrNoSuchFile);

  std::string folder = (std::filesystem::temp_directory_path() / "kuv-database-XXXXXX").string();
  // mkdtemp replaces the six X's in the string itself, so folder holds the real name from here on.
  // The new folder is open to its owner alone.
  if (::mkdtemp(folder.data()) == nullptr) {
    return Fail(Errorf("make room for the copy: {}", base::Error(std::strerror(errno))));
  }
  // The folder's name is captured by value because this function outlives the call inside the
  // returned copy. The error code form of remove_all reports a failure there instead of throwing,
  // and it is ignored.
  auto remove = [folder] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  };
  auto driver = datasource::Get("sqlite");
  if (!driver) {
    remove();
    return Fail("the SQLite driver is not registered");
  }
  datasource::Config c;
  c.Driver = "sqlite";
  c.Database = *path;
  auto pool = driver->Connect(c);
  if (!pool) {
    remove();
    return Fail(pool.error());
  }
  const std::string copy = folder + "/copy.db";
  // VACUUM INTO writes one complete file, including changes that still sit in the write-ahead log,
  // which copying the main file alone would miss. It refuses a target that already has content,
  // which a new folder rules out. Binding the path spares it any quoting.
  auto copied = driver->Exec(ctx, **pool, "VACUUM INTO ?", {Json(copy)});
  // Closed before the outcome is checked, so success and failure both pass through here.
  ClosePool(**pool, log_);
  if (!copied) {
    remove();
    return Fail(Errorf("copy the database: {}", copied.error()));
  }
  return app::DatabaseCopy{copy, remove};
}

void CustomTools::RemoveDatabase(int64_t workspace_id, std::string_view file_id) const {
  // An empty id would turn the bare suffixes into file names.
  if (file_id.empty()) return;
  // For the id "f1" this goes through "f1", "f1-wal", "f1-shm" and "f1-journal". A failure is
  // logged and the rest are still tried.
  for (std::string_view suffix : kDatabaseFiles) {
    const std::string name = std::string(file_id) + std::string(suffix);
    if (auto r = databases_.Remove(workspace_id, name); !r) {
      log_.Warn().Err(r.error()).Str("database", name).Msg("a kept database could not be removed");
    }
  }
}

void CustomTools::RemoveUnlessNamed(const Context& ctx, int64_t workspace_id, std::string_view file_id) const {
  if (file_id.empty()) return;
  auto tools = tools_.List(ctx, workspace_id);
  if (!tools) {
    // The sweep removes it once it is unused.
    log_.Warn()
        .Err(tools.error())
        .Str("database", file_id)
        .Msg("a kept database was left: the tools could not be listed");
    return;
  }
  // Two tools may name the same file, so one of them letting go is not enough. The list is read
  // after the change was saved, so it shows what is in use now.
  for (const auto& t : *tools) {
    if (t.Kind == tool::kCustom && KeptDatabaseOf(t.Config) == file_id) return;
  }
  RemoveDatabase(workspace_id, file_id);
}

void CustomTools::SweepDatabases(const Context& ctx, int64_t workspace_id) const {
  // Files are listed before tools, so a tool saved between the two readings still protects its
  // file, and a file that arrives in between is not considered.
  auto files = databases_.List(workspace_id);
  if (!files || files->empty()) return;
  auto tools = tools_.List(ctx, workspace_id);
  // Without the list of tools a used file cannot be told from an unused one, so nothing is
  // removed.
  if (!tools) {
    log_.Warn().Err(tools.error()).Msg("kept databases were not swept: the tools could not be listed");
    return;
  }
  std::set<std::string> named;
  for (const auto& t : *tools) {
    if (t.Kind != tool::kCustom) continue;
    const std::string id = KeptDatabaseOf(t.Config);
    if (id.empty()) continue;
    // Side files are protected along with the database: an old "-wal" may hold changes not yet
    // written into the main file.
    for (std::string_view suffix : kDatabaseFiles) named.insert(id + std::string(suffix));
  }
  const base::Time before = clock_.Now() - kUnusedFor;
  for (const auto& f : *files) {
    // At noon on Tuesday an unnamed file last changed at 13:00 on Monday stays, and one from 11:00
    // on Monday goes. A file exactly 24 hours old goes too.
    if (named.contains(f.Name) || f.Modified > before) continue;
    if (auto r = databases_.Remove(workspace_id, f.Name); !r) {
      log_.Warn().Err(r.error()).Str("database", f.Name).Msg("an unused database could not be removed");
    }
  }
}

// ---- Turns ----------------------------------------------------------------

std::optional<tool::Tool> CustomTools::Bind(const model::Tool& row, std::string_view scope,
                                            const std::vector<SkillOnHand>& skills) const {
  // Turns a stored row into a tool a turn can call. Whatever prevents that is logged as a warning
  // and gives nullopt, so the caller can go on without this tool.
  auto tmpl = templates_->Get(row.Template);
  if (!tmpl) {
    log_.Warn().Str("tool", row.Name).Str("template", row.Template).Msg("custom tool references an unknown template");
    return std::nullopt;
  }
  auto opened = OpenConfigSecrets(keyring_, row.Config);
  if (!opened) {
    log_.Warn().Err(opened.error()).Str("tool", row.Name).Msg("custom tool secrets could not be opened");
    return std::nullopt;
  }
  const auto* granted = dynamic_cast<const tool::GrantedTemplate*>(tmpl.get());
  std::shared_ptr<tool::Grant> grant;
  Result<tool::Handler> handler = Fail("not bound");
  // A grant is made only when the template signs in and this config calls for it; otherwise it
  // stays null. The handler, validator and cards below share the one object.
  if (granted && granted->Connectable(*opened)) {
    grant = sign_ins_->GrantFor(row.WorkspaceID, row.ID, tool::TokensOf(*opened));
    handler = granted->BindGranted(*opened, scope, grant);
  } else {
    handler = tmpl->Bind(*opened, scope);
  }
  if (!handler) {
    log_.Warn().Err(handler.error()).Str("tool", row.Name).Msg("custom tool could not be bound");
    return std::nullopt;
  }

  // The guide written for this tool wins over the template's default, and the note about skills
  // follows whichever was chosen, or stands alone when both are blank.
  std::string guide = base::TrimSpace(row.Guide).empty() ? tmpl->DefaultGuide() : row.Guide;
  if (!skills.empty()) {
    guide = base::TrimSpace(guide).empty() ? SkillNote(skills) : fmt::format("{}\n\n{}", guide, SkillNote(skills));
  }
  // Given the stored config and not the opened one, so the secrets sealed in it do not reach the
  // documentation in plain form.
  const tool::Documentation doc = tmpl->Documentation(row.Config);
  std::string description(base::TrimSpace(row.Description));
  if (const auto note = base::TrimSpace(doc.Note); !note.empty()) {
    description = description.empty() ? std::string(note) : fmt::format("{}\n\n{}", description, note);
  }
  std::map<std::string, std::string> descriptions;
  for (auto& [key, text] : ParamDescriptions(row.InputSchema)) {
    // Blank descriptions are left out, so they are not handed on as empty replacements.
    if (!base::TrimSpace(text).empty()) descriptions[key] = std::move(text);
  }

  tool::Tool t;
  t.Schema.Name = row.Name;
  t.Schema.FriendlyName = row.FriendlyName;
  t.Schema.Description = std::move(description);
  // The schema is made afresh from the template's present parameters, with just the descriptions
  // taken from the row, so a changed parameter also reaches tools stored earlier.
  t.Schema.InputSchema = tool::InputSchema(tmpl->Params(), descriptions);
  t.Schema.Kind = std::string(tool::kCustom);
  t.Schema.Risk = row.Risk;
  t.Schema.RequiresApproval = row.RequiresApproval;
  // The guide field holds JSON, so dump turns the text into a quoted and escaped JSON string.
  if (!base::TrimSpace(guide).empty()) t.Schema.Guide = Json(guide).dump();
  for (auto topic : doc.Topics) {
    // Topic ids get the tool's name in front so that two tools from one template do not collide:
    // "joins" of "sql_orders" becomes "sql_orders/joins". The edges take the same prefix, or they
    // would point at ids that no longer exist.
    topic.ID = fmt::format("{}/{}", row.Name, topic.ID);
    for (auto& e : topic.Edges) e.To = fmt::format("{}/{}", row.Name, e.To);
    t.Schema.Topics.push_back(std::move(topic));
  }
  t.Handle = std::move(*handler);
  const auto* granted_validated = dynamic_cast<const tool::GrantedValidatedTemplate*>(tmpl.get());
  // The validator that knows the grant comes first; without a grant, or without such a validator,
  // the plain one is used. A template with neither leaves Validate unset.
  if (grant && granted_validated) {
    t.Validate = granted_validated->ValidatorGranted(*opened, grant);
  } else if (const auto* validated = dynamic_cast<const tool::ValidatedTemplate*>(tmpl.get())) {
    t.Validate = validated->Validator(*opened);
  }
  // The grant is null here for a tool without a sign-in, and the template is given it all the
  // same.
  if (const auto* carded = dynamic_cast<const tool::CardTemplate*>(tmpl.get())) t.Card = carded->Cards(*opened, grant);
  return t;
}

}  // namespace kuv::app
