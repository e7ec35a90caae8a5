// A loopback server speaking the part of the Google Calendar API v3 the
// Google source uses: the calendar list and event lists with page tokens,
// and reading, adding, patching and deleting events guarded by If-Match.
// It keeps every request it was sent, and answers any status on demand.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "calendartool/rest_fixture_test.h"

namespace kuv::calendartool::testing {

class GoogleFixture {
 public:
  GoogleFixture()
      : server_([this](const kuv::testing::HTTPRequest& req, kuv::testing::HTTPResponse& res) { Answer(req, res); }) {}

  std::string Base() const { return server_.URL("/calendar/v3"); }

  // The calendar list, `per_page` entries a page.
  void Calendars(std::vector<base::Json> list, size_t per_page = 250) {
    std::lock_guard lock(mu_);
    calendars_ = std::move(list);
    calendar_page_ = per_page;
  }
  // How many events one page of a list holds.
  void EventsPerPage(size_t n) {
    std::lock_guard lock(mu_);
    event_page_ = n;
  }
  // An event of a calendar; its "etag" is set when it has none.
  void Put(const std::string& calendar, base::Json ev) {
    std::lock_guard lock(mu_);
    if (!ev.contains("etag")) ev["etag"] = "\"e" + std::to_string(++tags_) + "\"";
    std::string id = ev["id"];
    events_[calendar][id] = std::move(ev);
  }
  base::Json Event(const std::string& calendar, const std::string& id) {
    std::lock_guard lock(mu_);
    auto& cal = events_[calendar];
    auto it = cal.find(id);
    return it == cal.end() ? base::Json() : it->second;
  }
  // The next answers have these statuses, whatever was asked.
  void Fail(std::vector<std::pair<int, std::string>> answers) {
    std::lock_guard lock(mu_);
    failures_ = std::move(answers);
  }
  std::vector<RecordedRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  void Answer(const kuv::testing::HTTPRequest& req, kuv::testing::HTTPResponse& res) {
    std::lock_guard lock(mu_);
    RecordedRequest r = Record(req);
    std::string_view target = r.Target;
    auto q = target.find('?');
    requests_.push_back(r);
    res.set(boost::beast::http::field::content_type, "application/json");
    auto reply = [&](int status, base::Json body) {
      res.result(static_cast<unsigned>(status));
      res.body() = body.is_null() ? "" : body.dump();
    };
    auto error = [&](int status, const std::string& message) {
      reply(status, {{"error", {{"code", status}, {"message", message}}}});
    };
    if (!failures_.empty()) {
      auto [status, message] = failures_.front();
      failures_.erase(failures_.begin());
      return error(status, message);
    }
    const std::string prefix = "/calendar/v3";
    if (!r.Path.starts_with(prefix)) return error(404, "Not Found");
    std::string path = r.Path.substr(prefix.size());
    if (path == "/users/me/calendarList" && r.Method == "GET") {
      size_t page = PageNumber(r, "pageToken");
      auto [items, more] = PageOf(calendars_, page, calendar_page_);
      base::Json out = {{"items", items}};
      if (more) out["nextPageToken"] = std::to_string(page + 1);
      return reply(200, out);
    }
    // "/calendars/{id}/events[/{event}]", split on the raw target so that
    // an escaped "/" inside an id stays inside it.
    std::string raw(
        target.substr(prefix.size(), q == std::string_view::npos ? std::string_view::npos : q - prefix.size()));
    if (!raw.starts_with("/calendars/")) return error(404, "Not Found");
    raw = raw.substr(11);
    auto slash = raw.find('/');
    if (slash == std::string::npos) return error(404, "Not Found");
    std::string calendar = Unescape(raw.substr(0, slash), false);
    std::string rest = raw.substr(slash);
    auto& events = events_[calendar];
    if (rest == "/events" && r.Method == "GET") {
      size_t page = PageNumber(r, "pageToken");
      auto [items, more] = PageOf(events, page, event_page_, [](const auto& entry) { return entry.second; });
      base::Json out = {{"items", items}};
      if (more) out["nextPageToken"] = std::to_string(page + 1);
      return reply(200, out);
    }
    if (rest == "/events" && r.Method == "POST") {
      base::Json ev = r.Body;
      ev["id"] = "new" + std::to_string(++tags_);
      ev["etag"] = "\"e" + std::to_string(++tags_) + "\"";
      std::string made = ev["id"];
      events[made] = ev;
      return reply(200, ev);
    }
    if (!rest.starts_with("/events/")) return error(404, "Not Found");
    std::string id = Unescape(rest.substr(8), false);
    auto it = events.find(id);
    if (it == events.end()) return error(404, "Not Found");
    if (r.Method == "GET") return reply(200, it->second);
    if (!r.IfMatch.empty() && r.IfMatch != it->second["etag"].get<std::string>())
      return error(412, "Precondition Failed");
    if (r.Method == "DELETE") {
      events.erase(it);
      return reply(204, nullptr);
    }
    if (r.Method == "PATCH") {
      for (const auto& [k, v] : r.Body.items()) it->second[k] = v;
      it->second["etag"] = "\"e" + std::to_string(++tags_) + "\"";
      return reply(200, it->second);
    }
    return error(405, "Method Not Allowed");
  }

  std::mutex mu_;
  std::vector<base::Json> calendars_;
  size_t calendar_page_ = 250;
  size_t event_page_ = 2500;
  std::map<std::string, std::map<std::string, base::Json>> events_;
  std::vector<std::pair<int, std::string>> failures_;
  std::vector<RecordedRequest> requests_;
  int tags_ = 0;
  kuv::testing::LoopbackServer server_;
};

}  // namespace kuv::calendartool::testing
