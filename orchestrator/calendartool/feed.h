// The published-link source: one calendar behind a secret address, read
// whole on every call and never changed.
#pragma once

#include <memory>
#include <string>

#include "calendartool/contract.h"
#include "calendartool/http.h"

namespace kuv::calendartool {

class FeedSource : public Source {
 public:
  FeedSource(std::shared_ptr<const Client> client, std::string link);

  base::Result<std::vector<CalendarInfo>> Calendars(const base::Context& ctx) override;
  base::Result<Occurrence> One(const base::Context& ctx, const std::string& id, const Zone& reading) override;
  base::Result<calendartool::Window> Window(const base::Context& ctx, const std::string& calendar, Instant from,
                                            Instant to, const Zone& reading) override;

  base::Result<Calendar> Fetch(const base::Context& ctx);

 private:
  std::shared_ptr<const Client> client_;
  std::string link_;
};

}  // namespace kuv::calendartool
