#include "shared/tools/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <date/date.h>

namespace kuv::desktop {
namespace {

// The instant 2024-03-04T12:34:56Z, a Monday.
std::chrono::system_clock::time_point Instant() {
  return date::sys_days{date::year{2024} / 3 / 4} + std::chrono::hours(12) + std::chrono::minutes(34) +
         std::chrono::seconds(56);
}

class ZoneFromTZ {
 public:
  explicit ZoneFromTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
  }
  ~ZoneFromTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(CurrentTime, LocalFollowsTZAndTheZoneIsTheSystemsName) {
  struct Case {
    const char* tz;
    std::string_view local, weekday;
  } cases[] = {
      {"Asia/Kolkata", "2024-03-04T18:04:56+05:30", "Monday"},
      {"America/St_Johns", "2024-03-04T09:04:56-03:30", "Monday"},
      {"Pacific/Kiritimati", "2024-03-05T02:34:56+14:00", "Tuesday"},
      {"UTC", "2024-03-04T12:34:56+00:00", "Monday"},
  };
  for (const auto& c : cases) {
    ZoneFromTZ zone(c.tz);
    auto answer = TimeAnswer(Instant(), std::string("Europe/Berlin"));
    EXPECT_EQ(answer.dump(),
              fmt::format(R"({{"local":"{}","utc":"2024-03-04T12:34:56Z","weekday":"{}","zone":"Europe/Berlin"}})",
                          c.local, c.weekday))
        << c.tz;
  }
  EXPECT_FALSE(TimeAnswer(Instant(), std::string("  ")).contains("zone"));
  EXPECT_FALSE(TimeAnswer(Instant(), std::nullopt).contains("zone"));
}

}  // namespace
}  // namespace kuv::desktop
