// The small rules of a loadout that depend on nothing but their inputs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/turninputs.h"
#include "base/error.h"
#include "base/json.h"
#include "tool/tool.h"

namespace kuv::app {

// The name a person sees of a tool of an outside server: "server / tool",
// never more than 255 bytes, cut on a character boundary and ended with
// "…" when longer.
std::string ShownAs(std::string_view server, std::string_view friendly);
// The part of a tool name before its first "_"; empty without one.
std::string AliasOf(std::string_view tool_name);
// One service per server name among the schemas, in name order.
std::vector<ConnectedService> ConnectedServices(const std::map<std::string, int64_t>& ids_by_name,
                                                const std::vector<tool::Schema>& on_demand);
// The "policy" object of the terminal's stored settings; empty when none.
base::Result<base::Json> TerminalPolicy(std::string_view stored_settings);

}  // namespace kuv::app
