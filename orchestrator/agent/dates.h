// Dating the person's messages for the model: "[Sent on Tuesday, 3 March
// 2026, in the afternoon.]" in the person's own time zone, or in UTC with
// " (UTC)" when the zone is unknown.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace date {
class time_zone;
}

namespace kuv::agent {

class Dates {
 public:
  // No zone: every line is empty.
  Dates() = default;
  Dates(const date::time_zone* zone, bool own) : zone_(zone), own_(own) {}

  // The date line of a message sent at `t`, followed by two line breaks;
  // empty without a zone or for the zero time.
  std::string Line(base::Time t) const;
  bool Own() const { return own_; }
  bool operator==(const Dates&) const = default;

 private:
  const date::time_zone* zone_ = nullptr;
  bool own_ = false;
};

// The person's zone when the trimmed name is a known time zone, else UTC.
Dates PersonDates(std::string_view zone_name);

// "morning" (5 to 11), "afternoon" (12 to 16), "evening" (17 to 20) or
// "night", by the hour of `t` in `zone` (UTC when absent).
std::string PartOfDay(base::Time t, const date::time_zone* zone = nullptr);

}  // namespace kuv::agent
