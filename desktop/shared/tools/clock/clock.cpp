#include "shared/tools/clock/clock.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace kuv::desktop {

namespace {

const date::time_zone* LocalZone() {
  try {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
      std::string_view name(tz);
      if (name.front() == ':') name.remove_prefix(1);
      return date::locate_zone(name);
    }
  } catch (const std::exception&) {
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// "2006-01-02T15:04:05" of a count of seconds, written straight from the
// calendar: a text stream per field costs more than the rest of the answer.
template <typename Seconds>
std::string DateAndTime(Seconds at) {
  const auto day = date::floor<date::days>(at);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<std::chrono::seconds> time(at - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

constexpr std::string_view kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

}  // namespace

std::optional<std::string> SystemZoneName() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  std::string name;
  if (!ec) {
    auto text = target.string();
    auto at = text.find("zoneinfo/");
    if (at != std::string::npos) name = text.substr(at + 9);
  }
  if (name.empty()) {
    std::ifstream in("/etc/timezone");
    std::getline(in, name);
  }
  if (name.empty() || name.size() > 64 || Blank(name)) return std::nullopt;
  return name;
}

nlohmann::json TimeAnswer(std::chrono::system_clock::time_point now, const std::optional<std::string>& zone_name) {
  auto seconds = date::floor<std::chrono::seconds>(now);
  std::chrono::seconds offset{0};
  if (const auto* zone = LocalZone()) offset = zone->get_info(seconds).offset;
  auto local = date::local_seconds{seconds.time_since_epoch() + offset};
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(offset).count();
  auto abs_minutes = minutes < 0 ? -minutes : minutes;
  const date::weekday weekday{date::floor<date::days>(local)};
  nlohmann::json out = {
      {"local",
       fmt::format("{}{}{:02}:{:02}", DateAndTime(local), minutes < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60)},
      {"utc", DateAndTime(seconds) + "Z"},
      {"weekday", kWeekdays[weekday.c_encoding()]},
  };
  if (zone_name && !Blank(*zone_name)) out["zone"] = *zone_name;
  return out;
}

ToolResult CurrentTime() { return ToolResult::Success(TimeAnswer(std::chrono::system_clock::now(), SystemZoneName())); }

}  // namespace kuv::desktop
