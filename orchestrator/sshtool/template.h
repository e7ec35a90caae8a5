// The template "ssh": a custom tool that runs commands on one SSH server
// under a command policy, with pooled connections, sign-in questions
// relayed to the person, and a connection test that walks an administrator
// through those questions.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sshtool/calls.h"
#include "sshtool/pool.h"
#include "tool/template.h"

namespace kuv::sshtool {

// The console tests waiting for an administrator's answer.
class PendingTests {
 public:
  explicit PendingTests(base::Duration life) : life_(life) {}
  void Add(const std::string& token, std::shared_ptr<SignIn> s);
  std::shared_ptr<SignIn> Take(const std::string& token);

 private:
  struct Entry {
    std::shared_ptr<SignIn> S;
    base::SteadyTime Expires;
  };
  const base::Duration life_;
  std::mutex mu_;
  std::map<std::string, Entry> by_token_;
};

class SSHTemplate final : public tool::Template,
                          public tool::Displayed,
                          public tool::ActionTemplate,
                          public tool::ValidatedTemplate {
 public:
  // `machines` (may be null) reaches servers through a person's computer.
  explicit SSHTemplate(tool::Machines* machines, base::Duration code_window = std::chrono::seconds(60));
  ~SSHTemplate() override { Close(); }

  // Ends the running commands, then the connections.
  void Close();

  base::Result<tool::Handler> Bind(std::string_view config, std::string_view owner) const override;
  base::Result<tool::Instance> Build(const tool::Input& in) const override;
  base::Result<std::string> Config(std::string_view variant, const base::Json& settings) const override;
  std::string Connects(std::string_view) const override { return "SSH"; }
  std::string DefaultDescription() const override;
  std::string DefaultGuide() const override;
  std::string Description() const override;
  tool::Documentation Documentation(std::string_view config) const override;
  base::Result<std::vector<tool::Section>> Fields(std::string_view variant) const override;
  std::string Name() const override { return "ssh"; }
  std::vector<tool::Param> Params() const override;
  std::vector<std::string> SecretPaths(std::string_view variant) const override;
  base::Result<void> Test(const base::Context& ctx, std::string_view config) const override;
  std::string Title() const override { return "Connect to SSH Server"; }
  std::vector<tool::Variant> Variants() const override { return {{"ssh", "SSH"}}; }
  // Before any card: a command the policy refuses is refused, and the card
  // of one it lets run names it, destructive only when it is dangerous.
  tool::Validator Validator(std::string_view config) const override;

  tool::Display Display() const override;

  base::Result<tool::ActionResult> Action(const base::Context& ctx, std::string_view config, std::string_view action,
                                          std::string_view body) const override;

 private:
  tool::ActionResult NextStep(const base::Context& ctx, const std::shared_ptr<SignIn>& s) const;

  tool::Machines* machines_;
  const base::Duration code_window_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Sessions> sessions_;
  std::unique_ptr<PendingTests> pending_;
  std::once_flag closed_;
};

// The administrator's sentence for a failed connection.
std::string ConnectionFailure(const base::Error& e);

}  // namespace kuv::sshtool
