// Custom tools: tools an administrator makes from a template, stored as a
// row whose settings document keeps its secret settings sealed. This makes,
// edits, tests, shows and deletes them, keeps the SQLite files database
// tools work on, and binds a stored row into a live tool for a turn.
//
// A sealed setting is "enc:" and the standard Base64 of the key ring's
// sealed bytes. Secret settings never leave through the edit view, and a
// secret sent blank on an edit keeps the stored one.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "logging/logging.h"
#include "model/config_records.h"
#include "model/identity.h"
#include "tool/template.h"
#include "tool/tool.h"

namespace kuv::crypto {
class Keyring;
}  // namespace kuv::crypto
namespace kuv::filestore {
class Store;
}  // namespace kuv::filestore
namespace kuv::store {
class ToolStore;
}  // namespace kuv::store

namespace kuv::app {

struct SkillOnHand;
class ToolSignIns;

// A kept file that SQLite cannot read, compared by identity: "that is not
// a SQLite database, so it was not kept".
extern const base::Error ErrNotADatabase;

// A setting the person typed that cannot be stored as given; carried as
// the payload of the error, so that the answer can mark the field.
struct SettingProblem {
  std::string Key;
  std::string Sentence;
};

// One kept SQLite file as the console is told of it.
struct KeptDatabase {
  std::string ID;     // "at_..."
  std::string Name;   // the uploaded file's name, "database.db" for a new one
  std::string Added;  // UTC, RFC 3339 to the second
};

// A consistent copy of a kept file in a folder of its own; Remove deletes
// the folder.
struct DatabaseCopy {
  std::string Path;
  std::function<void()> Remove;
};

// The form of a new tool of one variant, and each field's default text.
struct ToolForm {
  std::vector<tool::Section> Sections;
  base::Json Values = base::Json::object();
};

// What the console shows of a saved custom tool; every secret is blank.
struct CustomToolEdit {
  std::string Variant;
  std::string VariantLabel;
  std::string About;
  std::vector<tool::Param> Params;
  std::vector<tool::Section> Sections;
  base::Json Settings = base::Json::object();
  std::string Guide;
  std::map<std::string, std::string> ParamDescriptions;
};

// A settings action of the console: "test" when Name is empty.
struct ToolAction {
  std::string Name;
  std::string Token;  // handed back from a previous prompt
  std::map<std::string, std::string> Values;
};

// ---- Sealed settings --------------------------------------------------------

// The config with the non-empty text at every secret path sealed; a path
// that meets a non-object, a non-text or nothing is left as it is.
base::Result<std::string> SealConfigSecrets(const crypto::Keyring& keyring, std::string_view config,
                                            const std::vector<std::string>& secret_paths);
// The config with every sealed text anywhere in it opened once.
base::Result<std::string> OpenConfigSecrets(const crypto::Keyring& keyring, std::string_view config);
// Every member of nested objects under its dotted path; other values are
// leaves.
base::Json FlattenConfig(const base::Json& object);
// The description of each property of a stored input schema; none for an
// unreadable one.
std::map<std::string, std::string> ParamDescriptions(std::string_view input_schema);
// The kept file a tool's config names: with a driver that reaches no
// server, its trimmed "database"; else empty.
std::string KeptDatabaseOf(std::string_view config);

class CustomTools {
 public:
  // Everything outlives the service.
  // `sign_ins` is where the tools that sign in get their grants.
  CustomTools(store::ToolStore& tools, std::shared_ptr<const tool::TemplateRegistry> templates,
              const crypto::Keyring& keyring, const filestore::Store& databases, int64_t database_max_mb,
              std::shared_ptr<ToolSignIns> sign_ins, logging::Logger log,
              const base::Clock& clock = base::SystemClock());

  // The sign-in of the tools that act at a service as a person.
  ToolSignIns& SignIns() const { return *sign_ins_; }

  // ---- Making and changing ----------------------------------------------

  // Builds the tool from its template, tries its connection first when
  // `test` is set, seals the secrets and stores the row.
  base::Result<model::Tool> Create(const base::Context& ctx, int64_t workspace_id, std::string_view template_key,
                                   const std::vector<int64_t>& skills, tool::Input in, const model::Actor& author,
                                   bool test = true);
  // Builds the tool again under its stored name and variant; blank secrets
  // and the sign-in grant are kept while the other settings stay as they
  // were, and forgotten when they change (ToolSettingsMoved), `forgot`
  // telling whether anything stored was. A kept file no longer named is
  // removed once no other tool names it.
  base::Result<model::Tool> Update(const base::Context& ctx, int64_t workspace_id, int64_t tool_id,
                                   const std::vector<int64_t>& skills, tool::Input in, const model::Actor& editor,
                                   bool* forgot = nullptr);
  // Deletes a custom tool (the store's not-found for any other) and the
  // kept file it named, unless another tool names it too.
  base::Result<> Delete(const base::Context& ctx, int64_t workspace_id, int64_t tool_id);

  // ---- What the console shows -------------------------------------------

  base::Result<ToolForm> NewForm(std::string_view template_key, std::string_view variant) const;
  base::Result<CustomToolEdit> ForEdit(const model::Tool& row) const;
  // The template's line on what the tool connects to; empty for other tools.
  std::string Connects(const model::Tool& row) const;

  // ---- Settings actions and tests ---------------------------------------
  // The workspace goes into the context (tool::ForWorkspace) before the
  // actions; the plain tests of an edit put it there themselves.

  base::Result<tool::ActionResult> RunAction(const base::Context& ctx, std::string_view template_key,
                                             std::string_view variant, const base::Json& settings,
                                             const ToolAction& action) const;
  // A successful action of a saved tool that still has to sign in offers
  // the sign-in: `browser_nonce`, when given, receives the nonce of the
  // browser that is to finish it.
  base::Result<tool::ActionResult> RunActionForEdit(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                    int64_t tool_id, const base::Json& settings,
                                                    const ToolAction& action, std::string* browser_nonce = nullptr);
  base::Result<> Test(const base::Context& ctx, std::string_view template_key, std::string_view config) const;
  base::Result<> TestSettings(const base::Context& ctx, std::string_view template_key, std::string_view variant,
                              const base::Json& settings) const;
  base::Result<> TestEdit(const base::Context& ctx, int64_t workspace_id, int64_t tool_id, const base::Json& settings);

  // ---- Kept databases -----------------------------------------------------

  // The size limit in MiB: 100 when set to 0 or less.
  int64_t DatabaseMaxMB() const;
  // Writes the stream as a new file, proves SQLite reads it whole (else
  // ErrNotADatabase and nothing kept), then sweeps the workspace.
  base::Result<KeptDatabase> KeepDatabase(const base::Context& ctx, int64_t workspace_id, std::string_view name,
                                          std::istream& data);
  base::Result<KeptDatabase> NewDatabase(const base::Context& ctx, int64_t workspace_id);
  // filestore::ErrNoSuchFile for an id that names no file of the workspace.
  // Removes a kept file and its companions: one kept from an upload that
  // turned out to be cut short.
  void ForgetDatabase(int64_t workspace_id, std::string_view file_id) const { RemoveDatabase(workspace_id, file_id); }
  base::Result<app::DatabaseCopy> CopyDatabase(const base::Context& ctx, int64_t workspace_id,
                                               std::string_view file_id) const;

  // ---- Turns ----------------------------------------------------------------

  // The row as a live tool; nothing, with one warning, when its template is
  // unknown, its secrets do not open or it cannot be bound. `scope` goes to
  // the template: "session:<id>" for a turn.
  std::optional<tool::Tool> Bind(const model::Tool& row, std::string_view scope,
                                 const std::vector<SkillOnHand>& skills) const;

 private:
  base::Result<std::shared_ptr<const tool::Template>> TemplateOf(std::string_view key) const;
  // The edited settings made into a config with the stored secrets (and,
  // with `grant`, the stored grant) carried in; not sealed.
  base::Result<std::pair<std::shared_ptr<const tool::Template>, std::string>> EditedConfig(
      const base::Context& ctx, int64_t workspace_id, int64_t tool_id, const base::Json& settings, bool grant);
  base::Result<> ProveDatabase(const base::Context& ctx, int64_t workspace_id, std::string_view file_id) const;
  void RemoveDatabase(int64_t workspace_id, std::string_view file_id) const;
  // Removes the file unless a custom tool of the workspace still names it.
  void RemoveUnlessNamed(const base::Context& ctx, int64_t workspace_id, std::string_view file_id) const;
  void SweepDatabases(const base::Context& ctx, int64_t workspace_id) const;

  store::ToolStore& tools_;
  std::shared_ptr<const tool::TemplateRegistry> templates_;
  const crypto::Keyring& keyring_;
  const filestore::Store& databases_;
  int64_t database_max_mb_;
  std::shared_ptr<ToolSignIns> sign_ins_;
  logging::Logger log_;
  const base::Clock& clock_;
};

}  // namespace kuv::app
