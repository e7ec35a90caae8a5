// current_time: the date and time for the agent. The person's own computer
// answers when their chat application offers its clock; otherwise the
// server answers from its clock, in the zone remembered for the person, or
// in UTC.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "tool/tool.h"
#include "tools/machine/machines.h"
#include "tools/source.h"

namespace kuv::tools::currenttime {

using ZoneOf = tools::ZoneOf;

tool::Schema Schema();

// `machines` and `zone` may be absent; `clock` outlives the handler.
tool::Handler New(machine::Machines* machines, ZoneOf zone, const base::Clock& clock = base::SystemClock());

// The server's answer for that moment in the named zone ("" or an unknown
// name: UTC): local, zone, weekday and utc.
base::Json OurClock(base::Time now, std::string_view zone_name);

// Registers current_time over the deps' computers, zones and clock.
std::shared_ptr<Source> NewSource(const Deps& deps);

}  // namespace kuv::tools::currenttime
