// The usage dashboard of a workspace: the person's saved period and zone,
// and the figures counted for them, kept for an hour in the state store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/stats.h"

namespace kuv::state {
class Store;
}  // namespace kuv::state
namespace kuv::store {
class SettingStore;
class StatsStore;
}  // namespace kuv::store

namespace kuv::app {

// A counted dashboard and when it was counted.
struct Dashboard {
  model::Insights Insights;
  base::Time AsOf;
};
// The periods a dashboard covers: "7d", "30d" and "all".
bool DashboardPeriodKnown(std::string_view period);
// The state key of a kept dashboard.
std::string DashboardKey(int64_t workspace_id, std::string_view period, const date::time_zone* zone, base::Time start);
// The longest zone name taken from a person.
inline constexpr size_t kLongestZone = 64;
// A zone name of at most kLongestZone bytes that this machine's zone
// database knows.
bool UsableZone(std::string_view name);

class Dashboards {
 public:
  // The person's IANA zone, or empty.
  using ZoneOf = std::function<std::string(const base::Context& ctx, int64_t user_id)>;
  Dashboards(store::SettingStore& settings, store::StatsStore& stats, std::shared_ptr<state::Store> kept,
             ZoneOf zone_of, logging::Logger log)
      : settings_(settings),
        stats_(stats),
        kept_(std::move(kept)),
        zone_of_(std::move(zone_of)),
        log_(std::move(log)) {}

  // The person's saved period, "7d" when it is missing or unknown.
  std::string Period(const base::Context& ctx, int64_t user_id);
  // The requested zone, else the person's, else the server's own.
  const date::time_zone* Zone(const base::Context& ctx, int64_t user_id, std::string_view requested);
  // The figures of the period in the zone, counted again when `fresh` or
  // when none were kept in the last hour.
  base::Result<Dashboard> For(const base::Context& ctx, int64_t workspace_id, std::string_view period,
                              const date::time_zone* zone, bool fresh, base::Time now);
  const logging::Logger& Log() const { return log_; }

 private:
  store::SettingStore& settings_;
  store::StatsStore& stats_;
  std::shared_ptr<state::Store> kept_;
  ZoneOf zone_of_;
  logging::Logger log_;
};

}  // namespace kuv::app
