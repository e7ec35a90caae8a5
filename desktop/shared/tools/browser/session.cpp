// Sign-ins kept past the end of the program: a site's cookies and its
// origin's local storage saved as the site's file in the state folder, put
// back before the site's first load in a browser, saved again after loads
// of a saved site, and forgotten on request.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "shared/browser/session.h"
#include "shared/shell/services.h"
#include "shared/tools/browser/actions.h"

namespace kuv::desktop::tools {

namespace {

namespace fs = std::filesystem;

constexpr size_t kSavedSitesKept = 50;

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The authority of an address, user part dropped; nothing without "://".
std::optional<std::string_view> Authority(std::string_view address) {
  auto scheme = address.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

std::string SessionOrigin(std::string_view address) {
  auto authority = Authority(address);
  if (!authority || authority->empty()) return {};
  return fmt::format("{}://{}", AsciiLower(address.substr(0, address.find("://"))), AsciiLower(*authority));
}

std::string SavedAtNow() {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto since = now.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:06}Z", text, (since - seconds).count());
}

// One lock per site key, held across a save's write and rename and across
// a forget; pruning passes over the sites being written.
struct SaveLocks {
  std::mutex Mu;
  std::map<std::string, std::unique_ptr<std::mutex>> Sites;
  std::set<std::string> Writing;
};
SaveLocks& Locks() {
  static SaveLocks locks;
  return locks;
}

class SiteLock {
 public:
  explicit SiteLock(const std::string& key) : key_(key) {
    auto& locks = Locks();
    {
      std::lock_guard lock(locks.Mu);
      auto& slot = locks.Sites[key];
      if (!slot) slot = std::make_unique<std::mutex>();
      site_ = slot.get();
    }
    site_->lock();
    std::lock_guard lock(locks.Mu);
    locks.Writing.insert(key_);
  }
  ~SiteLock() {
    {
      std::lock_guard lock(Locks().Mu);
      Locks().Writing.erase(key_);
    }
    site_->unlock();
  }
  SiteLock(const SiteLock&) = delete;
  SiteLock& operator=(const SiteLock&) = delete;

 private:
  std::string key_;
  std::mutex* site_ = nullptr;
};

// Makes room for one more saved site: the oldest saved_at go first (an
// unreadable session oldest of all) until fewer than 50 remain.
void PruneSavedSessions(const fs::path& state, const std::string& keep) {
  std::vector<std::pair<std::string, std::string>> sites;  // saved_at, name
  std::error_code ec;
  for (fs::directory_iterator it(state / "browser-auth", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind) || kind) continue;
    const std::string name = it->path().filename().string();
    auto jar = browser::LoadBrowserSession(state, name);
    sites.emplace_back(jar ? jar->SavedAt : std::string(), name);
  }
  std::stable_sort(sites.begin(), sites.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t left = sites.size();
  for (const auto& [saved_at, name] : sites) {
    if (left < kSavedSitesKept) break;
    {
      std::lock_guard lock(Locks().Mu);
      if (name == keep || Locks().Writing.contains(name)) continue;
    }
    std::error_code removed;
    fs::remove_all(state / "browser-auth" / name, removed);
    --left;
  }
}

const std::string kSignedIn =
    "a saved sign-in for this site was put back, so you should already be signed in. If the page says otherwise the "
    "session has expired: sign in again and call save_session.";

}  // namespace

std::optional<std::string> SiteKey(std::string_view address) {
  auto authority = Authority(address);
  if (!authority || authority->empty()) return std::nullopt;
  std::string key;
  for (size_t i = 0; i < authority->size();) {
    const auto c = static_cast<unsigned char>((*authority)[i]);
    if (c >= 0x80) {
      // One "_" for the whole character.
      char32_t rune = 0;
      i += std::max<size_t>(1, base::DecodeRune(*authority, i, rune));
      key += '_';
      continue;
    }
    const char l = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    key += (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '.' ? l : '_';
    ++i;
  }
  // "." and ".." would name the sign-ins' own folder or the state folder.
  if (key == "." || key == "..") return std::nullopt;
  return key;
}

std::string SiteHost(std::string_view address) {
  auto authority = Authority(address);
  if (!authority) return {};
  std::string_view host = *authority;
  if (host.starts_with('[')) {
    // An IPv6 address ends at its bracket; its colons are not a port's.
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return AsciiLower(host);
}

std::optional<int> OriginPort(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  const std::string scheme = AsciiLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (parsed->has_port()) {
    if (parsed->port_number() == 0) return std::nullopt;
    return parsed->port_number();
  }
  return scheme == "https" ? 443 : 80;
}

Json SiteCookies(const Json& cookies, std::string_view host, int port) {
  Json kept = Json::array();
  if (!cookies.is_array()) return kept;
  for (const auto& c : cookies) {
    if (!c.is_object() || !c.contains("domain") || !c["domain"].is_string()) continue;
    // Another port's cookies are that origin's sign-in, not this one's.
    if (auto source = c.find("sourcePort"); source != c.end() && source->is_number_integer()) {
      const auto from = source->get<int64_t>();
      if (from != -1 && from != port) continue;
    }
    std::string_view domain = c["domain"].get_ref<const std::string&>();
    while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    if (domain.empty()) continue;
    const std::string d = AsciiLower(domain);
    if (host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')) {
      kept.push_back(c);
    }
  }
  return kept;
}

base::Result<std::string> SavePageSession(const PageHandle& page, const std::string& address) {
  auto state = StateDir();
  if (!state) return base::Fail("this installation does not know where it keeps its files");
  auto key = SiteKey(address);
  if (!key) return base::Fail("that is not an address with a site in it");
  const std::string origin = SessionOrigin(address);
  auto cookies = browser::CdpCallTimed(page.Connection, "Storage.getCookies", Json::object());
  if (!cookies) return base::Fail(cookies.error());
  browser::Jar jar{.Site = *key, .Origin = origin};
  const std::string host = SiteHost(address);
  const int port = OriginPort(address).value_or(-1);
  if (cookies->is_object() && cookies->contains("cookies")) {
    for (auto& c : SiteCookies((*cookies)["cookies"], host, port)) jar.Cookies.push_back(std::move(c));
  }
  auto items = browser::CdpCallTimed(page.Connection, "DOMStorage.getDOMStorageItems",
                                     Json{{"storageId", {{"securityOrigin", origin}, {"isLocalStorage", true}}}},
                                     page.SessionId);
  if (items && items->is_object() && items->contains("entries") && (*items)["entries"].is_array()) {
    for (const auto& e : (*items)["entries"]) {
      if (e.is_array() && e.size() >= 2 && e[0].is_string() && e[1].is_string()) {
        jar.LocalStorage.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
      }
    }
  }
  jar.SavedAt = SavedAtNow();
  if (jar.Cookies.empty() && jar.LocalStorage.empty()) {
    return base::Fail(
        "this site has nothing to keep: no cookies and no stored data, which means nothing signed in. Sign in first, "
        "then save.");
  }
  SiteLock lock(*key);
  // A site saved for the first time makes room among the kept ones.
  std::error_code ec;
  if (!fs::exists(*state / "browser-auth" / *key, ec)) PruneSavedSessions(*state, *key);
  if (auto written = browser::WriteBrowserSession(*state, jar); !written) return base::Fail(written.error());
  return *key;
}

bool ForgetSavedSession(const fs::path& state, const std::string& site_key) {
  SiteLock lock(site_key);
  const fs::path folder = state / "browser-auth" / site_key;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  fs::remove_all(folder, ec);
  return !ec;
}

bool RestoreSavedSession(const PageHandle& page, const std::string& address) {
  auto state = StateDir();
  if (!state) return false;
  auto key = SiteKey(address);
  if (!key || browser::PageRegistry::Process().MarkSiteRestored(*key)) return false;
  auto jar = browser::LoadBrowserSession(*state, *key);
  if (!jar) return false;
  if (!jar->Cookies.empty()) {
    // Bound to the saved origin's port, which the browser holds to: a
    // sign-in saved for one local port is not seen by the host's others.
    Json cookies = Json::array();
    const auto port = OriginPort(jar->Origin.empty() ? address : jar->Origin);
    for (const auto& c : jar->Cookies) {
      Json cookie = c;
      if (port && cookie.is_object()) cookie["sourcePort"] = *port;
      cookies.push_back(std::move(cookie));
    }
    auto set = browser::CdpCallTimed(page.Connection, "Storage.setCookies", Json{{"cookies", cookies}});
    if (!set) return false;
  }
  if (!jar->LocalStorage.empty() && !jar->Origin.empty()) {
    Json entries = Json::object();
    for (const auto& [k, v] : jar->LocalStorage) entries[k] = v;
    const std::string source = fmt::format(
        "(function(){{ if (location.origin !== {}) return; try {{ var v = {};              for (var k in v) "
        "localStorage.setItem(k, v[k]); }} catch (e) {{}} }})();",
        JsonQuote(jar->Origin), entries.dump());
    auto added = browser::CdpCallTimed(page.Connection, "Page.addScriptToEvaluateOnNewDocument",
                                       Json{{"source", source}}, page.SessionId);
    if (!added) return false;
    std::string id;
    if (added->is_object() && added->contains("identifier") && (*added)["identifier"].is_string()) {
      id = (*added)["identifier"].get<std::string>();
    }
    std::lock_guard lock(page.RestoreScriptId->Mu);
    page.RestoreScriptId->Id = std::move(id);
  }
  return true;
}

void EndRestore(const PageHandle& page) {
  std::optional<std::string> id;
  {
    std::lock_guard lock(page.RestoreScriptId->Mu);
    id = std::exchange(page.RestoreScriptId->Id, std::nullopt);
  }
  if (id && !id->empty()) {
    // Left in place, it puts the saved storage back at every later load of
    // that origin.
    auto removed = browser::CdpCallTimed(page.Connection, "Page.removeScriptToEvaluateOnNewDocument",
                                         Json{{"identifier", *id}}, page.SessionId);
    if (!removed) {
      fmt::print(stderr, "browser: the script that put a sign-in back stays on the page: {}\n",
                 removed.error().Message());
    }
  }
}

void ResaveSavedSession(const PageHandle& page, const std::string& address) {
  auto state = StateDir();
  auto key = SiteKey(address);
  if (!state || !key) return;
  std::error_code ec;
  if (!fs::is_regular_file(*state / "browser-auth" / *key / "session.json", ec)) return;
  if (auto saved = SavePageSession(page, address); !saved) {
    fmt::print(stderr, "browser: the kept sign-in of {} was not saved again: {}\n", *key, saved.error().Message());
  }
}

std::string SignedInNote() { return kSignedIn; }

ToolResult SaveSessionAction(const PageHandle& page) {
  auto info = PageInfo(page);
  if (!info) return ToolResult::Failed(info.error().Message());
  const std::string& address = info->second;
  if (base::TrimSpace(address).empty() || address.starts_with("about:")) {
    return ToolResult::BadArguments("there is no site open to save. Navigate to the site and sign in first.");
  }
  auto saved = SavePageSession(page, address);
  if (!saved) return ToolResult::BadArguments(saved.error().Message());
  return ToolResult::Success(
      Json{{"saved", *saved},
           {"note",
            "this sign-in is kept on this computer and put back the next time the site is opened, including after "
            "the application is closed. Use forget_session to sign out."}});
}

ToolResult ForgetSessionAction(const Json& args, const PageHandle& page) {
  std::string url;
  if (args.is_object()) {
    auto field = TextField(args, "url");
    if (!field) return ShapeError();
    url = field->value_or("");
  } else if (args.is_array()) {
    if (args.size() > 1 || (args.size() == 1 && !args[0].is_string() && !args[0].is_null())) return ShapeError();
    if (args.size() == 1 && args[0].is_string()) url = args[0].get<std::string>();
  } else {
    return ShapeError();
  }
  auto state = StateDir();
  if (!state) return ToolResult::Failed("this installation does not know where it keeps its files");
  std::string address(base::TrimSpace(url));
  if (address.empty()) {
    auto info = PageInfo(page);
    if (!info) return ToolResult::Failed(info.error().Message());
    address = info->second;
  }
  auto key = SiteKey(address);
  if (!key) return ToolResult::BadArguments("no site to forget. Give a url, or do this on the site's own page.");
  const bool forgotten = ForgetSavedSession(*state, *key);
  return ToolResult::Success(
      Json{{"forgotten", forgotten},
           {"site", *key},
           {"note", forgotten ? "the saved sign-in is gone from this computer. The page open right now is still signed "
                                "in until it is closed or navigated away from."
                              : "there was no saved sign-in for that site."}});
}

}  // namespace kuv::desktop::tools
