// The sources of the server's own tools and the templates of its custom
// tools, each in the one list a new family of tools joins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "tools/conversation/readback.h"

namespace kuv::tool {
class Machines;
class TemplateRegistry;
}  // namespace kuv::tool

namespace kuv::datasource::query {
class KeptFiles;
}

namespace kuv::tools {
struct Deps;
class Sources;
}  // namespace kuv::tools

namespace kuv::tools::delegation {
class BackgroundWork;
}

namespace kuv::tools::email {
class Uploads;
}

namespace kuv::app {

class Stoppable;

// Adds every source this server has, in the order of registration.
// `background` gives the background agents the main agent's tools ask
// after, when the server runs them; `look_back` the main agent's reading
// back of its conversation.
void AddToolSources(tools::Sources& sources, const tools::Deps& deps,
                    std::function<tools::delegation::BackgroundWork*()> background = {},
                    tools::conversation::ReadBack look_back = {});

// What the templates are made with: the computers their tools may run on,
// the files the query tools keep their databases in, the person's zone for
// the calendar, the uploads an e-mail may attach, and where a template that
// holds connections is handed to be stopped at shutdown.
struct TemplateDeps {
  tool::Machines* Machines = nullptr;
  datasource::query::KeptFiles* KeptDatabases = nullptr;
  std::function<std::string(const base::Context&, int64_t user_id)> Zones;
  std::shared_ptr<const tools::email::Uploads> Uploads;
  std::function<void(std::shared_ptr<Stoppable>)> StopAtShutdown;
};

// Adds every template of custom tools this server has, in the order of
// registration.
void AddToolTemplates(tool::TemplateRegistry& templates, const TemplateDeps& deps);

}  // namespace kuv::app
