/*
 * Drives the logger through an in-memory sink and compares the lines it writes, in JSON and
 * console form. A fake clock and a fixed time zone make the exact-text tests repeatable. Other
 * cases cover level parsing and filtering, values that are not UTF-8, child loggers and loggers
 * that are switched off.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace kuv::logging {
namespace {

using namespace std::chrono;

// The sink captures `this`, so a Captured has to outlive, at the same place in memory, each logger
// that was given its sink.
struct Captured {
  std::vector<std::string> lines;
  // NOLINTNEXTLINE(readability-identifier-naming): named after what it reads: its type takes the PascalCase name
  Sink sink() {
    // The line arrives as a view, so an owning copy is stored for the checks that run after the
    // call.
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(Logging, ParseLevel) {
  struct Case {
    const char* in;
    // Case and surrounding blanks do not matter, and an unknown or empty name yields kInfo rather
    // than an error.
    Level want;
  } cases[] = {{"WARNING", Level::kWarn}, {" warn ", Level::kWarn}, {"verbose", Level::kInfo}, {"", Level::kInfo},
               {"trace", Level::kTrace},  {"Debug", Level::kDebug}, {"error", Level::kError},  {"info", Level::kInfo}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
}

TEST(Logging, JsonLineKeyOrder) {
  // The 890 ms show the rounding: the JSON time is cut to 05:06:07Z, not rounded up to 08.
  base::FakeClock clock(sys_days(2026y / 3 / 4) + 5h + 6min + 7s + 890ms);
  Captured out;
  setenv("TZ", "UTC", 1);
  // Makes the C library reread TZ, so the expected text does not depend on the machine's zone.
  tzset();
  auto log = Logger::ToSink(Level::kInfo, true, out.sink(), false, &clock)
                 .With("mode", "server")
                 .With("version", "0.1.62+680a8258");
  log.Error().Str("run", "run_x").Err(base::Error("dial tcp: refused")).Msg("exited with error");
  log.Info().Send();
  ASSERT_EQ(out.lines.size(), 2u);
  // The order is fixed: level, the With fields, the event's own fields, then time and message.
  EXPECT_EQ(out.lines[0], R"({"level":"error","mode":"server","version":"0.1.62+680a8258","run":"run_x",)"
                          R"("error":"dial tcp: refused","time":"2026-03-04T05:06:07Z","message":"exited with error"})"
                          "\n");
  EXPECT_EQ(out.lines[1],
            R"({"level":"info","mode":"server","version":"0.1.62+680a8258","time":"2026-03-04T05:06:07Z"})"
            "\n")
      << "no message key without a message";
}

TEST(Logging, ConsoleLineWithoutColourAndLevelsFiltered) {
  base::FakeClock clock(sys_days(2026y / 3 / 4) + 5h + 6min + 7s + 890ms);
  Captured out;
  setenv("TZ", "UTC", 1);
  tzset();
  auto log = Logger::ToSink(Level::kWarn, false, out.sink(), false, &clock).With("mode", "worker");
  log.Info().Msg("hidden");
  log.Warn().Str("path", "a b").Int("n", 3).Msg("no queue");
  ASSERT_EQ(out.lines.size(), 1u);
  // Here the message comes before the fields, milliseconds are kept, and only the value with a
  // blank is quoted.
  EXPECT_EQ(out.lines[0], "05:06:07.890 WRN no queue mode=worker path=\"a b\" n=3\n");
  EXPECT_EQ(out.lines[0].find('\x1b'), std::string::npos);
}

// Values from outside (settings, names, file contents) may hold bytes that
// are not UTF-8; every form writes the line anyway, and writes it as text.
TEST(Logging, ValuesThatAreNotUtf8NeverStopALine) {
  // 0xff can never occur in UTF-8, and 0xc3 needs a continuation byte that "(" is not. That makes
  // two bad bytes, hence two replacement characters, while "(" survives.
  const std::string bad = "ok\xff\xc3(";
  for (bool json : {true, false}) {
    Captured out;
    auto log = Logger::ToSink(Level::kInfo, json, out.sink()).With("context", bad);
    log.Info()
        .Str("text", bad)
        .Any("list", base::Json::array({bad, "fine"}))
        .Any("object", base::Json{{"k", bad}})
        .Err(base::Error(bad))
        .Msg("worker started");
    ASSERT_EQ(out.lines.size(), 1u) << (json ? "json" : "console");
    const std::string& line = out.lines[0];
    EXPECT_TRUE(base::ValidUTF8(line)) << line;
    if (json) {
      auto parsed = base::Json::parse(line);
      EXPECT_EQ(parsed["text"], "ok\ufffd\ufffd(");
      EXPECT_EQ(parsed["list"][0], "ok\ufffd\ufffd(");
      EXPECT_EQ(parsed["object"]["k"], "ok\ufffd\ufffd(");
    } else {
      // Console strings show a bad byte as a visible \x escape, while values given to Any are
      // written as JSON with U+FFFD.
      EXPECT_NE(line.find("text=\"ok\\xff\\xc3(\""), std::string::npos) << line;
      EXPECT_NE(line.find("list=[\"ok\ufffd\ufffd(\",\"fine\"]"), std::string::npos) << line;
    }
  }
}

TEST(Logging, WithDoesNotChangeTheOriginal) {
  Captured out;
  auto base_log = Logger::ToSink(Level::kInfo, true, out.sink());
  auto child = base_log.With("tool", "clock");
  base_log.Info().Msg("a");
  child.Info().Msg("b");
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0].find("tool"), std::string::npos);
  EXPECT_NE(out.lines[1].find(R"("tool":"clock")"), std::string::npos);
}

TEST(Logging, DisabledLoggerWritesNothing) {
  Logger quiet;
  quiet.Error().Msg("nothing");  // must not crash
  Captured out;
  // kDisabled filters out even Error, although a working sink is attached.
  auto off = Logger::ToSink(Level::kDisabled, true, out.sink());
  off.Error().Msg("x");
  EXPECT_TRUE(out.lines.empty());
}

}  // namespace
}  // namespace kuv::logging
