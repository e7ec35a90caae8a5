/*
 * Serves a workspace's usage figures from a kept copy when one is usable, and otherwise counts
 * them and keeps the result. Period and Zone settle a person's choices into values that For
 * accepts. For turns them into a start time, builds the key from it, tries the kept copy and then
 * falls back to counting. Trouble with the kept copy is logged and costs a recount, while an
 * unknown period or a failed count is returned as an error.
 */
#include "app/dashboards.h"

#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "state/state.h"
#include "store/content.h"
#include "store/identity.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kPeriodSetting = "dashboard.period";
constexpr auto kDashboardKept = std::chrono::hours(1);

// The days a period reaches back; nothing for "all".
std::optional<int> PeriodDays(std::string_view period) {
  if (period == "7d") return 7;
  if (period == "30d") return 30;
  return std::nullopt;
}

base::Time LocalMidnight(const date::time_zone* zone, date::local_days day) {
  // Clock changes can make a local midnight occur twice or not at all; without a choice given,
  // to_sys would throw for such a day.
  return std::chrono::time_point_cast<base::Time::duration>(
      zone->to_sys(date::local_seconds(day), date::choose::earliest));
}

}  // namespace

bool UsableZone(std::string_view name) {
  if (name.size() > kLongestZone) return false;
  try {
    date::locate_zone(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool DashboardPeriodKnown(std::string_view period) { return period == "7d" || period == "30d" || period == "all"; }

std::string DashboardKey(int64_t workspace_id, std::string_view period, const date::time_zone* zone, base::Time start) {
  // The start is part of the key, so a new local day misses yesterday's copy. For "all" it stays
  // at the epoch and the key ends in 0.
  return fmt::format("dashboard:{}:{}:{}:{}", workspace_id, period, zone->name(),
                     std::chrono::floor<std::chrono::seconds>(start.time_since_epoch()).count());
}

std::string Dashboards::Period(const Context& ctx, int64_t user_id) {
  auto saved = settings_.Get(ctx, user_id, kPeriodSetting);
  if (saved && DashboardPeriodKnown(*saved)) return *saved;
  return "7d";
}

const date::time_zone* Dashboards::Zone(const Context& ctx, int64_t user_id, std::string_view requested) {
  // An unusable requested name falls through to the person's zone.
  for (const std::string& name : {std::string(requested), zone_of_(ctx, user_id)}) {
    if (name.empty() || !UsableZone(name)) continue;
    return date::locate_zone(name);
  }
  return date::current_zone();
}

Result<Dashboard> Dashboards::For(const Context& ctx, int64_t workspace_id, std::string_view period,
                                  const date::time_zone* zone, bool fresh, base::Time now) {
  if (!DashboardPeriodKnown(period)) return Fail(Errorf("unknown period {}", base::Quote(period)));
  if (zone == nullptr) zone = date::current_zone();
  base::Time start{}, previous{};
  if (auto days = PeriodDays(period)) {
    // Whole calendar days are subtracted in local time: "7d" on 15 March starts at midnight on 8
    // March, with previous at midnight on 1 March.
    const auto today = date::floor<date::days>(zone->to_local(now));
    start = LocalMidnight(zone, today - date::days(*days));
    previous = LocalMidnight(zone, today - date::days(2 * *days));
  }
  const std::string key = DashboardKey(workspace_id, period, zone, start);
  if (!fresh) {
    auto kept = kept_->Get(ctx, key);
    if (kept && *kept) {
      // Unparsable text becomes null, which the object check below rejects before any field is
      // read.
      const base::Json j = base::ParseJson(**kept).value_or(nullptr);
      Dashboard d;
      auto as_of = j.is_object() ? base::ParseRFC3339(j.value("as_of", "")) : Result<base::Time>(Fail("not JSON"));
      if (as_of && j.contains("insights") && model::FromJson(j["insights"], d.Insights)) {
        d.AsOf = *as_of;
        return d;
      }
      log_.Warn().Str("key", key).Msg("read a kept dashboard; counting it again");
    } else if (!kept) {
      log_.Warn().Str("key", key).Err(kept.error()).Msg("read a kept dashboard; counting it again");
    }
  }
  auto counted = stats_.Insights(ctx, workspace_id, start, zone, previous);
  if (!counted) return Fail(counted.error());
  Dashboard d{std::move(*counted), now};
  base::Json j{{"insights", model::ToJson(d.Insights)}, {"as_of", base::FormatRFC3339(d.AsOf)}};
  // This also runs when fresh skipped the read, so a forced count replaces the kept copy.
  if (auto kept = kept_->Set(ctx, key, j.dump(), kDashboardKept); !kept) {
    log_.Warn().Str("key", key).Err(kept.error()).Msg("keep the dashboard; the next visit counts it again");
  }
  return d;
}

}  // namespace kuv::app
