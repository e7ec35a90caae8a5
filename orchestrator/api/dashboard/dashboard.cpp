// The console's usage dashboard of the caller's workspace.
#include <date/tz.h>

#include "api/conventions.h"
#include "api/dashboard/dashboard.h"

namespace kuv::api::dashboard {
namespace {

// A time as RFC 3339 text with the zone's offset.
std::string ZonedText(const date::time_zone* zone, base::Time t) {
  // Flooring drops the fraction, which %T would otherwise print in the clock's own precision, and
  // it gives the whole seconds the zoned_time below is built from. It rounds toward the past, also
  // before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // %Ez puts the colon into the offset that RFC 3339 asks for, where %z would leave it out. In a
  // zone two hours ahead, 10:00:00.9 UTC on 1 May 2024 comes out as 2024-05-01T12:00:00+02:00.
  return date::format("%FT%T%Ez", date::zoned_time<std::chrono::seconds>(zone, secs));
}

base::Json Totals(const model::InsightTotals& t) {
  return {{"conversations", t.Conversations},       {"turns", t.Turns},
          {"failed_turns", t.FailedTurns},          {"tool_calls", t.ToolCalls},
          {"failed_tool_calls", t.FailedToolCalls}, {"refused_tool_calls", t.RefusedToolCalls},
          {"input_tokens", t.InputTokens},          {"output_tokens", t.OutputTokens}};
}

template <typename T, typename F>
base::Json List(const std::vector<T>& items, F each) {
  // Starting from an explicit array makes an empty vector go out as [], while a default Json that
  // nothing was pushed to would be null.
  base::Json out = base::Json::array();
  for (const auto& i : items) out.push_back(each(i));
  return out;
}

// The zone must not be null, as it is dereferenced for the activity days. Every time in the body
// is printed in this one zone.
base::Json NewDashboardBody(std::string_view period, const date::time_zone* zone, const app::Dashboard& d) {
  const auto& in = d.Insights;
  base::Json body{{"period", period}, {"since", ZonedText(zone, in.Since)}, {"as_of", ZonedText(zone, d.AsOf)}};
  body["activity"] = List(in.Activity, [&](const model::DayActivity& a) {
    // The instant is moved to local time before it is cut to a day. Midnight of 2 May at +02:00 is
    // 22:00 on 1 May in UTC, so flooring the UTC value would label the day 1 May.
    auto day = date::floor<date::days>(zone->to_local(a.Day));
    return base::Json{{"day", date::format("%F", day)},
                      {"conversations", a.Conversations},
                      {"turns", a.Turns},
                      {"tool_calls", a.ToolCalls},
                      {"tokens", a.Tokens}};
  });
  body["totals"] = Totals(in.Totals);
  // Without a previous period the key is left out, so a client has to test for its presence and
  // not for null or zeros.
  if (in.Previous) body["previous"] = Totals(*in.Previous);
  body["agents"] = List(in.Agents, [](const model::AgentInsight& a) {
    return base::Json{{"key", a.Key},       {"name", a.Name},           {"runs", a.Runs},
                      {"failed", a.Failed}, {"cancelled", a.Cancelled}, {"avg_seconds", a.AvgSeconds}};
  });
  body["runbooks"] = List(in.Runbooks, [&](const model::RunbookInsight& r) {
    return base::Json{{"name", r.Name},
                      {"runs", r.Runs},
                      {"completed", r.Completed},
                      {"failed", r.Failed},
                      {"open", r.Open},
                      {"avg_seconds", r.AvgSeconds},
                      {"last_run", ZonedText(zone, r.LastRun)}};
  });
  body["skills"] = List(in.Skills, [](const model::SkillInsight& s) {
    return base::Json{{"name", s.Name}, {"title", s.Title}, {"loads", s.Loads}, {"runs", s.Runs}};
  });
  body["brains"] = {{"reads", in.BrainReads},
                    {"writes", in.BrainWrites},
                    {"brains", List(in.Brains, [](const model::BrainInsight& b) {
                       return base::Json{{"name", b.Name}, {"documents", b.Documents}};
                     })}};
  body["tools"] = {{"used", List(in.Tools, [](const model::ToolInsight& t) {
                      return base::Json{{"name", t.Name},       {"label", t.FriendlyName}, {"kind", t.Kind},
                                        {"calls", t.Calls},     {"failed", t.Failed},      {"refused", t.Refused},
                                        {"avg_ms", t.AvgMillis}};
                    })}};
  body["models"] = List(in.Models, [](const model::ModelInsight& m) {
    return base::Json{{"label", m.Vendor + " / " + m.Model},
                      {"calls", m.Calls},
                      {"input_tokens", m.InputTokens},
                      {"output_tokens", m.OutputTokens}};
  });
  body["conversations"] = List(in.Conversations, [](const model::ConversationInsight& c) {
    return base::Json{
        {"uid", c.UID}, {"title", c.Title}, {"input_tokens", c.InputTokens}, {"output_tokens", c.OutputTokens}};
  });
  body["people"] = List(in.People, [](const model::PersonInsight& p) {
    return base::Json{{"name", p.Name}, {"turns", p.Turns}};
  });
  return body;
}

struct StatsHandlers {
  // Borrowed, not owned: it must outlive each router that carries the route.
  app::Dashboards& boards;

  // Needs req.Claims to be set, as it is dereferenced unchecked, so the router handed to
  // MountDashboard has to fill it in first.
  void Dashboard(Request& req, Response& res) const {
    const auto& claims = *req.Claims;
    std::string period = req.QueryValue("period");
    // A missing and an empty period are treated alike. The user's own period then passes through
    // the same check as one from the query.
    if (period.empty()) period = boards.Period(req.Ctx, claims.UserID);
    if (!app::DashboardPeriodKnown(period)) {
      return WriteJSON(
          res, http::status::bad_request,
          ToJson(ErrorBody{"invalid_request", "some fields need a change", {{"period", "choose 7d, 30d or all"}}}));
    }
    // Exactly "1" asks for fresh figures; "true" or "01" count as not fresh.
    const bool fresh = req.QueryValue("fresh") == "1";
    // The same zone goes to For and into the body, so both work from one calendar.
    const date::time_zone* zone = boards.Zone(req.Ctx, claims.UserID, req.QueryValue("zone"));
    auto d = boards.For(req.Ctx, claims.WorkspaceID, period, zone, fresh, base::SystemClock().Now());
    if (!d) return WriteStoreError(res, boards.Log(), d.error());
    WriteJSON(res, http::status::ok, NewDashboardBody(period, zone, *d));
  }
};

}  // namespace

void MountDashboard(const Router& guarded, app::Dashboards& boards) {
  // The route's lambda holds a copy of this shared pointer, which keeps the handlers alive after
  // this function returns.
  auto h = std::make_shared<StatsHandlers>(StatsHandlers{boards});
  // Get is called on a copy because guarded is const, so mounting relies on copies of a Router
  // sharing their routes.
  Router r = guarded;
  r.Get("/dashboard", [h](Request& req, Response& res) { h->Dashboard(req, res); });
}

}  // namespace kuv::api::dashboard
