// The CalDAV source: a calendar server reached with a user name and a
// password, its account and calendars discovered on every call, its events
// read with calendar queries and single fetches and, after approval,
// written with PUT and DELETE guarded by entity tags.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "calendartool/contract.h"
#include "calendartool/http.h"
#include "calendartool/proposal.h"

namespace kuv::calendartool {

// Every CalDAV request goes through here: the credentials on each, and
// redirects followed only within the provider the password was given for.
class DavHTTP {
 public:
  // `ca_cert`: PEM authorities trusted for this server instead of the
  // system's; empty: the system's.
  DavHTTP(std::shared_ptr<const Client> client, std::string server, std::string user, std::string password,
          std::string ca_cert = {});
  base::Result<HTTPResponse> Do(const base::Context& ctx, HTTPRequest req) const;

 private:
  std::shared_ptr<const Client> client_;
  std::string server_;
  std::string user_;
  std::string password_;
  std::string ca_cert_;
};

struct DavAccount {
  std::string Root;     // scheme and host of the calendar home
  std::string Home;     // its path
  std::string Address;  // the account's calendar address, without mailto:

  std::string At(std::string_view path) const;
};

struct DavCollection {
  std::string Path;
  std::string Name;
  std::string Description;
  std::vector<std::string> Components;
};

struct Fetched {
  Calendar Object;
  std::string ETag;
  std::string Bytes;
};

class DavSource : public Source, public Writer {
 public:
  DavSource(std::shared_ptr<const Client> client, std::string user, std::string password, std::string server,
            std::string ca_cert = {});

  base::Result<std::vector<CalendarInfo>> Calendars(const base::Context& ctx) override;
  base::Result<Occurrence> One(const base::Context& ctx, const std::string& id, const Zone& reading) override;
  base::Result<calendartool::Window> Window(const base::Context& ctx, const std::string& calendar, Instant from,
                                            Instant to, const Zone& reading) override;
  base::Result<Proposed> Propose(const base::Context& ctx, const Zone& reading, Instant now,
                                 const Request& req) override;

  base::Result<DavAccount> Account(const base::Context& ctx);
  base::Result<std::pair<DavAccount, std::vector<DavCollection>>> List(const base::Context& ctx);
  base::Result<Fetched> Fetch(const base::Context& ctx, const DavAccount& account, const std::string& path);

 private:
  struct Principal {
    std::string Home;
    std::string Address;
  };
  base::Result<Principal> PrincipalAt(const base::Context& ctx, const std::string& address);
  base::Result<Proposed> ProposeCreate(const base::Context& ctx, const DavAccount& account,
                                       const std::vector<DavCollection>& calendars, const Request& req,
                                       const Zone& reading, Instant now);
  base::Result<bool> Schedules(const base::Context& ctx, const DavAccount& account, const std::string& path);
  base::Result<void> Put(const base::Context& ctx, const DavAccount& account, const std::string& path,
                         icalcomponent* cal, const Fetched* read, bool create);
  base::Result<void> Remove(const base::Context& ctx, const DavAccount& account, const std::string& path,
                            const Fetched& read);
  // Without a strong tag to send, the resource read again must still be
  // what was read.
  base::Result<void> Unchanged(const base::Context& ctx, const DavAccount& account, const std::string& path,
                               const Fetched& read);

  DavHTTP http_;
  std::string server_;
  std::string user_;
};

// Whether the calendar home may receive the password given for `server`.
bool SameProvider(std::string_view server, std::string_view home);
std::string ParentOf(std::string_view path);
base::Error DavFailure(std::string_view doing, const base::Error& err);
bool Strong(std::string_view tag);
std::pair<std::vector<std::string>, std::vector<std::string>> Difference(const std::vector<std::string>& old_list,
                                                                         const std::vector<std::string>& new_list);

}  // namespace kuv::calendartool
