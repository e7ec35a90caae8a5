/*
 * Reads calendars and events from a CalDAV server with a Basic sign-in. Account asks the server
 * for the principal and the principal for its calendar home; List, Window and One each go through
 * it anew, so no account is kept between calls. The DavAccount it returns carries the home's
 * scheme, host and path, and the later addresses are resolved against it. DavHTTP adds the
 * password to each request and decides which redirects may carry it. Collection paths serve as
 * calendar ids and object paths as event ids, so an id from one call can be handed back to the
 * next.
 */
#include "calendartool/dav.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <libpsl.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <pugixml.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "calendartool/errors.h"

namespace kuv::calendartool {

namespace {

// Limits given with each request, growing with what is asked: 1 MiB for questions about the
// account, 20 MiB for one event object, 64 MiB for a list of calendars or the events of a window.
constexpr size_t kPrincipalLimit = 1024 * 1024;
constexpr size_t kObjectLimit = 20 * 1024 * 1024;
constexpr size_t kListLimit = 64 * 1024 * 1024;
constexpr int kMaxRedirects = 10;

// Servers choose their own namespace prefixes, and pugixml leaves them in the name, so
// "D:response" and "response" must both give "response".
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Gives a null node when nothing matches. A null pugixml node has no children, so calls can be
// nested, as in Child(Child(prop, "resourcetype"), "calendar"), without a check at each level.
pugi::xml_node Child(pugi::xml_node node, std::string_view local) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return {};
}

// The nodes returned are handles into the document, which must outlive them.
std::vector<pugi::xml_node> ChildrenNamed(pugi::xml_node node, std::string_view local) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) out.push_back(c);
  }
  return out;
}

// A missing element and an empty one both give an empty string; callers that must tell them apart
// test the node first, as List does for displayname.
std::string TextIn(pugi::xml_node node) { return node ? std::string(node.text().get()) : ""; }

std::string HostOf(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  return u ? std::string(u->host()) : "";
}

// An IPv6 host comes out of a parsed address in brackets, a form inet_pton does not take, so
// brackets are recognised first. The 16 bytes hold the larger of the two address kinds.
bool IsAddressLiteral(const std::string& host) {
  unsigned char buf[16];
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') return true;
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Uses the Public Suffix List, loaded once: caldav.example.com gives example.com. The result is
// empty when the list cannot be loaded or the host is itself a public suffix. The lookup expects a
// lower-case name, which SameProvider prepares.
std::string RegistrableDomain(const std::string& host) {
  static const psl_ctx_t* psl = psl_latest(nullptr);
  if (psl == nullptr) return "";
  const char* d = psl_registrable_domain(psl, host.c_str());
  return d == nullptr ? "" : std::string(d);
}

// The path of an href that may be a whole address.
std::string PathOf(std::string_view href) {
  std::string h(base::TrimSpace(href));
  if (auto u = boost::urls::parse_uri(h)) return std::string(u->encoded_path());
  return h;
}

// The caller owns doc and keeps it in scope while it walks the nodes; the returned pointer is the
// same document.
base::Result<pugi::xml_document*> ReadXML(pugi::xml_document& doc, const std::string& body) {
  auto r = doc.load_buffer(body.data(), body.size());
  if (!r) return base::Fail(std::string(r.description()));
  return &doc;
}

// Builds the body of a PROPFIND request. The props go in as raw XML and must use the prefixes
// bound here, d for DAV and c for CalDAV.
std::string MultistatusBody(std::string_view props) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\" "
      "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop>{}</d:prop></d:propfind>",
      props);
}

}  // namespace

// Decides whether the password given for server may also go to home. With server
// caldav.example.com, a home on p12.example.com passes because both belong to example.com. The
// home must be https, since Basic credentials are only encoded, not encrypted. An address that
// does not parse counts as another provider.
bool SameProvider(std::string_view server, std::string_view home) {
  auto h = boost::urls::parse_uri(home);
  auto s = boost::urls::parse_uri(server);
  if (!h || !s || h->scheme() != "https") return false;
  std::string a = base::AsciiLower(s->host()), b = base::AsciiLower(h->host());
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  // An address has no registrable domain: only the same one is the same site.
  if (IsAddressLiteral(a) || IsAddressLiteral(b)) return false;
  std::string da = RegistrableDomain(a), db = RegistrableDomain(b);
  // Two hosts without a registrable domain would both give an empty string and compare equal, so
  // empty must be ruled out first.
  return !da.empty() && da == db;
}

// "/cal/home/a.ics" gives "/cal/home/", and a collection's own "/cal/home/" gives "/cal/". The
// closing slash is kept so that the result has the same form as a collection path.
std::string ParentOf(std::string_view path) {
  std::string_view p = path;
  if (p.ends_with('/')) p.remove_suffix(1);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(p.substr(0, slash + 1));
}

// A refusal, a forbidden answer and an unreachable server already read as whole sentences and pass
// through unchanged; other errors get the step that failed put in front.
base::Error DavFailure(std::string_view doing, const base::Error& err) {
  if (base::Is(err, ErrRefused) || base::Is(err, ErrForbidden) || base::Is(err, ErrUnreachable)) return err;
  return base::Errorf("could not {}: {}", doing, err);
}

// In HTTP a tag starting with W/ is weak: it promises equivalent content, not identical bytes, and
// so cannot guard a conditional write. An empty tag guards nothing either.
bool Strong(std::string_view tag) { return !tag.empty() && !tag.starts_with("W/"); }

std::pair<std::vector<std::string>, std::vector<std::string>> Difference(const std::vector<std::string>& old_list,
                                                                         const std::vector<std::string>& new_list) {
  auto in = [](const std::vector<std::string>& list, std::string_view a) {
    for (const std::string& x : list) {
      if (base::EqualFoldAscii(base::TrimSpace(x), base::TrimSpace(a))) return true;
    }
    return false;
  };
  std::vector<std::string> added, removed;
  for (const std::string& n : new_list) {
    if (!in(old_list, n)) added.emplace_back(base::TrimSpace(n));
  }
  for (const std::string& o : old_list) {
    if (!in(new_list, o)) removed.push_back(o);
  }
  return {added, removed};
}

std::string DavAccount::At(std::string_view path) const { return Resolve(Root + "/", path); }

DavHTTP::DavHTTP(std::shared_ptr<const Client> client, std::string server, std::string user, std::string password,
                 std::string ca_cert)
    : client_(std::move(client)),
      server_(std::move(server)),
      user_(std::move(user)),
      password_(std::move(password)),
      ca_cert_(std::move(ca_cert)) {}

// Sends the request and follows redirects itself, because each new address must be checked before
// the password goes there. A 401, a 403 and a failed transfer become errors; other statuses come
// back as responses, so callers must still check for success.
base::Result<HTTPResponse> DavHTTP::Do(const base::Context& ctx, HTTPRequest req) const {
  req.CACert = ca_cert_;
  std::string credentials = "Basic " + base::Base64Encode(user_ + ":" + password_);
  req.Headers.emplace_back("Authorization", credentials);
  for (int hop = 0;; ++hop) {
    auto resp = client_->Do(ctx, req);
    // Wrapping the known error, here and for 401 and 403 below, lets DavFailure recognise it with
    // base::Is.
    if (!resp) return base::Fail(base::Errorf("{}: {}", ErrUnreachable, resp.error()));
    if (resp->Status == 401) return base::Fail(base::Errorf("{} ({})", ErrRefused, resp->StatusLine));
    if (resp->Status == 403) return base::Fail(base::Errorf("{} ({})", ErrForbidden, resp->StatusLine));
    std::string location = resp->Header("Location");
    if (!IsRedirect(resp->Status) || location.empty()) return resp;
    // Location may be relative, so it is resolved against the address of this hop, not the first
    // one.
    std::string target = Resolve(req.URL, location);
    // The password goes with every request, so a redirect is followed only
    // to the provider it was given for.
    if (target.empty() || !SameProvider(server_, target)) {
      std::string host = HostOf(target);
      return base::Fail(
          fmt::format("the server sent the request to another site ({}), and the password is not sent anywhere but the "
                      "provider it was given for",
                      host.empty() ? location : host));
    }
    // Without this bound, two addresses that redirect to each other would keep the loop running.
    if (hop + 1 >= kMaxRedirects)
      return base::Fail(fmt::format("the server redirected more than {} times", kMaxRedirects));
    // HTTP defines 303 as "fetch the result elsewhere with GET", so the body is dropped. After
    // other redirects a PROPFIND or REPORT keeps its method and body, which it needs to mean
    // anything at the new address.
    if (resp->Status == 303 && req.Method != "GET" && req.Method != "HEAD") {
      req.Method = "GET";
      req.Body.clear();
    }
    req.URL = target;
  }
}

// The server and user are copied into http_ and then moved into the members, so http_ must be
// declared before server_ and user_; in another order it would be built from moved-from strings.
DavSource::DavSource(std::shared_ptr<const Client> client, std::string user, std::string password, std::string server,
                     std::string ca_cert)
    : http_(std::move(client), server, user, std::move(password), std::move(ca_cert)),
      server_(std::move(server)),
      user_(std::move(user)) {}

// Asks the principal for the calendar home and the user's mail address. The first usable value of
// each wins. A missing home is an error, while a missing address leaves the field empty for
// Account to fill.
base::Result<DavSource::Principal> DavSource::PrincipalAt(const base::Context& ctx, const std::string& address) {
  HTTPRequest req{.Method = "PROPFIND",
                  .URL = address,
                  .Headers = {{"Depth", "0"}, {"Content-Type", "application/xml; charset=utf-8"}},
                  .Body = MultistatusBody("<c:calendar-home-set/><c:calendar-user-address-set/>"),
                  .Limit = kPrincipalLimit};
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(DavFailure("find the calendars", resp.error()));
  if (resp->Status < 200 || resp->Status > 299) {
    return base::Fail(fmt::format("the server would not say where the calendars are ({})", resp->StatusLine));
  }
  pugi::xml_document doc;
  if (auto ok = ReadXML(doc, resp->Body); !ok) {
    return base::Fail(base::Errorf("the server's answer about its calendars could not be read: {}", ok.error()));
  }
  Principal out;
  bool home_found = false, address_found = false;
  for (pugi::xml_node r : ChildrenNamed(doc.document_element(), "response")) {
    for (pugi::xml_node ps : ChildrenNamed(r, "propstat")) {
      pugi::xml_node prop = Child(ps, "prop");
      for (pugi::xml_node href : ChildrenNamed(Child(prop, "calendar-home-set"), "href")) {
        std::string h(base::TrimSpace(TextIn(href)));
        if (home_found || h.empty()) continue;
        // The home may be a bare path or a whole address, so it is checked as a reference here and
        // made absolute by Account.
        if (!boost::urls::parse_uri_reference(h)) {
          return base::Fail(fmt::format("the server named its calendars {}, which is not an address", base::Quote(h)));
        }
        out.Home = h;
        home_found = true;
      }
      for (pugi::xml_node href : ChildrenNamed(Child(prop, "calendar-user-address-set"), "href")) {
        std::string a(base::TrimSpace(TextIn(href)));
        // "mailto:" is 7 characters, so a value of 7 or fewer holds no address after it. Entries
        // of other kinds, such as paths or urn: names, are passed over.
        if (address_found || a.size() <= 7 || !base::EqualFoldAscii(std::string_view(a).substr(0, 7), "mailto:")) {
          continue;
        }
        out.Address = a.substr(7);
        address_found = true;
      }
    }
  }
  if (!home_found) {
    return base::Fail("the server did not say where this account's calendars are: check the server address");
  }
  return out;
}

// Two questions in order: the server names the principal of whoever signed in, then PrincipalAt
// asks that principal for the home. The result describes the home's host, which may differ from
// the configured server.
base::Result<DavAccount> DavSource::Account(const base::Context& ctx) {
  auto server = boost::urls::parse_uri(server_);
  if (!server) {
    return base::Fail(base::Errorf("the server address could not be used: {}", base::Error(server.error().message())));
  }
  HTTPRequest req{.Method = "PROPFIND",
                  .URL = server_,
                  .Headers = {{"Depth", "0"}, {"Content-Type", "application/xml; charset=utf-8"}},
                  .Body = MultistatusBody("<d:current-user-principal/>"),
                  .Limit = kPrincipalLimit};
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(DavFailure("find the account", resp.error()));
  if (resp->Status < 200 || resp->Status > 299) {
    return base::Fail(
        DavFailure("find the account", base::Error(fmt::format("the server answered {}", resp->StatusLine))));
  }
  pugi::xml_document doc;
  if (auto ok = ReadXML(doc, resp->Body); !ok) return base::Fail(DavFailure("find the account", ok.error()));
  std::string principal;
  for (pugi::xml_node r : ChildrenNamed(doc.document_element(), "response")) {
    for (pugi::xml_node ps : ChildrenNamed(r, "propstat")) {
      pugi::xml_node cup = Child(Child(ps, "prop"), "current-user-principal");
      // Some servers answer a request they do not connect to a user with this element instead of a
      // 401.
      if (Child(cup, "unauthenticated")) {
        return base::Fail(DavFailure("find the account", base::Error("the server does not know who signed in")));
      }
      std::string h(base::TrimSpace(TextIn(Child(cup, "href"))));
      if (principal.empty() && !h.empty()) principal = h;
    }
  }
  if (principal.empty()) {
    return base::Fail(DavFailure("find the account", base::Error("the server named no principal for the account")));
  }
  // The principal always stays on the server's own host.
  std::string principal_address = Resolve(server_, PathOf(principal));
  auto found = PrincipalAt(ctx, principal_address);
  if (!found) return base::Fail(found.error());
  // A relative home is resolved against the principal's address, since that is the resource that
  // named it.
  std::string home = Resolve(principal_address, found->Home);
  // The home may lie on another host, as with providers that spread accounts over several, but the
  // next requests carry the password there, so it must pass the same test as a redirect.
  if (!SameProvider(server_, home)) {
    return base::Fail(fmt::format(
        "the server named another site for this account's calendars ({}), and the password is not sent anywhere "
        "but the provider it was given for",
        HostOf(home)));
  }
  auto hu = boost::urls::parse_uri(home);
  if (!hu)
    return base::Fail(base::Errorf("the calendar home could not be used: {}", base::Error(hu.error().message())));
  DavAccount account;
  account.Root = fmt::format("{}://{}", hu->scheme(), hu->encoded_authority());
  account.Home = std::string(hu->encoded_path());
  account.Address = found->Address;
  // A sign-in name holding an @ stands in when the server gives no mail address; otherwise Address
  // stays empty.
  if (account.Address.empty() && user_.find('@') != std::string::npos) account.Address = user_;
  return account;
}

// Depth 1 returns the home itself along with its direct children. The home and other plain folders
// fall out because their resourcetype holds no calendar element. The account is returned too, so
// that Window need not look it up a second time.
base::Result<std::pair<DavAccount, std::vector<DavCollection>>> DavSource::List(const base::Context& ctx) {
  auto account = Account(ctx);
  if (!account) return base::Fail(account.error());
  HTTPRequest req{
      .Method = "PROPFIND",
      .URL = account->At(account->Home),
      .Headers = {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}},
      .Body = MultistatusBody("<d:resourcetype/><d:displayname/><c:calendar-description/><c:max-resource-size/>"
                              "<c:supported-calendar-component-set/>"),
      .Limit = kListLimit};
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(DavFailure("list the calendars", resp.error()));
  if (resp->Status < 200 || resp->Status > 299) {
    return base::Fail(
        DavFailure("list the calendars", base::Error(fmt::format("the server answered {}", resp->StatusLine))));
  }
  pugi::xml_document doc;
  if (auto ok = ReadXML(doc, resp->Body); !ok) return base::Fail(DavFailure("list the calendars", ok.error()));
  std::vector<DavCollection> out;
  for (pugi::xml_node r : ChildrenNamed(doc.document_element(), "response")) {
    DavCollection c;
    c.Path = PathOf(TextIn(Child(r, "href")));
    bool calendar = false;
    for (pugi::xml_node ps : ChildrenNamed(r, "propstat")) {
      std::string status = TextIn(Child(ps, "status"));
      // A server answers in one propstat per status, and the properties it lacks come back empty
      // under a 404. Reading that block could overwrite a good value with an empty one. A block
      // with no status is accepted.
      if (!status.empty() && status.find(" 200") == std::string::npos) continue;
      pugi::xml_node prop = Child(ps, "prop");
      if (Child(Child(prop, "resourcetype"), "calendar")) calendar = true;
      if (pugi::xml_node n = Child(prop, "displayname")) c.Name = TextIn(n);
      if (pugi::xml_node d = Child(prop, "calendar-description")) c.Description = TextIn(d);
      for (pugi::xml_node comp : ChildrenNamed(Child(prop, "supported-calendar-component-set"), "comp")) {
        c.Components.emplace_back(comp.attribute("name").value());
      }
    }
    if (!calendar) continue;
    // A collection that names no component types is taken to hold events. One that names them must
    // include VEVENT, so a list of tasks alone is left out.
    bool events = c.Components.empty();
    for (const std::string& name : c.Components) events = events || base::EqualFoldAscii(name, "VEVENT");
    if (events) out.push_back(std::move(c));
  }
  return std::make_pair(*account, std::move(out));
}

base::Result<std::vector<CalendarInfo>> DavSource::Calendars(const base::Context& ctx) {
  auto listed = List(ctx);
  if (!listed) return base::Fail(listed.error());
  std::vector<CalendarInfo> out;
  for (const DavCollection& c : listed->second) {
    std::string name(base::TrimSpace(c.Name));
    // An unnamed calendar is called by the last segment of its path: "/7/calendars/work/" becomes
    // "work".
    if (name.empty()) {
      std::string_view p = c.Path;
      if (p.ends_with('/')) p.remove_suffix(1);
      auto slash = p.rfind('/');
      name = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
    }
    out.push_back(CalendarInfo{c.Path, name, false});
  }
  return out;
}

// Reads one object and keeps its parsed form, its ETag and its raw text together, all from the
// same answer, so the tag belongs to exactly that content.
base::Result<Fetched> DavSource::Fetch(const base::Context& ctx, const DavAccount& account, const std::string& path) {
  HTTPRequest req{.URL = account.At(path), .Headers = {{"Accept", "text/calendar"}}, .Limit = kObjectLimit};
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(DavFailure("read the event", resp.error()));
  // Gone (410) is treated like not found: in both cases the caller needs a fresh id from a list.
  if (resp->Status == 404 || resp->Status == 410) {
    return base::Fail(base::Errorf("{}: {}. Find it with action events", ErrNoEvent, base::Quote(path)));
  }
  if (resp->Status < 200 || resp->Status > 299) {
    return base::Fail(fmt::format("could not read the event: the server answered {}", resp->StatusLine));
  }
  auto cal = ParseCalendar(resp->Body);
  if (!cal) return base::Fail(base::Errorf("the event could not be read: {}", cal.error()));
  return Fetched{*cal, resp->Header("ETag"), std::move(resp->Body)};
}

// Asks each chosen calendar for the objects touching the stretch, then expands them into
// occurrences here. The calendar must equal a listed path exactly, closing slash included; an
// empty one picks them all. A failed request ends the whole call, while an event that cannot be
// parsed becomes a problem beside the rest.
base::Result<calendartool::Window> DavSource::Window(const base::Context& ctx, const std::string& calendar,
                                                     Instant from, Instant to, const Zone& reading) {
  auto listed = List(ctx);
  if (!listed) return base::Fail(listed.error());
  const DavAccount& account = listed->first;
  std::vector<const DavCollection*> picked;
  for (const DavCollection& c : listed->second) {
    if (calendar.empty() || c.Path == calendar) picked.push_back(&c);
  }
  if (picked.empty()) {
    return base::Fail(base::Errorf("{}: {}. List them with action calendars", ErrNoCalendar, base::Quote(calendar)));
  }
  calendartool::Window out;
  // One budget is shared by all the calendars, so the bound holds for the whole call and not for
  // each calendar anew.
  Budget budget(kMaxCallOccurrences);
  for (const DavCollection* c : picked) {
    // The time range only selects objects. A series that touches it comes back whole, with its
    // rule, and Expand works out which occurrences fall inside. Both ends are sent in UTC, as
    // CalDAV requires of a time-range.
    std::string body = fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><c:calendar-query xmlns:d=\"DAV:\" "
        "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:getetag/><c:calendar-data/></d:prop><c:filter>"
        "<c:comp-filter name=\"VCALENDAR\"><c:comp-filter name=\"VEVENT\"><c:time-range start=\"{}\" end=\"{}\"/>"
        "</c:comp-filter></c:comp-filter></c:filter></c:calendar-query>",
        IcalUTC(from), IcalUTC(to));
    HTTPRequest req{.Method = "REPORT",
                    .URL = account.At(c->Path),
                    .Headers = {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}},
                    .Body = std::move(body),
                    .Limit = kListLimit};
    auto resp = http_.Do(ctx, req);
    if (!resp) return base::Fail(DavFailure("read the events", resp.error()));
    if (resp->Status < 200 || resp->Status > 299) {
      return base::Fail(
          DavFailure("read the events", base::Error(fmt::format("the server answered {}", resp->StatusLine))));
    }
    // Checked before parsing, so that a cut answer is reported as too large and not as broken XML.
    if (resp->Cut) {
      return base::Fail(
          DavFailure("read the events", base::Error("the server's answer is larger than this tool reads")));
    }
    pugi::xml_document doc;
    if (auto ok = ReadXML(doc, resp->Body); !ok) return base::Fail(DavFailure("read the events", ok.error()));
    for (pugi::xml_node r : ChildrenNamed(doc.document_element(), "response")) {
      std::string path = PathOf(TextIn(Child(r, "href")));
      std::string data;
      for (pugi::xml_node ps : ChildrenNamed(r, "propstat")) {
        if (pugi::xml_node d = Child(Child(ps, "prop"), "calendar-data")) data = TextIn(d);
      }
      // A response without calendar data holds nothing to expand and is not counted as a problem.
      if (data.empty()) continue;
      auto cal = ParseCalendar(data);
      if (!cal) {
        out.Problems.push_back(base::Errorf("{}: {}", ErrUnreadable, cal.error()));
        continue;
      }
      // The id function ignores the UID and gives the object's path, because the path is what One
      // can fetch later.
      Expanded e = Expand(
          *cal, c->Path, [&](const std::string&) { return path; }, from, reading, to, &budget);
      for (Occurrence& o : e.Occurrences) out.Occurrences.push_back(std::move(o));
      for (base::Error& p : e.Problems) {
        // The notice that the stretch holds too many events goes to the front, ahead of problems
        // with single events, because it means the list itself is incomplete.
        if (p.SameAs(ErrTooMany)) {
          out.Problems.insert(out.Problems.begin(), p);
        } else {
          out.Problems.push_back(std::move(p));
        }
      }
      // Once the budget is spent, the remaining objects and calendars are not read; what was
      // gathered is returned as a success together with its problems.
      if (budget.Spent()) return out;
    }
  }
  return out;
}

// The id may name a single occurrence of a series. Its first part is the object's path, used for
// the fetch, and the full id then lets Find pick the occurrence within that object.
base::Result<Occurrence> DavSource::One(const base::Context& ctx, const std::string& id, const Zone& reading) {
  auto account = Account(ctx);
  if (!account) return base::Fail(account.error());
  std::string base_id = SplitID(id).first;
  auto fetched = Fetch(ctx, *account, base_id);
  if (!fetched) return base::Fail(fetched.error());
  // ParentOf gives the calendar's path from the object's own, which spares a listing of the
  // calendars.
  auto found = Find(
      fetched->Object, ParentOf(base_id), [&](const std::string&) { return base_id; }, id, reading);
  if (!found) return base::Fail(found.error());
  // The ETag becomes the version that a later update must send back. It belongs to the whole
  // object, so a change to one occurrence of a series changes the version of the others too.
  found->Version = fetched->ETag;
  return found;
}

}  // namespace kuv::calendartool
