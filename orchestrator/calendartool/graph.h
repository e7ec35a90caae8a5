// The Microsoft 365 source: the account's calendars and calendar views
// through Microsoft Graph, one event by its own id, and after approval
// writes sent only when the event is still the one the person was shown.
// Every request asks for times in UTC and bodies as plain text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "calendartool/contract.h"
#include "calendartool/proposal.h"
#include "calendartool/rest.h"

namespace kuv::calendartool {

class GraphSource : public Source, public Writer {
 public:
  GraphSource(std::shared_ptr<const Client> client, std::string base, std::shared_ptr<tool::Grant> grant);

  base::Result<std::vector<CalendarInfo>> Calendars(const base::Context& ctx) override;
  base::Result<Occurrence> One(const base::Context& ctx, const std::string& id, const Zone& reading) override;
  base::Result<calendartool::Window> Window(const base::Context& ctx, const std::string& calendar, Instant from,
                                            Instant to, const Zone& reading) override;
  base::Result<Proposed> Propose(const base::Context& ctx, const Zone& reading, Instant now,
                                 const Request& req) override;

  // Each page's body to `read`, which gives the next link or empty.
  using PageReader = std::function<base::Result<std::string>(const RESTAnswer&)>;
  base::Result<void> Page(const base::Context& ctx, std::string path, Fields query, const PageReader& read);
  base::Result<std::vector<base::Json>> List(const base::Context& ctx);
  base::Result<base::Json> Get(const base::Context& ctx, const std::string& id);

 private:
  base::Result<Proposed> ProposeCreate(const base::Context& ctx, const Zone& reading, const Request& req);
  // The If-Match value for a write, once the event is read again and found
  // to be what was proposed on.
  base::Result<Fields> Recheck(const base::Context& ctx, const std::string& id, const std::string& etag);

  RESTAPI api_;
};

base::Result<Occurrence> GraphOccurrence(const std::string& calendar_id, const Zone& reading, const base::Json& ev);
// A time the service wrote, on the reading zone's midnight for all-day.
base::Result<Instant> GraphWhen(std::string_view date_time, std::string_view time_zone, bool all_day,
                                const Zone& reading);
// The start and end to write: all-day as dates, repeating ones (keep_zone)
// on the person's clock under its Windows name, others in UTC.
base::Result<std::pair<base::Json, base::Json>> GraphTimes(Instant start, Instant end, bool all_day, bool keep_zone,
                                                           const Zone& reading);
std::string GraphResponse(const base::Json& status);

}  // namespace kuv::calendartool
