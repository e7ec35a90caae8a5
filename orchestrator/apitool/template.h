// The "api" template: custom tools that connect an agent to one HTTP API,
// with the form of each kind of authentication, the building and binding
// of a tool, its sign-in settings, its connection test and how its calls
// are shown.
#pragma once

#include <memory>

#include "apitool/call.h"
#include "apitool/http.h"
#include "apitool/tokens.h"
#include "tool/template.h"

namespace kuv::apitool {

class APITemplate final : public tool::Template, public tool::GrantedTemplate, public tool::Displayed {
 public:
  // `client` and `tokens` are shared by every API tool of the server;
  // `machines` (may be null) reaches APIs from a person's computer.
  APITemplate(std::shared_ptr<const Client> client, std::shared_ptr<Tokens> tokens, tool::Machines* machines);

  base::Result<tool::Handler> Bind(std::string_view config, std::string_view tool_name) const override;
  base::Result<tool::Instance> Build(const tool::Input& in) const override;
  base::Result<std::string> Config(std::string_view variant, const base::Json& settings) const override;
  std::string Connects(std::string_view) const override { return "HTTP API"; }
  std::string DefaultDescription() const override;
  std::string DefaultGuide() const override;
  std::string Description() const override;
  tool::Documentation Documentation(std::string_view config) const override;
  base::Result<std::vector<tool::Section>> Fields(std::string_view variant) const override;
  std::string Name() const override { return "api"; }
  std::vector<tool::Param> Params() const override;
  std::vector<std::string> SecretPaths(std::string_view variant) const override;
  base::Result<void> Test(const base::Context& ctx, std::string_view config) const override;
  std::string Title() const override { return "HTTP API"; }
  std::vector<tool::Variant> Variants() const override;

  base::Result<tool::Handler> BindGranted(std::string_view config, std::string_view tool_name,
                                          std::shared_ptr<tool::Grant> grant) const override;
  bool Connectable(std::string_view config) const override;
  base::Result<tool::SignIn> SignIn(std::string_view config) const override;

  tool::Display Display() const override;

 private:
  base::Result<tool::Handler> Handler(std::string_view config, std::shared_ptr<tool::Grant> grant) const;

  std::shared_ptr<const Client> client_;
  std::shared_ptr<Tokens> tokens_;
  tool::Machines* machines_;
};

}  // namespace kuv::apitool
