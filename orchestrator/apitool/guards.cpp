/*
 * Decides whether a call or a redirect may go ahead, and removes secrets from text that will be
 * shown. A policy is read leniently from JSON by PolicyFrom, put into its normal form by Check and
 * then asked by Permits, which relies on that form. CheckRedirect compares origins first and then
 * paths, using DecodePath and CleanPath to find what a path really names and Under to compare it
 * with the boundary. Apart from Check, which rewrites its own policy, the functions keep no state
 * between calls.
 */
#include "apitool/guards.h"

#include <algorithm>

#include <boost/url.hpp>

#include "apitool/settings.h"
#include "base/text.h"

namespace kuv::apitool {

const std::vector<std::string> kVerbs = {"GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE"};

const base::Error ErrRedirectedOutside = base::Error::Sentinel("the API redirected outside this tool's address");

namespace {

std::string JoinVerbs(const std::vector<std::string>& verbs) {
  std::string out;
  for (const auto& v : verbs) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool Known(std::string_view verb) { return std::ranges::find(kVerbs, verb) != kVerbs.end(); }

}  // namespace

// Verbs is replaced only once every entry has passed, so a refused verb leaves the list as it was;
// Mode is normalised before that.
base::Result<void> Policy::Check() {
  Mode = base::AsciiLower(base::TrimSpace(Mode));
  if (Mode.empty()) Mode = "denylist";
  if (Mode != "allowlist" && Mode != "denylist") {
    return base::Fail(
        base::Errorf("the rule must be an allowlist or a denylist, and {} is neither", base::Quote(Mode)));
  }
  std::vector<std::string> kept;
  for (const auto& raw : Verbs) {
    std::string v = base::AsciiUpper(base::TrimSpace(raw));
    // Compared after trimming and upper-casing, so "get", " Post " and "GET" leave just GET and
    // POST.
    if (v.empty() || std::ranges::find(kept, v) != kept.end()) continue;
    if (!Known(v)) {
      return base::Fail(base::Errorf("{} is not an HTTP verb this tool sends. Use one of {}, one per line",
                                     base::Quote(v), JoinVerbs(kVerbs)));
    }
    kept.push_back(std::move(v));
  }
  std::ranges::sort(kept);
  Verbs = std::move(kept);
  // Only an allowlist needs an entry; a denylist with none permits all the known verbs.
  if (Mode == "allowlist" && Verbs.empty()) {
    return base::Fail(
        "an allowlist with no verbs in it permits nothing, so this tool could never make a call. List the verbs it "
        "may use, or change the rule to a denylist");
  }
  return {};
}

// Needs a policy that has been through Check, since verbs are compared in upper case and a mode
// other than "allowlist" is treated as a denylist. Unknown verbs are refused first, so a denylist
// does not let them through just because it does not list them.
Policy::Decision Policy::Permits(std::string_view method) const {
  std::string m = base::AsciiUpper(base::TrimSpace(method));
  if (!Known(m)) {
    return {false,
            fmt::format("{} is not an HTTP verb this tool sends; it sends {}", base::Quote(m), JoinVerbs(kVerbs))};
  }
  bool listed = std::ranges::find(Verbs, m) != Verbs.end();
  if (Mode == "allowlist") {
    if (!listed) return {false, fmt::format("this tool may only use {}, so {} is not allowed", JoinVerbs(Verbs), m)};
    return {true, ""};
  }
  if (listed) return {false, fmt::format("this tool is not allowed to use {}", m)};
  return {true, ""};
}

// Fields that are absent or of the wrong type are passed over without an error. A blank mode is
// left for Check to turn into "denylist".
Policy PolicyFrom(const base::Json& j) {
  Policy p;
  if (!j.is_object()) return p;
  if (auto it = j.find("mode"); it != j.end() && it->is_string()) p.Mode = it->get<std::string>();
  if (auto it = j.find("verbs"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) p.Verbs.push_back(v.get<std::string>());
    }
  }
  return p;
}

bool Under(std::string_view base, std::string_view path) {
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return !path.empty() && path.front() == '/';
  if (path == base) return true;
  // The character after the base must be a slash, which keeps "/v10" out of "/v1".
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

// Decodes once, from left to right: "%2e%2e" becomes "..", while "%252e" becomes "%2e" and stays
// so. An escape cut short by the end of the path, such as "%4", is an error.
base::Result<std::string> DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    std::string byte;
    if (i + 2 >= path.size()) {
      return base::Fail(base::Errorf("invalid URL escape {}", base::Quote(path.substr(i, 3))));
    }
    if (!base::HexDecode(path.substr(i + 1, 2), byte)) {
      return base::Fail(base::Errorf("invalid URL escape {}", base::Quote(path.substr(i, 3))));
    }
    out += byte;
    i += 2;
  }
  return out;
}

// Resolves segments on a stack: "/v1//a/../b/" pushes v1 and a, drops a, pushes b and gives
// "/v1/b". A ".." with nothing left to drop is ignored, so the result cannot climb above the root.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// The count comes first, so a chain that is too long is refused wherever it leads. `next` must be
// a full address: a relative one parses but has no scheme or host, and so fails the origin
// comparison.
base::Result<void> CheckRedirect(std::string_view boundary, std::string_view next, int so_far) {
  constexpr int kMaxChain = 3;
  if (so_far >= kMaxChain) {
    return base::Fail(
        base::Errorf("{}: more than {} times, which is a loop rather than an answer", ErrRedirectedOutside, kMaxChain));
  }
  if (base::TrimSpace(boundary).empty()) {
    return base::Fail(base::Errorf(
        "{}: this request carries no address boundary, so a redirect cannot be followed safely", ErrRedirectedOutside));
  }
  auto bound = boost::urls::parse_uri(boundary);
  if (!bound) {
    return base::Fail(base::Errorf("this tool's base address is unusable: {}", base::Error(bound.error().message())));
  }
  auto to = boost::urls::parse_uri_reference(next);
  if (!to) {
    return base::Fail(base::Errorf("{}: to {}, which is outside {}", ErrRedirectedOutside, next, boundary));
  }
  // Host and port are taken as written, so a port spelled out on only one side makes the origins
  // differ.
  std::string to_origin = fmt::format("{}://{}", to->scheme(), to->encoded_host_and_port());
  std::string bound_origin = fmt::format("{}://{}", bound->scheme(), bound->encoded_host_and_port());
  if (!base::EqualFoldAscii(to_origin, bound_origin)) {
    return base::Fail(
        base::Errorf("{}: to {}, which is outside {}. Refused, because the credential would have gone with it",
                     ErrRedirectedOutside, to_origin, bound_origin));
  }
  // The path compared is the one the redirect names once decoded and
  // resolved: "/v1/../admin" begins with "/v1/" yet is "/admin".
  std::string raw(to->encoded_path());
  auto decoded = DecodePath(raw);
  std::string cleaned = decoded ? CleanPath(*decoded) : std::string();
  std::string bound_path = bound->path();
  // Both forms must lie inside. The raw path stops "/admin/../v1/x", which resolves to the inside,
  // and the cleaned one stops "/v1/%2e%2e/admin", which resolves to the outside. A path with a bad
  // escape is refused too.
  if (!decoded || !Under(bound_path, raw) || !Under(bound_path, cleaned)) {
    return base::Fail(base::Errorf("{}: to {}, which is outside {}", ErrRedirectedOutside, raw, boundary));
  }
  return {};
}

std::string Scrub(std::string text, const std::vector<std::vector<tool::Pair>>& pairs, const Auth& auth) {
  std::vector<std::string_view> secrets = {auth.Key, auth.Token, auth.Password, auth.ClientSecret, auth.PrivateKey};
  for (const auto& list : pairs) {
    for (const auto& p : list) secrets.push_back(p.Value);
  }
  for (auto secret : secrets) {
    // Short values would also match ordinary words, and an empty one would match at every
    // position. The floor applies to the pair values as well.
    if (secret.size() < 4) continue;
    size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
      text.replace(at, secret.size(), "[removed]");
      // Nine is the length of "[removed]", so the search goes on after the mark and never looks
      // inside it.
      at += 9;
    }
  }
  return text;
}

}  // namespace kuv::apitool
