// The e-mail connection template: an administrator connects one mailbox
// (Gmail with an app password, Google Workspace or Microsoft 365 through
// the organisation's own OAuth client, iCloud Mail, or any IMAP and SMTP
// server) as a custom tool, which lists folders, searches and reads mail
// without marking it read, and sends once a person approves the card.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "tool/template.h"
#include "tools/email/calls.h"

namespace kuv::tools::email {

class EmailTemplate final : public tool::Template,
                            public tool::GrantedTemplate,
                            public tool::ValidatedTemplate,
                            public tool::CardTemplate,
                            public tool::Displayed {
 public:
  // `dial` unset means the plain dialer; `uploads` may be null (nothing
  // can then be attached).
  EmailTemplate(mail::Roots roots, mail::Dialer dial, const base::Clock& clock, std::shared_ptr<const Uploads> uploads);

  base::Result<tool::Handler> Bind(std::string_view config, std::string_view tool_name) const override;
  base::Result<tool::Instance> Build(const tool::Input& in) const override;
  base::Result<std::string> Config(std::string_view variant, const base::Json& settings) const override;
  std::string Connects(std::string_view config) const override;
  std::string DefaultDescription() const override;
  std::string DefaultGuide() const override;
  std::string Description() const override;
  tool::Documentation Documentation(std::string_view config) const override;
  base::Result<std::vector<tool::Section>> Fields(std::string_view variant) const override;
  std::string Name() const override { return "email"; }
  std::vector<tool::Param> Params() const override;
  std::vector<std::string> SecretPaths(std::string_view variant) const override;
  base::Result<void> Test(const base::Context& ctx, std::string_view config) const override;
  std::string Title() const override { return "Email"; }
  std::vector<tool::Variant> Variants() const override;

  base::Result<tool::Handler> BindGranted(std::string_view config, std::string_view tool_name,
                                          std::shared_ptr<tool::Grant> grant) const override;
  bool Connectable(std::string_view config) const override;
  base::Result<tool::SignIn> SignIn(std::string_view config) const override;

  tool::Validator Validator(std::string_view config) const override;
  tool::CardListener Cards(std::string_view config, std::shared_ptr<tool::Grant> grant) const override;
  tool::Display Display() const override;

 private:
  Mailroom room_;
};

}  // namespace kuv::tools::email
