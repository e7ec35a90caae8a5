// The "query" template: the kind of custom tool that connects an agent to
// one database. An administrator picks a driver, fills in the settings form,
// and the template turns it into a stored document and a tool named
// "query_" + alias; at run time it binds a stored document to the call
// handler of run.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "datasource/query/run.h"
#include "datasource/query/settings.h"
#include "tool/template.h"
#include "tool/tool.h"

namespace kuv::datasource::query {

// The SQLite files the installation keeps, by workspace and file id.
class KeptFiles {
 public:
  virtual ~KeptFiles() = default;
  virtual base::Result<std::string> Path(int64_t workspace_id, const std::string& file_id) = 0;
};

class QueryTemplate final : public tool::Template, public tool::Displayed {
 public:
  // `machines` may be null (no chat application can carry connections);
  // `guards` defaults to the process's cache.
  explicit QueryTemplate(tool::Machines* machines = nullptr, GuardCache* guards = nullptr);
  // Kept SQLite files become reachable through `kept`.
  QueryTemplate& KeptDatabases(KeptFiles* kept);

  base::Result<tool::Handler> Bind(std::string_view document, std::string_view tool_name) const override;
  // For a database the server worked out itself: the connection is used as
  // given and never carried through the chat application.
  base::Result<tool::Handler> BindAsGiven(std::string_view document) const;
  base::Result<tool::Instance> Build(const tool::Input& in) const override;
  // The form's flat settings as the stored document, checked.
  base::Result<std::string> Config(std::string_view variant, const base::Json& settings) const override;
  // The driver's label, or empty for an unknown driver.
  std::string Connects(std::string_view document) const override;
  std::string DefaultDescription() const override;
  std::string DefaultGuide() const override;
  std::string Description() const override;
  tool::Documentation Documentation(std::string_view document) const override;
  base::Result<std::vector<tool::Section>> Fields(std::string_view variant) const override;
  std::string Name() const override { return "query"; }
  std::vector<tool::Param> Params() const override;
  std::vector<std::string> SecretPaths(std::string_view variant) const override;
  // Opens the connection, pings it and checks the policy's names against
  // the database; the workspace comes from the context (tool::ForWorkspace).
  base::Result<void> Test(const base::Context& ctx, std::string_view document) const override;
  std::string Title() const override { return "Query Database"; }
  std::vector<tool::Variant> Variants() const override;
  tool::Display Display() const override;

  // The per-call step of Bind: a kept file becomes its path.
  base::Result<datasource::Config> Opened(int64_t workspace_id, const datasource::Config& c) const;

 private:
  tool::Machines* machines_;
  GuardCache* guards_;
  KeptFiles* kept_ = nullptr;
};

}  // namespace kuv::datasource::query
