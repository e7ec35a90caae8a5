// The calendar template: tools that read one calendar account (a CalDAV
// server, iCloud, a published link, or a hosted service) and change its
// events once a person approves each change.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "calendartool/actions.h"
#include "calendartool/http.h"
#include "calendartool/settings.h"
#include "tool/template.h"

namespace kuv::calendartool {

// Used when the constructor is given no other base. The turn tests pass loopback addresses
// instead, so a fixture can stand in for either service.
inline constexpr std::string_view kDefaultGoogleBase = "https://www.googleapis.com/calendar/v3";
inline constexpr std::string_view kDefaultGraphBase = "https://graph.microsoft.com/v1.0";

// Holds no account of its own: a method that works on one tool takes that tool's configuration
// text. The turn tests show the order of calls: Build turns settings into a schema and a
// configuration, and that same text then goes to Bind or BindGranted, to the validator and to the
// card listener.
class CalendarTemplate final : public tool::Template,
                               public tool::GrantedTemplate,
                               public tool::ValidatedTemplate,
                               public tool::GrantedValidatedTemplate,
                               public tool::CardTemplate,
                               public tool::Displayed {
 public:
  CalendarTemplate(Zones zones, std::shared_ptr<const Client> client, const base::Clock& clock,
                   std::string google_base = std::string(kDefaultGoogleBase),
                   std::string graph_base = std::string(kDefaultGraphBase));

  base::Result<tool::Handler> Bind(std::string_view config, std::string_view tool_name) const override;
  base::Result<tool::Instance> Build(const tool::Input& in) const override;
  base::Result<std::string> Config(std::string_view variant, const base::Json& settings) const override;
  std::string Connects(std::string_view config) const override;
  std::string DefaultDescription() const override;
  std::string DefaultGuide() const override;
  std::string Description() const override;
  tool::Documentation Documentation(std::string_view config) const override;
  base::Result<std::vector<tool::Section>> Fields(std::string_view variant) const override;
  std::string Name() const override { return "calendar"; }
  std::vector<tool::Param> Params() const override;
  std::vector<std::string> SecretPaths(std::string_view variant) const override;
  base::Result<void> Test(const base::Context& ctx, std::string_view config) const override;
  std::string Title() const override { return "Calendar"; }
  std::vector<tool::Variant> Variants() const override;

  // For tools whose access comes from a sign-in: the grant supplies the tokens, where Bind has
  // only what the configuration holds.
  base::Result<tool::Handler> BindGranted(std::string_view config, std::string_view tool_name,
                                          std::shared_ptr<tool::Grant> grant) const override;
  bool Connectable(std::string_view config) const override;
  base::Result<tool::SignIn> SignIn(std::string_view config) const override;

  tool::Validator Validator(std::string_view config) const override;
  tool::Validator ValidatorGranted(std::string_view config, std::shared_ptr<tool::Grant> grant) const override;
  // The grant may be null, as for a CalDAV tool that logs in with a username and password.
  tool::CardListener Cards(std::string_view config, std::shared_ptr<tool::Grant> grant) const override;
  tool::Display Display() const override;

 private:
  // Takes the parsed configuration, not its text. The type is written calendartool::Config because
  // plain Config names the method above inside this class.
  base::Result<tool::Handler> Handler(const calendartool::Config& config, std::shared_ptr<tool::Grant> grant) const;

  // Every method besides the constructor is const, so no call can replace this once the template
  // is built.
  Setup setup_;
};

}  // namespace kuv::calendartool
