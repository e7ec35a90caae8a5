/*
 * Fills the two lists the server's tools come from: the sources of its built-in tools and the
 * templates of its custom ones. AddToolSources passes the shared dependencies on to the sources
 * that take them and moves its two callbacks into the conversation and delegation sources.
 * AddToolTemplates makes one shared object for each family of templates and hands it to the
 * registry. The SSH template gets a second owner, a stopper passed to StopAtShutdown, through
 * which its connections are closed.
 */
#include "app/toolkit.h"

#include "apitool/template.h"
#include "app/seams.h"
#include "base/clock.h"
#include "calendartool/template.h"
#include "datasource/query/template.h"
#include "mail/conn.h"
#include "sshtool/template.h"
#include "tool/template.h"
#include "tools/brain/brain.h"
#include "tools/conversation/conversation.h"
#include "tools/currenttime/currenttime.h"
#include "tools/delegation/delegation.h"
#include "tools/email/template.h"
#include "tools/httprequest/httprequest.h"
#include "tools/integrations/integrations.h"
#include "tools/listmodels/listmodels.h"
#include "tools/machine/offers/offers.h"
#include "tools/recall/recall.h"
#include "tools/setmodelstatus/setmodelstatus.h"
#include "tools/skills/skills.h"
#include "tools/toolguide/toolguide.h"

namespace kuv::app {

namespace {

// Closes the SSH tools' running commands and connections at shutdown.
class ClosesSSH final : public Stoppable {
 public:
  // Shares ownership, so the template still exists when Stop runs, whatever has become of the
  // registry.
  explicit ClosesSSH(std::shared_ptr<sshtool::SSHTemplate> ssh) : ssh_(std::move(ssh)) {}
  void Stop() override { ssh_->Close(); }

 private:
  std::shared_ptr<sshtool::SSHTemplate> ssh_;
};

}  // namespace

// The order of the calls matters: registration stops at the first name already held, which leaves
// the later sources out.
void AddToolSources(tools::Sources& sources, const tools::Deps& deps,
                    std::function<tools::delegation::BackgroundWork*()> background,
                    tools::conversation::ReadBack look_back) {
  sources.Add(tools::currenttime::NewSource(deps));
  sources.Add(tools::recall::NewSource(deps));
  sources.Add(tools::integrations::NewSource());
  sources.Add(tools::listmodels::NewSource(deps));
  sources.Add(tools::setmodelstatus::NewSource(deps));
  sources.Add(tools::httprequest::NewSource(deps));
  sources.Add(tools::toolguide::NewSource());
  sources.Add(tools::brain::NewSource(deps));
  sources.Add(tools::skills::NewSource(deps));
  sources.Add(tools::conversation::NewSource(std::move(look_back)));
  // A function is passed instead of a pointer, so the background work is looked up when asked for,
  // not while the sources are added.
  sources.Add(tools::delegation::NewSource(std::move(background)));
  sources.Add(tools::machine::NewSource(deps));
}

void AddToolTemplates(tool::TemplateRegistry& templates, const TemplateDeps& deps) {
  auto query = std::make_shared<datasource::query::QueryTemplate>(deps.Machines);
  // Must come before the move below, which leaves `query` null.
  query->KeptDatabases(deps.KeptDatabases);
  templates.Add(std::move(query));
  templates.Add(std::make_shared<apitool::APITemplate>(nullptr, nullptr, deps.Machines));
  templates.Add(std::make_shared<calendartool::CalendarTemplate>(
      deps.Zones, std::make_shared<calendartool::Client>(calendartool::ClientOptions{}), base::SystemClock()));
  auto ssh = std::make_shared<sshtool::SSHTemplate>(deps.Machines);
  // Copied, not moved, because the stopper below needs the same object.
  templates.Add(ssh);
  // The caller must have set StopAtShutdown: calling an empty std::function throws.
  deps.StopAtShutdown(std::make_shared<ClosesSSH>(std::move(ssh)));
  templates.Add(
      std::make_shared<tools::email::EmailTemplate>(mail::SystemRoots(), nullptr, base::SystemClock(), deps.Uploads));
}

}  // namespace kuv::app
