/*
 * Answers current_time from the person's computer where possible and from the server's clock
 * otherwise. The handler made by New tries TheirClock first when the call names a device, and a
 * nullopt from it leads on to OurClock without an error. OurClock works out the local time from a
 * zone name, which Locate resolves to a time zone entry or to null, meaning UTC.
 */
#include "tools/currenttime/currenttime.h"

#include <date/tz.h>
#include <fmt/format.h>

#include "tool/result.h"

namespace kuv::tools::currenttime {
namespace {

constexpr size_t kLargestAnswer = 4 << 20;
constexpr int kClockVersion = 1;
// Indexed by c_encoding(), which counts from Sunday as 0 to Saturday as 6, so the order matters.
constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

const date::time_zone* Locate(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    // locate_zone throws for a name it does not know; the catch turns that into null, so a bad
    // zone name costs the local time but not the answer.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string Stamp(date::local_seconds t) {
  // floor rounds down even before 1970, so t - day is never negative: one second before the epoch
  // gives 23:59:59 on the day before.
  auto day = date::floor<date::days>(t);
  date::year_month_day ymd(day);
  date::hh_mm_ss<std::chrono::seconds> hms(t - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string Offset(std::chrono::seconds offset) {
  if (offset.count() == 0) return "Z";
  char sign = offset.count() < 0 ? '-' : '+';
  // The sign is taken first and the rest is done on the absolute value, so no second minus gets
  // into the text: -12600 seconds is 210 minutes, giving "-03:30".
  auto minutes = std::chrono::abs(offset).count() / 60;
  return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

// The computer's own clock when its chat application offers it at the
// version this server speaks; nothing of a failed attempt is kept.
std::optional<std::string> TheirClock(const base::Context& ctx, machine::Machines& machines, const tool::Call& call) {
  auto runs = machines.Runs(call.UserID, call.DeviceID);
  if (!runs) return std::nullopt;
  auto it = runs->find("current_time");
  // The version must match exactly; a newer one is turned down just like an older one.
  if (it == runs->end() || it->second != kClockVersion) return std::nullopt;
  auto answer = machines.Call(ctx, call.UserID, call.DeviceID, "current_time", kLargestAnswer, "{}", "Current time");
  if (!answer || !answer->OK || answer->Content.empty()) return std::nullopt;
  return answer->Content;
}

}  // namespace

tool::Schema Schema() {
  tool::Schema s;
  s.Name = "current_time";
  s.FriendlyName = "Current time";
  s.Description =
      "Get the current date and time. In the chat application it is read from the person's own computer, so it comes "
      "back as their local time with their zone named; elsewhere it is UTC and says so. Answer in the zone it gives "
      "you.";
  s.About =
      "Tells the agent today's date and the time right now, in the time zone of the person it is talking to when they "
      "are using the chat application, and in UTC otherwise. Without it the agent is working from whenever it was "
      "trained, so anything about today, this week, or a deadline is a guess.";
  s.Kind = std::string(tool::kBuiltin);
  s.Risk = std::string(tool::kReadOnly);
  s.FriendlyNarration = "Checking the time";
  s.InputSchema = tool::ObjectSchema({}, std::nullopt);
  // These are keys that OurClock writes, so renaming one there means renaming it here.
  s.Shown.Answered = {tool::Shown{"local", "", ""}, tool::Shown{"zone", "", ""}, tool::Shown{"weekday", "", ""}};
  return s;
}

base::Json OurClock(base::Time now, std::string_view zone_name) {
  const date::time_zone* zone = Locate(zone_name);
  auto seconds = date::floor<std::chrono::seconds>(now);
  std::chrono::seconds offset{0};
  // The offset is looked up for this very instant, so daylight saving time is accounted for.
  if (zone != nullptr) offset = zone->get_info(seconds).offset;
  date::local_seconds local{seconds.time_since_epoch() + offset};
  // The weekday comes from the shifted time, not from UTC: Saturday 23:30 UTC at an offset of 3600
  // seconds is Sunday 00:30.
  auto day = date::floor<date::days>(local);
  base::Json out = base::Json::object();
  out["local"] = Stamp(local) + Offset(offset);
  out["zone"] = zone != nullptr ? std::string(zone->name()) : "UTC";
  out["weekday"] = kWeekdays[date::weekday(day).c_encoding()];
  out["utc"] = Stamp(date::local_seconds{seconds.time_since_epoch()}) + "Z";
  return out;
}

tool::Handler New(machine::Machines* machines, ZoneOf zone, const base::Clock& clock) {
  // machines is held as a bare pointer and clock by reference, so both must outlive the handler.
  return [machines, zone = std::move(zone), &clock](const base::Context& ctx,
                                                    const tool::Call& call) -> base::Result<tool::Result> {
    if (machines != nullptr && !call.DeviceID.empty()) {
      if (auto theirs = TheirClock(ctx, *machines, call)) return tool::Result{.Content = std::move(*theirs)};
    }
    std::string name;
    // A zone on the call wins even when it is empty, which ends in UTC; the remembered zone is
    // looked up only when the call has none and UserID is not 0.
    if (call.Zone) {
      name = *call.Zone;
    } else if (zone && call.UserID != 0) {
      name = zone(ctx, call.UserID);
    }
    return tool::Success(OurClock(clock.Now(), name));
  };
}

std::shared_ptr<Source> NewSource(const Deps& deps) {
  return Registering({tool::Tool{.Schema = Schema(), .Handle = New(deps.Machines, deps.Zone, deps.Clock)}});
}

}  // namespace kuv::tools::currenttime
