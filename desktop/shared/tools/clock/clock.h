// The time on this computer: local and universal, the weekday, the zone.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "shared/tools/mod/result.h"

namespace kuv::desktop {

ToolResult CurrentTime();
// The answer for one instant, in the zone of TZ (else the system's), with
// the system zone's name when one is known.
nlohmann::json TimeAnswer(std::chrono::system_clock::time_point now, const std::optional<std::string>& zone_name);
// The system's zone: the /etc/localtime link below zoneinfo/, else
// /etc/timezone; nothing when blank or longer than 64 bytes.
std::optional<std::string> SystemZoneName();

}  // namespace kuv::desktop
