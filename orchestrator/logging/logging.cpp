/*
 * Turns log calls into finished lines and hands each one to a sink. Logger::At hands out an Event
 * that points back to the logger, or to nothing when the event is not wanted; the field methods
 * gather values in it, and Msg passes them to Logger::Write, which formats the line as JSON or
 * console text. Copies of a logger share one sink and one list of context fields, which is
 * replaced and not changed in place. An Event keeps a bare pointer, so its logger must outlive it.
 */
#include "logging/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "base/timefmt.h"

namespace kuv::logging {
namespace {

std::string_view ConsoleLevel(Level level) {
  switch (level) {
    case Level::kTrace: return "TRC";
    case Level::kDebug: return "DBG";
    case Level::kInfo: return "INF";
    case Level::kWarn: return "WRN";
    case Level::kError: return "ERR";
    default: return "???";
  }
}

std::string_view LevelColour(Level level) {
  switch (level) {
    case Level::kTrace: return "\x1b[35m";
    case Level::kDebug: return "\x1b[33m";
    case Level::kInfo: return "\x1b[32m";
    case Level::kWarn: return "\x1b[31m";
    // Errors share the red of warnings; the bold tells them apart.
    case Level::kError: return "\x1b[1m\x1b[31m";
    default: return "";
  }
}

// Console values: plain when they read unambiguously, quoted otherwise.
// Text that is not UTF-8 is written with U+FFFD in place of the bad bytes:
// a log line never fails.
std::string ConsoleValue(const base::Json& v) {
  // Indent -1 keeps nested values on one line; the library's default error handler would throw on
  // bad UTF-8.
  if (!v.is_string()) return v.dump(-1, ' ', false, base::Json::error_handler_t::replace);
  const std::string& s = v.get_ref<const std::string&>();
  // An empty string is quoted, so it shows as key="" and not as a missing value.
  bool plain = !s.empty() && base::ValidUTF8(s);
  // The byte must be unsigned: as a signed char, every byte of a non-ASCII letter would be
  // negative, count as below the space and force quotes.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) {
      plain = false;
      break;
    }
  }
  return plain ? s : base::Quote(s);
}

std::string ConsoleTime(base::Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  // The remainder is the part within the second: 1234567 ms gives 567, and 7 is padded to .007.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, ms);
}

// Starts with a comma, so the object must already hold a member; Write opens with "level" for that
// reason. Equal keys are not merged, both are written.
void AppendJsonField(std::string& out, std::string_view key, const base::Json& value) {
  out += ',';
  out += base::Json(std::string(key)).dump(-1, ' ', false, base::Json::error_handler_t::replace);
  out += ':';
  out += value.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

}  // namespace

Level ParseLevel(std::string_view text) {
  std::string t = base::AsciiLower(base::TrimSpace(text));
  if (t == "trace") return Level::kTrace;
  if (t == "debug") return Level::kDebug;
  if (t == "warn" || t == "warning") return Level::kWarn;
  if (t == "error") return Level::kError;
  // The text "disabled" ends here too, so LevelName's word for that level does not parse back to
  // it.
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    default: return "disabled";
  }
}

// Without a logger nothing is copied or converted, which keeps disabled events cheap. This holds
// for the other field methods too.
Event& Event::Str(std::string_view key, std::string_view value) {
  if (logger_) fields_.push_back({std::string(key), std::string(value)});
  return *this;
}
Event& Event::Int(std::string_view key, int64_t value) {
  if (logger_) fields_.push_back({std::string(key), value});
  return *this;
}
Event& Event::Uint(std::string_view key, uint64_t value) {
  if (logger_) fields_.push_back({std::string(key), value});
  return *this;
}
Event& Event::Float(std::string_view key, double value) {
  if (logger_) fields_.push_back({std::string(key), value});
  return *this;
}
Event& Event::Bool(std::string_view key, bool value) {
  if (logger_) fields_.push_back({std::string(key), value});
  return *this;
}
Event& Event::Dur(std::string_view key, std::chrono::nanoseconds value) {
  // Fractions survive: 1500000 ns becomes 1.5.
  if (logger_) fields_.push_back({std::string(key), static_cast<double>(value.count()) / 1e6});
  return *this;
}
Event& Event::Time(std::string_view key, base::Time value) {
  if (logger_) fields_.push_back({std::string(key), base::FormatRFC3339Local(value)});
  return *this;
}
Event& Event::Any(std::string_view key, base::Json value) {
  if (logger_) fields_.push_back({std::string(key), std::move(value)});
  return *this;
}
Event& Event::Err(const base::Error& err) {
  if (logger_) fields_.push_back({"error", err.Message()});
  return *this;
}
void Event::Msg(std::string_view message) {
  if (logger_) logger_->Write(level_, fields_, message);
  // Spends the event: a second Msg writes nothing, and fields added later are dropped.
  logger_ = nullptr;
}

// The context starts empty but not null, because With and Write dereference it unchecked.
Logger::Logger() : context_(std::make_shared<std::vector<Field>>()) {}

Logger Logger::With(std::string_view key, base::Json value) const {
  Logger copy = *this;
  // Copies the list before adding to it, since other loggers may still hold the old one.
  auto fields = std::make_shared<std::vector<Field>>(*context_);
  fields->push_back({std::string(key), std::move(value)});
  copy.context_ = std::move(fields);
  return copy;
}

Logger Logger::WithLevel(Level level) const {
  Logger copy = *this;
  copy.level_ = level;
  return copy;
}

// The sink is tested as well as the level: a default logger raised by WithLevel still has none,
// and Write calls it unchecked.
Event Logger::At(Level level) const { return Event(Enabled(level) && sink_ ? this : nullptr, level); }

Logger Logger::ToSink(Level level, bool json, Sink sink, bool colour, const base::Clock* clock) {
  Logger l;
  l.level_ = level;
  l.json_ = json;
  l.colour_ = colour;
  l.sink_ = std::make_shared<const Sink>(std::move(sink));
  // The clock is not owned and must outlive the logger and its copies.
  l.clock_ = clock;
  return l;
}

void Logger::Write(Level level, const std::vector<Field>& fields, std::string_view message) const {
  // The time is taken when the event is written, not when it was begun.
  base::Time now = clock_->Now();
  std::string line;
  line.reserve(256);
  if (json_) {
    line += "{\"level\":\"";
    line += LevelName(level);
    line += '"';
    for (const Field& f : *context_) AppendJsonField(line, f.key, f.value);
    for (const Field& f : fields) AppendJsonField(line, f.key, f.value);
    AppendJsonField(line, "time", base::FormatRFC3339Local(now));
    // Send passes an empty message, which leaves the key out.
    if (!message.empty()) AppendJsonField(line, "message", std::string(message));
    line += "}\n";
  } else {
    // Empty without colour, so the resets below need no test of their own.
    std::string_view reset = colour_ ? "\x1b[0m" : "";
    if (colour_) line += "\x1b[90m";
    line += ConsoleTime(now);
    line += reset;
    line += ' ';
    if (colour_) line += LevelColour(level);
    line += ConsoleLevel(level);
    line += reset;
    if (!message.empty()) {
      line += ' ';
      line += message;
    }
    auto append = [&](const Field& f) {
      line += ' ';
      if (colour_) line += "\x1b[36m";
      line += f.key;
      line += '=';
      line += reset;
      line += ConsoleValue(f.value);
    };
    for (const Field& f : *context_) append(f);
    for (const Field& f : fields) append(f);
    line += '\n';
  }
  (*sink_)(line);
}

bool IsTerminal(int fd) {
  struct stat st {};
  // A closed or invalid descriptor counts as no terminal.
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

Logger New(std::string_view level, std::string_view format) {
  bool json = base::EqualFoldAscii(base::TrimSpace(format), "json");
  Sink to_stderr = [](std::string_view line) {
    // One write per line, so lines from many threads never interleave.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      // A failed write drops the rest of the line, as logging has nowhere to report it.
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
  // Colour codes would break JSON and clutter a redirected file, so both go without.
  return Logger::ToSink(ParseLevel(level), json, std::move(to_stderr), !json && IsTerminal(STDERR_FILENO));
}

}  // namespace kuv::logging
