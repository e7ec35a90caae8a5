// Reading and moving the whole page: the snapshot, loading an address and
// going back in the page's history; and which addresses an agent may open.
#include <arpa/inet.h>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"
#include "shared/browser/page.h"
#include "shared/tools/browser/actions.h"

namespace kuv::desktop::tools {

namespace {

// Moves a page to an address or back in its history, reads its snapshot, and decides which
// addresses may be opened. NavigateAction asks RefuseAddress first; that one compares the address
// with the gateway's through HttpOrigin and LoopbackHost, and lets the gateway itself through only
// under one path. Only then is a saved session restored, the page loaded, its address recorded and
// the session saved again. NavigateBackAction goes by the browser's own history and waits for the
// event that shows the page has arrived. Both navigations end in ReportPage.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every name the browser takes for this computer itself: localhost and
// its subdomains, 127.0.0.0/8 in any form inet_aton reads (as the browser
// does: 2130706433, 0x7f.1), 0.0.0.0, and ::1 or :: in brackets.
bool LoopbackHost(std::string host) {
  // Case and trailing dots do not change which host is meant: "LOCALHOST." is localhost.
  host = Lower(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    // inet_pton takes the address without its brackets, so they are cut off first.
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127 || (a6.s6_addr32[3] == 0);
    return false;
  }
  in_addr a4{};
  // An ordinary name is no IPv4 address in any form, so it ends here as not loopback.
  if (::inet_aton(host.c_str(), &a4) == 0) return false;
  const uint32_t ip = ntohl(a4.s_addr);
  // In host order the first part of the address is the top byte: 2130706433 is 0x7F000001, and
  // shifted right by 24 it gives 127.
  return (ip >> 24U) == 127U || ip == 0;
}

struct Origin {
  std::string Host;
  uint32_t Port = 0;
};

std::optional<Origin> HttpOrigin(const boost::urls::url_view& u) {
  const std::string scheme = Lower(u.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  uint32_t port = scheme == "https" ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    port = u.port_number();
    // port_number also gives 0 for a number too large for a port, such as 70000, so that is
    // refused along with a written 0.
    if (port == 0) return std::nullopt;
  }
  // host_address leaves the brackets off an IPv6 host; they are put back because LoopbackHost
  // knows such hosts by them.
  std::string host = u.host_type() == boost::urls::host_type::ipv6 ? fmt::format("[{}]", u.host_address())
                                                                   : std::string(u.host_address());
  return Origin{std::move(host), port};
}

}  // namespace

std::optional<std::string> RefuseAddress(std::string_view address) {
  const std::string refusal = fmt::format("{} is not an address the browser opens for an agent", address);
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return refusal;
  // An owned copy, since the parsed view cannot be changed and the path is normalized below.
  boost::urls::url u(*parsed);
  auto origin = HttpOrigin(u);
  if (!origin || origin->Host.empty()) return refusal;
  const std::string gateway_address = GatewayAddress();
  if (!LoopbackHost(origin->Host)) {
    // The gateway under its own name, when that is not a loopback one.
    if (auto g = boost::urls::parse_uri(gateway_address); g) {
      auto gateway = HttpOrigin(*g);
      // A different host or port means another server, which is open to the agent. The scheme
      // counts only through its default port.
      if (!gateway || Lower(gateway->Host) != Lower(origin->Host) || gateway->Port != origin->Port) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } else {
    auto g = boost::urls::parse_uri(gateway_address);
    if (!g) return std::nullopt;
    auto gateway = HttpOrigin(*g);
    // Loopback names are many spellings of one computer, so here the port tells the gateway from
    // other local servers.
    if (!gateway || gateway->Port != origin->Port) return std::nullopt;
    if (!LoopbackHost(gateway->Host) && Lower(gateway->Host) != Lower(origin->Host)) return std::nullopt;
  }
  // The gateway: only the app workshop's door, its path as the browser
  // will ask for it (dot segments gone, unreserved escapes decoded).
  u.normalize_path();
  // Tested after normalizing: /apps/../x has become /x and is refused. The closing slash keeps
  // /appsother out as well.
  if (std::string_view(u.encoded_path()).starts_with("/apps/")) return std::nullopt;
  return refusal;
}

ToolResult NavigateAction(const Json& args, const PageHandle& page, int64_t conversation) {
  std::string url;
  if (args.is_object()) {
    if (auto it = args.find("url"); it != args.end()) {
      if (!it->is_string()) return ShapeError();
      url = it->get<std::string>();
    }
  } else if (args.is_array()) {
    // As an array the arguments hold at most the URL; an empty array ends at the "no URL" answer
    // below.
    if (args.size() > 1 || (args.size() == 1 && !args[0].is_string())) return ShapeError();
    if (args.size() == 1) url = args[0].get<std::string>();
  } else {
    return ShapeError();
  }
  const std::string address(base::TrimSpace(url));
  if (address.empty()) return ToolResult::BadArguments("no URL to navigate to");
  if (auto refused = RefuseAddress(address)) return ToolResult::BadArguments(*refused);
  const bool restored = RestoreSavedSession(page, address);
  auto loaded = browser::NavigatePage(page, address);
  // Comes before the check of loaded, so that a restore is ended even when the page failed to
  // load.
  if (restored) EndRestore(page);
  if (!loaded) return ToolResult::Failed(loaded.error().Message());
  // Only a page that loaded is recorded; the count returned is of the other tabs closed for being
  // on the same address.
  const size_t closed = browser::PageRegistry::Process().RecordPageAddress(conversation, page, address);
  ResaveSavedSession(page, address);
  ToolResult summary = ReportPage(page);
  // The notes below need an object to go into, so a failed or differently shaped report is
  // returned as it is.
  if (!summary.Ok || !summary.Content || !summary.Content->is_object()) return summary;
  if (restored) (*summary.Content)["signed_in"] = SignedInNote();
  if (closed > 0) {
    (*summary.Content)["note"] = fmt::format("{} other tab{} on this address {} closed: one page is one tab.", closed,
                                             closed == 1 ? "" : "s", closed == 1 ? "was" : "were");
  }
  return summary;
}

ToolResult SnapshotAction(const Json& args, const PageHandle& page) {
  auto target = TextField(args, "target");
  auto depth = CountField(args, "depth", UINT32_MAX);
  auto boxes = FlagField(args, "boxes");
  if (!target || !depth || !boxes) return ShapeError();
  std::optional<uint32_t> d;
  // CountField was given UINT32_MAX as its limit, so the cast loses nothing.
  if (*depth) d = static_cast<uint32_t>(**depth);
  const std::string t = target->value_or("");
  auto snapshot = AriaSnapshot(page, d, t, boxes->value_or(false));
  if (!snapshot) return ToolResult::Failed(snapshot.error().Message());
  // A null snapshot is not an error of the connection: the target matched nothing or, with no
  // target, the page gave nothing to read.
  if (snapshot->is_null()) {
    std::string_view trimmed = base::TrimSpace(t);
    return ToolResult::Failed(trimmed.empty() ? std::string("this page could not be read")
                                              : fmt::format("nothing on this page matches {}", trimmed));
  }
  return ToolResult::Success(AddSnapshotField(Json::object(), *snapshot));
}

ToolResult NavigateBackAction(const PageHandle& page) {
  auto history = browser::CdpCallTimed(page.Connection, "Page.getNavigationHistory", Json::object(), page.SessionId);
  if (!history) return ToolResult::Failed(history.error().Message());
  auto integer = [](const Json& v) -> std::optional<int64_t> {
    // A value above INT64_MAX would turn negative in the conversion, so it counts as no integer.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) return v.get<int64_t>();
    return std::nullopt;
  };
  const Json empty;
  const Json& at = history->is_object() && history->contains("currentIndex") ? (*history)["currentIndex"] : empty;
  auto current = integer(at);
  if (!current) return ToolResult::Failed("the browser did not say where it is in its history");
  // Index 0 is the oldest entry. Having nowhere to go back to is a success with moved false, not a
  // failure.
  if (*current <= 0) {
    return ToolResult::Success(Json{{"moved", false}, {"note", "there is nothing to go back to on this page"}});
  }
  if (!history->contains("entries") || !(*history)["entries"].is_array()) {
    return ToolResult::Failed("the browser did not say what its history holds");
  }
  const Json& entries = (*history)["entries"];
  // Cannot wrap, as current is at least 1 here: index 2 gives entry 1.
  const auto back = static_cast<size_t>(*current - 1);
  if (back >= entries.size() || !entries[back].is_object() || !entries[back].contains("id") ||
      !integer(entries[back]["id"])) {
    return ToolResult::Failed("the browser's history has no earlier entry");
  }
  const Json& entry = entries[back];
  const std::string url = entry.contains("url") && entry["url"].is_string() ? entry["url"].get<std::string>() : "";
  // Subscribed before the move is asked for, or a quick load could fire its event before anyone
  // listens.
  browser::CdpReceiver events = browser::SubscribeCdpEvents(page.Connection);
  auto moved = browser::CdpCallTimed(page.Connection, "Page.navigateToHistoryEntry",
                                     Json{{"entryId", *integer(entry["id"])}}, page.SessionId);
  if (!moved) return ToolResult::Failed(moved.error().Message());
  // One deadline for the whole wait, so a stream of unrelated events cannot prolong it.
  const auto until = std::chrono::steady_clock::now() + browser::NavigationLimits().Load;
  for (bool arrived = false; !arrived;) {
    auto next = events.Take(until, true);
    using Kind = browser::CdpReceiver::Next::Kind;
    switch (next.What) {
      case Kind::kEvent: {
        const auto& e = next.Event;
        // Leaves the switch only; the loop goes on to the next event.
        if (e.SessionId != page.SessionId) break;
        if (e.Method == "Page.loadEventFired") arrived = true;
        // Going back within one document, as between two fragments, fires no load event, so
        // arriving at the entry's URL counts instead.
        if (e.Method == "Page.navigatedWithinDocument" && e.Params.is_object() && e.Params.contains("url") &&
            e.Params["url"].is_string() && e.Params["url"].get<std::string>() == url) {
          arrived = true;
        }
        break;
      }
      case Kind::kClosed:
      case Kind::kEnded: return ToolResult::Failed("the connection to the browser was lost");
      // The awaited event may be among those missed, so waiting on would prove nothing.
      case Kind::kMissed: return ToolResult::Failed(fmt::format("fell {} events behind the browser", next.Missed));
      case Kind::kCancelled:
        return ToolResult::Failed(
            fmt::format("{} did not happen within {}s", "Page.loadEventFired",
                        std::chrono::duration_cast<std::chrono::seconds>(browser::NavigationLimits().Load).count()));
    }
  }
  return ReportPage(page);
}

}  // namespace kuv::desktop::tools
