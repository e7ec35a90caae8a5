// The person's time zone: the one the chat pages report, kept as the
// person's setting and read by every turn, dashboard and tool that shows a
// time to them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "logging/logging.h"

namespace kuv::store {
class SettingStore;
}  // namespace kuv::store

namespace kuv::app {

class PersonZones {
 public:
  PersonZones(store::SettingStore& settings, logging::Logger log) : settings_(settings), log_(std::move(log)) {}

  // The person's IANA zone, or empty. Never fails.
  std::string PersonZone(const base::Context& ctx, int64_t user_id);
  // Keeps a zone the chat page reported when this machine knows it, and
  // gives the person's zone from then on (PersonZone's answer).
  std::string RememberZone(const base::Context& ctx, int64_t user_id, std::string_view zone);

 private:
  store::SettingStore& settings_;
  logging::Logger log_;
};

}  // namespace kuv::app
