// Instants for tests, written as UTC texts ("2025-03-10T09:00:00Z").
#pragma once

#include <date/date.h>

#include <sstream>

#include "base/clock.h"
#include "calendartool/zones.h"

namespace kuv::calendartool::testing {

inline base::Time TimeAt(const char* utc) {
  std::istringstream in(utc);
  base::Time t;
  in >> date::parse("%Y-%m-%dT%H:%M:%SZ", t);
  return t;
}

inline Instant At(const char* utc) { return date::floor<std::chrono::seconds>(TimeAt(utc)); }

}  // namespace kuv::calendartool::testing
