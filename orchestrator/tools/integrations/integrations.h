// integrations: the gateway through which an agent finds and runs the tools
// of the outside services its workspace connected, without carrying them
// all in its context. The source registers the gateway's declaration and
// binds it for each turn over that turn's services and on-demand tools.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tool/tool.h"
#include "tools/source.h"

namespace kuv::tools::integrations {

// What the gateway reads at each call: the connected services and the
// tools held back from the model. An empty function reads as no entries.
using ServiceList = std::function<std::vector<Service>()>;
using HeldTools = std::function<std::vector<tool::Schema>()>;

// The gateway's declaration, made afresh on each call. Its "call"
// operation is carried out by the turn runner, which runs the named tool
// under that tool's own approval.
tool::Schema Schema();
// Answers "services", "tools" and "describe"; a "call" that reaches it was
// not one the turn could run.
tool::Handler New(ServiceList services, HeldTools held);

base::Result<tool::Result> ListServices(const ServiceList& services, const HeldTools& held);
// The held tools of a service named by name or alias, sorted by name.
base::Result<tool::Result> ListTools(const HeldTools& held, std::string_view service);
// The held tool of exactly that name, with its arguments.
base::Result<tool::Result> Describe(const HeldTools& held, std::string_view name);
// The success that says nothing matched, with every held tool's name.
base::Result<tool::Result> NothingBy(const HeldTools& held, std::string_view message);
// The schema's service is `service` in any case, or its name begins with
// `service` and "_" in any case.
bool BelongsTo(std::string_view service, const tool::Schema& schema);
// Up to and including the first "." or line break after the first
// character; else the whole text, cut at 160 bytes with "…".
std::string FirstSentence(std::string_view text);

// The source of the gateway: Schema, New over no services at start, and
// New over the turn's services and on-demand tools in each turn.
std::shared_ptr<Source> NewSource();

// The gateway's handler over the services and the turn's on-demand tools.
using Gateway = std::function<tool::Handler(std::vector<Service>, std::function<std::vector<tool::Schema>()>)>;

// Registers `declared` (the gateway over no services) at start; in
// kServices a loadout that holds "integrations" gets `gateway` over the
// turn's services and its on-demand tools as they are then.
std::shared_ptr<Source> NewSource(tool::Tool declared, Gateway gateway);

}  // namespace kuv::tools::integrations
