// Times and spans written the way people and other programs read them:
// spans like 1m0s or 168h0m0s, instants as RFC 3339 in UTC.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kuv::base {

// "1h2m3.5s", "1.5s", "300ms", "0s": the shortest exact form, like Go's
// time.Duration.String.
std::string FormatDuration(std::chrono::nanoseconds d);

// Decimal numbers each followed by a unit ("ns", "us", "µs", "ms", "s", "m",
// "h"), optionally signed, several in a row adding up; "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// UTC with the fractional seconds that are not zero ("2026-01-02T03:04:05.5Z").
std::string FormatRFC3339(Time t);
// UTC with milliseconds always written ("2026-01-02T03:04:05.000Z").
std::string FormatRFC3339Millis(Time t);
// Whole seconds with the local offset ("Z" for UTC), for log lines.
std::string FormatRFC3339Local(Time t);

// Accepts "Z" or a numeric offset and any number of fractional digits.
Result<Time> ParseRFC3339(std::string_view s);

// Millisecond precision, as stored.
Time TruncateToMillis(Time t);

}  // namespace kuv::base
