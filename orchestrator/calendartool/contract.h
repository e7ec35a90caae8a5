// What every calendar source offers the actions: reading calendars, windows
// of occurrences and single events, and, for a source that can change
// events, proposing a write that runs only once a person approved it. Also
// the reading of start and end texts on the person's clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "calendartool/events.h"
#include "calendartool/zones.h"

namespace kuv::calendartool {

struct Change {
  std::optional<std::string> Title;
  std::optional<std::string> Location;
  std::optional<std::string> Description;
  std::string Start;
  std::string End;
  std::optional<std::vector<std::string>> Attendees;
  std::optional<std::string> Repeat;
  std::string Version;
};

struct Request {
  std::string Action;
  std::string Calendar;
  std::string From;
  std::string To;
  std::string Text;
  std::string ID;
  int64_t Limit = 0;
  calendartool::Change Change;
};

struct CalendarInfo {
  std::string ID;
  std::string Name;
  bool ReadOnly = false;
};
base::Json ToJson(const CalendarInfo& c);

struct WriteDone {
  std::string Done;  // "created", "changed" or "deleted"
  std::string ID;
  std::optional<calendartool::Event> Event;
};
base::Json ToJson(const WriteDone& w);

struct Window {
  std::vector<Occurrence> Occurrences;
  std::vector<base::Error> Problems;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<std::vector<CalendarInfo>> Calendars(const base::Context& ctx) = 0;
  virtual base::Result<Occurrence> One(const base::Context& ctx, const std::string& id, const Zone& reading) = 0;
  // Every occurrence touching [from, to) of one calendar, or of all when
  // `calendar` is empty.
  virtual base::Result<calendartool::Window> Window(const base::Context& ctx, const std::string& calendar, Instant from,
                                                    Instant to, const Zone& reading) = 0;
};

// A date or a time on the person's clock.
struct ClockReading {
  Instant At{};
  bool IsDate = false;
};
base::Result<ClockReading> ReadClock(std::string_view text, const Zone& zone, std::string_view argument);

struct EventTimes {
  std::optional<Instant> Start;
  std::optional<Instant> End;
  bool AllDay = false;
};
base::Result<calendartool::EventTimes> ReadEventTimes(std::string_view start, std::string_view end, const Zone& zone,
                                                      bool update);

}  // namespace kuv::calendartool
