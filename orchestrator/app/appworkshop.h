// The tools of a person's apps in one turn: in the conversation that builds
// an app, the app-building tools over that one app, with the computer's
// terminal and file-writing tools taken away; and what the system prompt
// says of the person's apps.
#pragma once

#include <set>
#include <string>

#include "app/turninputs.h"
#include "base/context.h"
#include "base/error.h"
#include "tool/registry.h"

namespace kuv::app {

class App;

// Adds the app tools of the turn to its loadout and gives back what the
// prompt shows of the person's apps; nothing without apps.
base::Result<AppsView> AppendAppTools(App& a, const base::Context& ctx, tool::Loadout& loadout,
                                      const ProfileRequest& req);

// Takes the named tools out of the loadout's schemas, on-demand schemas and
// handlers, keeping the order of the rest.
void WithoutTools(tool::Loadout& loadout, const std::set<std::string, std::less<>>& names);

}  // namespace kuv::app
