// Small services of the App: what a person says while a turn runs, the
// person's time zone, who is acting, and uploaded files handed to tools.
#include <date/tz.h>
#include <fmt/format.h>

#include "app/app.h"
#include "base/jsonenc.h"
#include "base/timefmt.h"
#include "store/errors.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

const base::Error ErrNoSuchUpload = base::Error::Sentinel("no such file");
const base::Error ErrUploadGone = base::Error::Sentinel("the file is no longer kept");

namespace {

constexpr auto kSaidLifetime = std::chrono::minutes(10);
constexpr std::string_view kZoneSetting = "time_zone";
constexpr size_t kLongestZone = 64;

std::string SaidKey(int64_t conversation_id) { return fmt::format("chat:said:{}", conversation_id); }

// The heard items at `key`; nothing for an absent entry.
Result<std::vector<agent::Heard>> ReadHeard(const Context& ctx, state::Store& store, const std::string& key) {
  auto raw = store.Get(ctx, key);
  if (!raw) return Fail(raw.error());
  std::vector<agent::Heard> items;
  if (!*raw) return items;
  const auto list = base::ParseJson(**raw);
  if (!list || !list->is_array()) {
    return Fail(Errorf("read {}: {}", base::Quote(key), base::Error("not a JSON list")));
  }
  for (const auto& entry : *list) {
    agent::Heard h;
    if (auto r = agent::FromJson(entry, h); !r) return Fail(Errorf("read {}: {}", base::Quote(key), r.error()));
    items.push_back(std::move(h));
  }
  return items;
}

bool KnownZone(std::string_view zone) {
  try {
    date::locate_zone(zone);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Result<> Said::Add(const Context& ctx, int64_t conversation_id, std::string_view text,
                   const std::vector<std::string>& attachments) {
  std::lock_guard lock(mu_);
  const std::string key = SaidKey(conversation_id);
  auto items = ReadHeard(ctx, *store_, key);
  if (!items) return Fail(items.error());
  items->push_back(agent::Heard{std::string(text), attachments});
  base::Json list = base::Json::array();
  for (const auto& h : *items) list.push_back(agent::ToJson(h));
  return store_->Set(ctx, key, list.dump(), kSaidLifetime);
}

std::vector<agent::Heard> Said::Take(const Context& ctx, int64_t conversation_id) {
  std::lock_guard lock(mu_);
  const std::string key = SaidKey(conversation_id);
  auto items = ReadHeard(ctx, *store_, key);
  if (!items || items->empty()) return {};
  if (!store_->Delete(ctx, key)) return {};
  return std::move(*items);
}

std::string App::PersonZone(const Context& ctx, int64_t user_id) {
  if (user_id == 0) return "";
  auto zone = Store.Settings().Get(ctx, user_id, kZoneSetting);
  if (zone) return *zone;
  if (!base::Is(zone.error(), store::ErrNotFound)) {
    Log.Warn().Int("user_id", user_id).Err(zone.error()).Msg("read the person's time zone");
  }
  return "";
}

std::string App::RememberZone(const Context& ctx, int64_t user_id, std::string_view zone) {
  std::string kept = PersonZone(ctx, user_id);
  if (user_id == 0 || zone.empty() || zone.size() > kLongestZone || kept == zone) return kept;
  if (!KnownZone(zone)) {
    Log.Debug().Str("zone", zone).Msg("a chat said a time zone this machine does not know");
    return kept;
  }
  if (auto r = Store.Settings().Set(ctx, user_id, kZoneSetting, zone); !r) {
    Log.Warn().Int("user_id", user_id).Err(r.error()).Msg("remember the person's time zone");
    return kept;
  }
  return std::string(zone);
}

Result<model::Actor> App::Acting(const Context& ctx, int64_t user_id) {
  auto user = Store.Users().GetByID(ctx, user_id);
  if (!user) return Fail(Errorf("read who is acting: {}", user.error()));
  return model::Actor{user->ID, user->Name};
}

std::string MediaTypeOf(std::string_view file_type) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"md", "text/plain"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"rtf", "application/rtf"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"json", "application/json"},
      {"jpg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  auto it = types.find(file_type);
  return it == types.end() ? "" : it->second;
}

Result<Upload> App::UploadOf(const Context& ctx, int64_t workspace_id, int64_t user_id, std::string_view public_id) {
  auto found = Store.Attachments().ByPublicID(ctx, workspace_id, user_id, std::string(public_id));
  if (!found) {
    if (base::Is(found.error(), store::ErrNotFound)) return Fail(ErrNoSuchUpload);
    return Fail(Errorf("look up the file: {}", found.error()));
  }
  auto opened = Files.Open(workspace_id, found->PublicID);
  if (!opened) {
    if (base::Is(opened.error(), filestore::ErrNoSuchFile)) return Fail(ErrUploadGone);
    return Fail(Errorf("open the file: {}", opened.error()));
  }
  (void)opened->Close();
  return Upload{
      .Name = found->FileName,
      .MediaType = MediaTypeOf(found->FileType),
      .Size = found->SizeBytes,
      .Open = [files = Files, workspace_id, id = found->PublicID] { return files.Open(workspace_id, id); },
  };
}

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
  return std::chrono::time_point_cast<base::Time::duration>(
      zone->to_sys(date::local_seconds(day), date::choose::earliest));
}

}  // namespace

bool DashboardPeriodKnown(std::string_view period) { return period == "7d" || period == "30d" || period == "all"; }

std::string dashboardKey(int64_t workspace_id, std::string_view period, const date::time_zone* zone, base::Time start) {
  return fmt::format("dashboard:{}:{}:{}:{}", workspace_id, period, zone->name(),
                     std::chrono::floor<std::chrono::seconds>(start.time_since_epoch()).count());
}

std::string App::DashboardPeriod(const Context& ctx, int64_t user_id) {
  auto saved = Store.Settings().Get(ctx, user_id, kPeriodSetting);
  if (saved && DashboardPeriodKnown(*saved)) return *saved;
  return "7d";
}

const date::time_zone* App::DashboardZone(const Context& ctx, int64_t user_id, std::string_view requested) {
  for (const std::string& name : {std::string(requested), PersonZone(ctx, user_id)}) {
    if (name.empty() || name.size() > kLongestZone || !KnownZone(name)) continue;
    return date::locate_zone(name);
  }
  return date::current_zone();
}

Result<Dashboard> App::DashboardFor(const Context& ctx, int64_t workspace_id, std::string_view period,
                                    const date::time_zone* zone, bool fresh, base::Time now) {
  if (!DashboardPeriodKnown(period)) return Fail(Errorf("unknown period {}", base::Quote(period)));
  if (zone == nullptr) zone = date::current_zone();
  base::Time start{}, previous{};
  if (auto days = PeriodDays(period)) {
    const auto today = date::floor<date::days>(zone->to_local(now));
    start = LocalMidnight(zone, today - date::days(*days));
    previous = LocalMidnight(zone, today - date::days(2 * *days));
  }
  const std::string key = dashboardKey(workspace_id, period, zone, start);
  if (!fresh) {
    auto kept = State->Get(ctx, key);
    if (kept && *kept) {
      const base::Json j = base::ParseJson(**kept).value_or(nullptr);
      Dashboard d;
      auto as_of = j.is_object() ? base::ParseRFC3339(j.value("as_of", "")) : Result<base::Time>(Fail("not JSON"));
      if (as_of && j.contains("insights") && model::FromJson(j["insights"], d.Insights)) {
        d.AsOf = *as_of;
        return d;
      }
      Log.Warn().Str("key", key).Msg("read a kept dashboard; counting it again");
    } else if (!kept) {
      Log.Warn().Str("key", key).Err(kept.error()).Msg("read a kept dashboard; counting it again");
    }
  }
  auto counted = Store.Stats().Insights(ctx, workspace_id, start, zone, previous);
  if (!counted) return Fail(counted.error());
  Dashboard d{std::move(*counted), now};
  base::Json j{{"insights", model::ToJson(d.Insights)}, {"as_of", base::FormatRFC3339(d.AsOf)}};
  if (auto kept = State->Set(ctx, key, j.dump(), kDashboardKept); !kept) {
    Log.Warn().Str("key", key).Err(kept.error()).Msg("keep the dashboard; the next visit counts it again");
  }
  return d;
}

}  // namespace kuv::app
