// current_time: the date and time for the agent. The person's own computer
// answers when their chat application offers its clock; otherwise the
// server answers from its clock, in the zone remembered for the person, or
// in UTC.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "tool/tool.h"
#include "tools/machine/machines.h"

namespace kuv::tools::currenttime {

// The person's remembered IANA zone name, or empty.
using ZoneOf = std::function<std::string(const base::Context&, int64_t user_id)>;

tool::Schema Schema();

// `machines` and `zone` may be absent; `clock` outlives the handler.
tool::Handler New(machine::Machines* machines, ZoneOf zone, const base::Clock& clock = base::SystemClock());

// The server's answer for that moment in the named zone ("" or an unknown
// name: UTC): local, zone, weekday and utc.
base::Json OurClock(base::Time now, std::string_view zone_name);

}  // namespace kuv::tools::currenttime
