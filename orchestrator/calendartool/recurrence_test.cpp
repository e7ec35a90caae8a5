/*
 * Drives the conversion between iCalendar rules and Microsoft 365 recurrence records through
 * tables of cases, each traced with its own text so that a failure names the case. One table takes
 * a rule to a record, through JSON and back to a rule, or expects a refusal with a given reason.
 * Another starts from JSON records, some with values the conversion has to skip, and checks the
 * rule read from them. The wording of the refusal is pinned separately, so the first table is only
 * about reasons.
 */
#include "calendartool/recurrence.h"

#include <gtest/gtest.h>

#include "calendartool/times_test.h"

namespace kuv::calendartool {
namespace {

using testing::At;

// The rule read back is a normal form, not the text that went in: WKST=SU is not repeated,
// INTERVAL moves ahead of BYDAY, and a bare FREQ=WEEKLY gains the weekday of its start. In the
// same way FREQ=YEARLY from 2025-03-07 comes back as FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=7.
TEST(Recurrence, RulesBecomeRecurrencesAndBack) {
  struct Case {
    const char* rule;
    const char* start;  // UTC
    // Decides the dates at both ends of the range. UNTIL=20251231T235959Z is 00:59:59 on 1 January
    // 2026 in Berlin, so the record ends on 2026-01-01 and the rule reads back with
    // UNTIL=20260101.
    const char* zone;
    // Expected back as the range's recurrenceTimeZone; when it is empty, the record has no such
    // member.
    const char* windows;
    const char* record;  // the JSON sent; empty when refused
    const char* back;    // the rule read back from that record
    // A non-empty reason marks the case as a refusal and switches the loop to the other set of
    // checks.
    const char* reason;  // why it is refused
  };
  // 2025-03-10 is a Monday; 2025-03-13 a Thursday; 2025-03-07 a Friday.
  const Case cases[] = {
      {"FREQ=WEEKLY;BYDAY=MO,WE;INTERVAL=2", "2025-03-10T08:00:00Z", "Europe/Berlin", "W. Europe Standard Time",
       R"({"pattern":{"type":"weekly","interval":2,"daysOfWeek":["monday","wednesday"],"firstDayOfWeek":"monday"},
           "range":{"type":"noEnd","startDate":"2025-03-10","recurrenceTimeZone":"W. Europe Standard Time"}})",
       "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE", ""},
      {"FREQ=WEEKLY;WKST=SU", "2025-03-13T08:00:00Z", "UTC", "",
       R"({"pattern":{"type":"weekly","interval":1,"daysOfWeek":["thursday"],"firstDayOfWeek":"sunday"},
           "range":{"type":"noEnd","startDate":"2025-03-13"}})",
       "FREQ=WEEKLY;BYDAY=TH", ""},
      // 23:30 UTC on Wednesday is already Thursday in Berlin.
      {"FREQ=WEEKLY", "2025-03-12T23:30:00Z", "Europe/Berlin", "", R"({"pattern":{"type":"weekly","interval":1,
           "daysOfWeek":["thursday"],"firstDayOfWeek":"monday"},"range":{"type":"noEnd","startDate":"2025-03-13"}})",
       "FREQ=WEEKLY;BYDAY=TH", ""},
      {"FREQ=MONTHLY;BYDAY=-1FR", "2025-03-28T08:00:00Z", "UTC", "",
       R"({"pattern":{"type":"relativeMonthly","interval":1,"daysOfWeek":["friday"],"index":"last"},
           "range":{"type":"noEnd","startDate":"2025-03-28"}})",
       "FREQ=MONTHLY;BYDAY=-1FR", ""},
      {"FREQ=MONTHLY;BYDAY=MO,TU;BYSETPOS=2", "2025-03-10T08:00:00Z", "UTC", "",
       R"({"pattern":{"type":"relativeMonthly","interval":1,"daysOfWeek":["monday","tuesday"],"index":"second"},
           "range":{"type":"noEnd","startDate":"2025-03-10"}})",
       "FREQ=MONTHLY;BYDAY=MO,TU;BYSETPOS=2", ""},
      {"FREQ=MONTHLY;BYDAY=1MO,TU", "2025-03-03T08:00:00Z", "UTC", "",
       R"({"pattern":{"type":"relativeMonthly","interval":1,"daysOfWeek":["monday","tuesday"],"index":"first"},
           "range":{"type":"noEnd","startDate":"2025-03-03"}})",
       "FREQ=MONTHLY;BYDAY=MO,TU;BYSETPOS=1", ""},
      {"FREQ=MONTHLY;INTERVAL=3", "2025-03-07T08:00:00Z", "UTC", "",
       R"({"pattern":{"type":"absoluteMonthly","interval":3,"dayOfMonth":7},
           "range":{"type":"noEnd","startDate":"2025-03-07"}})",
       "FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=7", ""},
      {"FREQ=YEARLY", "2025-03-07T08:00:00Z", "UTC", "",
       R"({"pattern":{"type":"absoluteYearly","interval":1,"dayOfMonth":7,"month":3},
           "range":{"type":"noEnd","startDate":"2025-03-07"}})",
       "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=7", ""},
      {"FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", "2025-11-27T17:00:00Z", "UTC", "",
       R"({"pattern":{"type":"relativeYearly","interval":1,"daysOfWeek":["thursday"],"month":11,"index":"fourth"},
           "range":{"type":"noEnd","startDate":"2025-11-27"}})",
       "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", ""},
      {"FREQ=DAILY;COUNT=10", "2025-03-07T08:00:00Z", "UTC", "",
       R"({"pattern":{"type":"daily","interval":1},
           "range":{"type":"numbered","startDate":"2025-03-07","numberOfOccurrences":10}})",
       "FREQ=DAILY;COUNT=10", ""},
      {"FREQ=DAILY;UNTIL=20251231T235959Z", "2025-03-07T08:00:00Z", "Europe/Berlin", "W. Europe Standard Time",
       R"({"pattern":{"type":"daily","interval":1},"range":{"type":"endDate","startDate":"2025-03-07",
           "endDate":"2026-01-01","recurrenceTimeZone":"W. Europe Standard Time"}})",
       "FREQ=DAILY;UNTIL=20260101", ""},
      {"FREQ=MONTHLY;BYDAY=MO", "", "", "", "", "", "it counts a weekday other than the first to fourth or the last"},
      {"FREQ=MONTHLY;BYDAY=5MO", "", "", "", "", "", "it counts a weekday other than the first to fourth or the last"},
      {"FREQ=MONTHLY;BYDAY=1MO,2TU", "", "", "", "", "", "its weekdays are counted differently"},
      {"FREQ=MONTHLY;BYDAY=1MO;BYSETPOS=1", "", "", "", "", "", "it picks more than one position"},
      {"FREQ=MONTHLY;BYDAY=MO,TU;BYSETPOS=1,2", "", "", "", "", "", "it picks more than one position"},
      {"FREQ=MONTHLY;BYMONTHDAY=-1", "", "", "", "", "",
       "it names more than one day of the month, or one counted from the end"},
      {"FREQ=MONTHLY;BYMONTHDAY=1,15", "", "", "", "", "",
       "it names more than one day of the month, or one counted from the end"},
      {"FREQ=MONTHLY;BYMONTHDAY=1;BYDAY=MO", "", "", "", "", "", "it names both days of the month and weekdays"},
      {"FREQ=MONTHLY;BYMONTH=3", "", "", "", "", "", "a monthly rule may not name months"},
      {"FREQ=YEARLY;BYMONTH=3,4", "", "", "", "", "", "it names more than one month"},
      {"FREQ=WEEKLY;BYDAY=2MO", "", "", "", "", "", "a weekly rule's weekdays are not counted"},
      {"FREQ=WEEKLY;BYMONTHDAY=3", "", "", "", "", "", "a weekly rule may name only weekdays"},
      {"FREQ=DAILY;BYDAY=MO", "", "", "", "", "", "a daily rule may not narrow its days"},
      {"FREQ=HOURLY", "", "", "", "", "", "it repeats more often than daily"},
      {"FREQ=DAILY;BYHOUR=9", "", "", "", "", "", "it names hours, minutes, weeks of the year or days of the year"},
      {"FREQ=YEARLY;BYYEARDAY=100", "", "", "", "", "",
       "it names hours, minutes, weeks of the year or days of the year"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // The refused cases leave zone and start empty, so they run in UTC from Monday 10 March 2025.
    // A zone that is named has to be one LoadZone can load, as the result is dereferenced at once.
    Zone zone = *c.zone ? *LoadZone(c.zone) : UTC();
    Instant start = *c.start ? At(c.start) : At("2025-03-10T08:00:00Z");
    auto got = ToGraph(c.rule, start, zone, c.windows);
    if (*c.reason) {
      // Fatal, since there is an error to read only on a refusal. It ends the whole test, so the
      // cases after a failing one are not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), ErrCannotRepeat(c.rule, c.reason).Message());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Compares parsed values, so the line breaks and indentation inside the raw strings do not
    // count.
    EXPECT_EQ(ToJson(*got), base::Json::parse(c.record));
    // Goes through JSON instead of handing the record straight to FromGraph, so that ToJson and
    // GraphRecurrenceOf are checked as a pair too.
    EXPECT_EQ(FromGraph(GraphRecurrenceOf(ToJson(*got))), c.back);
  }
}

// Pins the whole refusal sentence once, because the table above builds its expected messages with
// ErrCannotRepeat and would not notice a change in the wording.
TEST(Recurrence, RefusalNamesTheRuleAndWhatTheServiceKeeps) {
  EXPECT_EQ(ErrCannotRepeat("FREQ=HOURLY", "it repeats more often than daily").Message(),
            "repeat \"FREQ=HOURLY\" cannot be kept by Microsoft (it repeats more often than daily): it repeats every "
            "n days; on some weekdays every n weeks; on one day of the month, or a weekday's first to fourth or "
            "last, every n months; the same in one month every n years; for ever, a number of times (COUNT) or "
            "until a date (UNTIL)");
  // FORTNIGHTLY is not a frequency iCalendar has, so this rule cannot be read at all, and its
  // message differs from that of a readable rule the service cannot keep, such as FREQ=HOURLY.
  auto unreadable = ToGraph("FREQ=FORTNIGHTLY", At("2025-03-10T08:00:00Z"), UTC(), "");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().Message().starts_with("repeat \"FREQ=FORTNIGHTLY\" is not a rule a calendar takes: "))
      << unreadable.error().Message();
}

// Reading is lenient: an unknown weekday is skipped, an end date that is not a plain date leaves
// the rule without UNTIL, a missing index counts as the first, and capitals in weekdays and
// indexes do not matter. An unknown pattern type gives an empty rule even when its range could be
// read.
TEST(Recurrence, RecordsTheServiceKeepsReadAsRules) {
  struct Case {
    const char* record;
    const char* rule;
  };
  // Two weekday names with the index "second" give BYDAY=FR;BYSETPOS=2 although "funday" is
  // dropped, while a single name is written with its number in front, as in 1TU or -1FR.
  const Case cases[] = {
      {R"({"pattern":{"type":"daily","interval":1},"range":{"type":"endDate","startDate":"2025-03-01",
          "endDate":"2025-12-31"}})",
       "FREQ=DAILY;UNTIL=20251231"},
      {R"({"pattern":{"type":"daily","interval":1},"range":{"type":"endDate","endDate":"2025-12-31T00"}})",
       "FREQ=DAILY"},
      {R"({"pattern":{"type":"daily","interval":2},"range":{"type":"endDate","endDate":"soon"}})",
       "FREQ=DAILY;INTERVAL=2"},
      {R"({"pattern":{"type":"relativeMonthly","interval":1,"daysOfWeek":["Tuesday"]},"range":{"type":"noEnd"}})",
       "FREQ=MONTHLY;BYDAY=1TU"},
      {R"({"pattern":{"type":"relativeMonthly","interval":1,"daysOfWeek":["friday"],"index":"Last"}})",
       "FREQ=MONTHLY;BYDAY=-1FR"},
      {R"({"pattern":{"type":"weekly","interval":1,"daysOfWeek":["monday","someday","friday"]}})",
       "FREQ=WEEKLY;BYDAY=MO,FR"},
      {R"({"pattern":{"type":"relativeMonthly","interval":1,"daysOfWeek":["funday","friday"],"index":"second"}})",
       "FREQ=MONTHLY;BYDAY=FR;BYSETPOS=2"},
      {R"({"pattern":{"type":"hourly","interval":1},"range":{"type":"numbered","numberOfOccurrences":3}})", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // For null, GraphRecurrenceOf gives no recurrence and FromGraph turns that into the empty
    // rule, so that row covers both steps.
    EXPECT_EQ(FromGraph(GraphRecurrenceOf(base::Json::parse(c.record))), c.rule);
  }
}

}  // namespace
}  // namespace kuv::calendartool
