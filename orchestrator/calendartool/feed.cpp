/*
 * Serves one calendar read from a link to an iCalendar file. Every public read goes through Fetch,
 * which downloads and parses the whole file again, so nothing is kept between calls except the
 * client and the link. Listing events and finding one both use the UID as the series id; they must
 * agree, or ids from a list could not be looked up.
 */
#include "calendartool/feed.h"

#include <fmt/format.h>

#include "base/text.h"
#include "calendartool/errors.h"

namespace kuv::calendartool {

namespace {

// The error text in Fetch states this size as a literal 20, so change both together.
constexpr size_t kFeedLimit = 20 * 1024 * 1024;
// Counts requests, not hops: the tenth answer fails if it is still a redirect, so nine are
// followed.
constexpr int kFeedMaxRedirects = 10;
constexpr std::string_view kFeedID = "feed";

}  // namespace

FeedSource::FeedSource(std::shared_ptr<const Client> client, std::string link)
    : client_(std::move(client)), link_(std::move(link)) {}

base::Result<Calendar> FeedSource::Fetch(const base::Context& ctx) {
  if (Resolve(link_, "").empty()) {
    return base::Fail(base::Errorf("the calendar's link could not be used: {}", base::Error("it is not an address")));
  }
  // Asks for one byte more than allowed, so a body of exactly the limit passes and a longer one
  // shows.
  HTTPRequest req{.URL = link_, .Headers = {{"Accept", "text/calendar"}}, .Limit = kFeedLimit + 1};
  base::Result<HTTPResponse> resp = base::Fail("no request was made");
  for (int hop = 0;; ++hop) {
    resp = client_->Do(ctx, req);
    if (!resp) return base::Fail(base::Errorf("{}: {}", ErrUnreachable, resp.error()));
    std::string location = resp->Header("Location");
    // A redirect without a Location leaves the loop and fails the 2xx check below.
    if (!IsRedirect(resp->Status) || location.empty()) break;
    // Resolved against the address just requested, not the original link, so a relative Location
    // works after several hops.
    std::string target = Resolve(req.URL, location);
    if (target.empty() || hop + 1 >= kFeedMaxRedirects) {
      return base::Fail(base::Errorf("{}: the link answered {}", ErrUnreachable, resp->StatusLine));
    }
    req.URL = target;
  }
  int status = resp->Status;
  // Tested before the general status check, so these four give ErrRefused and advice instead of
  // ErrUnreachable.
  if (status == 401 || status == 403 || status == 404 || status == 410) {
    return base::Fail(base::Errorf(
        "{}: the link answered {}. A secret link stops working when it is reset; paste the new one on the tool's form",
        ErrRefused, resp->StatusLine));
  }
  if (status < 200 || status > 299) {
    return base::Fail(base::Errorf("{}: the link answered {}", ErrUnreachable, resp->StatusLine));
  }
  if (resp->Cut || resp->Body.size() > kFeedLimit) {
    return base::Fail(
        fmt::format("the calendar at this link is larger than {} MB, which is not a calendar this tool reads", 20));
  }
  auto cal = ParseCalendar(resp->Body);
  if (!cal) return base::Fail(base::Errorf("the link does not hold a calendar (an iCalendar file): {}", cal.error()));
  return cal;
}

// Downloads the feed just to learn its name. The first X-WR-CALNAME decides; if it is missing or
// blank, the name is "Calendar".
base::Result<std::vector<CalendarInfo>> FeedSource::Calendars(const base::Context& ctx) {
  auto cal = Fetch(ctx);
  if (!cal) return base::Fail(cal.error());
  std::string name;
  for (icalproperty* p = icalcomponent_get_first_property(cal->get(), ICAL_X_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(cal->get(), ICAL_X_PROPERTY)) {
    const char* x = icalproperty_get_x_name(p);
    if (x != nullptr && std::string_view(x) == "X-WR-CALNAME") {
      name = std::string(base::TrimSpace(TextValue(p)));
      break;
    }
  }
  if (name.empty()) name = "Calendar";
  return std::vector<CalendarInfo>{{std::string(kFeedID), name, true}};
}

base::Result<calendartool::Window> FeedSource::Window(const base::Context& ctx, const std::string& calendar,
                                                      Instant from, Instant to, const Zone& reading) {
  // An empty id means the feed's only calendar. Other ids are turned away before anything is
  // downloaded.
  if (!calendar.empty() && calendar != kFeedID) {
    return base::Fail(base::Errorf("{}: {}. This link holds one calendar, {}", ErrNoCalendar, base::Quote(calendar),
                                   base::Quote(kFeedID)));
  }
  auto cal = Fetch(ctx);
  if (!cal) return base::Fail(cal.error());
  // A new budget for each call. Events that cannot be read travel in the result beside the good
  // ones and do not fail the call.
  Budget budget(kMaxCallOccurrences);
  Expanded e = Expand(
      *cal, std::string(kFeedID), [](const std::string& uid) { return uid; }, from, reading, to, &budget);
  return calendartool::Window{std::move(e.Occurrences), std::move(e.Problems)};
}

// Searches a fresh download, so an event dropped from the feed since it was listed is no longer
// found.
base::Result<Occurrence> FeedSource::One(const base::Context& ctx, const std::string& id, const Zone& reading) {
  auto cal = Fetch(ctx);
  if (!cal) return base::Fail(cal.error());
  return Find(
      *cal, std::string(kFeedID), [](const std::string& uid) { return uid; }, id, reading);
}

}  // namespace kuv::calendartool
