// The process logger: structured, levelled, one line per event on standard
// error, either as JSON lines or in a console form for people.
//
//   auto log = logging::New(cfg.log_level, cfg.log_format).With("mode", "server");
//   log.Info().Str("workspace_id", "7").Msg("workspace ready");
//   log.Error().Err(err).Msg("database connection failed");
//
// Copies are cheap; With returns a new logger and leaves the original as it
// was. Events below the logger's level cost no formatting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace kuv::logging {

enum class Level { kTrace = 0, kDebug, kInfo, kWarn, kError, kDisabled };

// "trace", "debug", "warn"/"warning", "error"; anything else is info.
Level ParseLevel(std::string_view text);
std::string_view LevelName(Level level);

// Where finished lines go: one call per line.
using Sink = std::function<void(std::string_view line)>;

struct Field {
  std::string key;
  base::Json value;
};

class Logger;

class Event {
 public:
  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, uint64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  // A span, written in milliseconds.
  Event& Dur(std::string_view key, std::chrono::nanoseconds value);
  Event& Time(std::string_view key, base::Time value);
  Event& Any(std::string_view key, base::Json value);
  // The cause of a failure, under "error".
  Event& Err(const base::Error& err);
  void Msg(std::string_view message);
  void Send() { Msg({}); }

 private:
  friend class Logger;
  Event(const Logger* logger, Level level) : logger_(logger), level_(level) {}
  const Logger* logger_;  // null when the level is disabled
  Level level_;
  std::vector<Field> fields_;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger();

  Logger With(std::string_view key, base::Json value) const;
  Logger WithLevel(Level level) const;

  Event Trace() const { return At(Level::kTrace); }
  Event Debug() const { return At(Level::kDebug); }
  Event Info() const { return At(Level::kInfo); }
  Event Warn() const { return At(Level::kWarn); }
  Event Error() const { return At(Level::kError); }
  Event At(Level level) const;

  bool Enabled(Level level) const { return level >= level_ && level_ != Level::kDisabled; }
  Level GetLevel() const { return level_; }

  // A logger on any sink, for tests and for the one-shot commands' quiet mode.
  static Logger ToSink(Level level, bool json, Sink sink, bool colour = false,
                       const base::Clock* clock = &base::SystemClock());

 private:
  friend class Event;
  void Write(Level level, const std::vector<Field>& fields, std::string_view message) const;

  Level level_ = Level::kDisabled;
  bool json_ = true;
  bool colour_ = false;
  std::shared_ptr<const Sink> sink_;
  const base::Clock* clock_ = &base::SystemClock();
  std::shared_ptr<const std::vector<Field>> context_;
};

// The process logger on standard error; never fails.
Logger New(std::string_view level, std::string_view format);

// True when the file descriptor is a character device.
bool IsTerminal(int fd);

}  // namespace kuv::logging
