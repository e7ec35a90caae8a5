// A loopback server speaking the part of Microsoft Graph v1.0 the
// Microsoft 365 source uses: the calendar list, calendar views with next
// links, and reading, adding, patching and deleting events guarded by
// If-Match. Lists come in pages, each naming the next by "@odata.nextLink".
// It keeps every request it was sent.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "calendartool/rest_fixture_test.h"

namespace kuv::calendartool::testing {

// One mutex guards the state, and Answer holds it for a whole request, so a setter's change is
// seen complete or not at all. Events sit in one map keyed by event id across calendars. POST and
// PATCH give the event a new tag, which later If-Match checks compare with. Event and Requests
// hand out copies, so a test can look at them without the lock.
class GraphFixture {
 public:
  GraphFixture()
      : server_([this](const kuv::testing::HTTPRequest& req, kuv::testing::HTTPResponse& res) { Answer(req, res); }) {}

  std::string Root() const { return server_.URL("/v1.0"); }

  // The calendar list, `per_page` entries a page.
  void Calendars(std::vector<base::Json> list, size_t per_page = 1000) {
    std::lock_guard lock(mu_);
    calendars_ = std::move(list);
    calendar_page_ = per_page;
  }
  // How many events one page of a calendar view holds.
  void EventsPerPage(size_t n) {
    std::lock_guard lock(mu_);
    event_page_ = n;
  }
  // An event of a calendar; its "@odata.etag" is set when it has none.
  void Put(const std::string& calendar, base::Json ev) {
    std::lock_guard lock(mu_);
    // An event that brings its own tag keeps it, so a test can put an event again under a chosen
    // tag to make it look changed meanwhile.
    if (!ev.contains("@odata.etag")) ev["@odata.etag"] = "W/\"t" + std::to_string(++tags_) + "\"";
    std::string id = ev["id"];
    events_[id] = {calendar, std::move(ev)};
  }
  base::Json Event(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = events_.find(id);
    return it == events_.end() ? base::Json() : it->second.second;
  }
  // The first calendar view of the calendar names this next link instead
  // of its own.
  void NextLink(const std::string& calendar, std::string link) {
    std::lock_guard lock(mu_);
    next_[calendar] = std::move(link);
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
    // Kept before any routing, so a request answered with an error is recorded too.
    requests_.push_back(r);
    res.set(boost::beast::http::field::content_type, "application/json");
    auto reply = [&](int status, const base::Json& body) {
      res.result(static_cast<unsigned>(status));
      res.body() = body.is_null() ? "" : body.dump();
    };
    auto error = [&](int status, const std::string& message) {
      reply(status, {{"error", {{"code", "ErrorItemNotFound"}, {"message", message}}}});
    };
    const std::string prefix = "/v1.0";
    if (!r.Path.starts_with(prefix)) return error(404, "Not Found");
    // Taken from the target as sent, still escaped, so an id such as c%2Fc stays one segment until
    // it is split off and unescaped. With no query, find gives npos and substr runs to the end.
    std::string raw = r.Target.substr(prefix.size(), r.Target.find('?') - prefix.size());
    auto page_of = [&](const auto& items, size_t per_page, const std::string& path, auto show) {
      size_t page = PageNumber(r, "page");
      auto [value, more] = PageOf(items, page, per_page, show);
      base::Json out = {{"value", value}};
      // Pages count from 0, so the hundredth is page=99. The link carries the page number alone
      // and drops the first request's other parameters.
      if (more) out["@odata.nextLink"] = Root() + path + "?page=" + std::to_string(page + 1);
      return out;
    };
    if (raw == "/me/calendars" && r.Method == "GET") {
      return reply(200, page_of(calendars_, calendar_page_, raw, std::identity{}));
    }
    if (raw.starts_with("/me/calendars/")) {
      std::string rest = raw.substr(14);
      auto slash = rest.find('/');
      std::string calendar = Unescape(rest.substr(0, slash), false);
      std::string what = slash == std::string::npos ? "" : rest.substr(slash);
      if (what == "/calendarView" && r.Method == "GET") {
        std::vector<base::Json> held;
        // The requested start and end are not applied: the view holds each event of the calendar,
        // in id order because the map is sorted.
        for (const auto& [id, entry] : events_) {
          if (entry.first == calendar) held.push_back(entry.second);
        }
        base::Json page = page_of(held, event_page_, raw, std::identity{});
        // A request that has a page number gets the ordinary link, so a planted link should name a
        // page, or following it would give the same link again.
        if (!r.Query.contains("page") && next_.contains(calendar)) page["@odata.nextLink"] = next_[calendar];
        return reply(200, page);
      }
      if (what == "/events" && r.Method == "POST") {
        base::Json ev = r.Body;
        ev["id"] = "AAMk" + std::to_string(++tags_);
        ev["@odata.etag"] = "W/\"t" + std::to_string(++tags_) + "\"";
        std::string id = ev["id"];
        events_[id] = {calendar, ev};
        return reply(201, ev);
      }
      return error(404, "Not Found");
    }
    if (!raw.starts_with("/me/events/")) return error(404, "Not Found");
    std::string id = Unescape(raw.substr(11), false);
    auto it = events_.find(id);
    if (it == events_.end()) return error(404, "The specified object was not found in the store.");
    base::Json& ev = it->second.second;
    if (r.Method == "GET") return reply(200, ev);
    // A write without If-Match goes through. One that has it must carry the event's current tag.
    if (!r.IfMatch.empty() && r.IfMatch != ev["@odata.etag"].get<std::string>())
      return error(412, "The ETag does not match");
    if (r.Method == "DELETE") {
      events_.erase(it);
      return reply(204, nullptr);
    }
    if (r.Method == "PATCH") {
      // Fields are replaced whole at the top level, a null is stored as null, and fields the patch
      // leaves out stay.
      for (const auto& [k, v] : r.Body.items()) ev[k] = v;
      ev["@odata.etag"] = "W/\"t" + std::to_string(++tags_) + "\"";
      return reply(200, ev);
    }
    return error(405, "Method Not Allowed");
  }

  std::mutex mu_;
  std::vector<base::Json> calendars_;
  size_t calendar_page_ = 1000;
  size_t event_page_ = 500;
  std::map<std::string, std::pair<std::string, base::Json>> events_;
  std::map<std::string, std::string> next_;
  std::vector<RecordedRequest> requests_;
  int tags_ = 0;
  // Declared last, so it is built after the state its handler uses and destroyed before it.
  kuv::testing::LoopbackServer server_;
};

}  // namespace kuv::calendartool::testing
