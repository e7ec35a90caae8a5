/*
 * Turns a site's saved sign-in into JSON text and back, and keeps that text on disk in one folder
 * for each site. Loading reads the whole file and lets ParseJar accept or reject it; saving
 * renders with JarText, fills a side file and renames it into place. A save is found again only if
 * the key given to the load equals the Jar's Site, since both name the folder.
 */
#include "shared/browser/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/uniquefd.h"
#include "shared/browser/endpoint.h"

namespace kuv::desktop::browser {

namespace fs = std::filesystem;

namespace {
constexpr int kDeepest = 128;
}

// One wrong member rejects the whole text instead of giving part of a Jar. Unknown members are
// ignored.
std::optional<Jar> ParseJar(std::string_view text) {
  bool bad = false;
  std::set<std::string> seen;
  Json j = Json::parse(
      text,
      [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth > kDeepest) bad = true;
        // Depth 1 holds the outermost names only, so a second "site" is refused while every cookie
        // may have its own "name".
        if (event == Json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
          bad = true;
        }
        return true;
      },
      false);
  // The callback keeps every value, so its findings arrive through the flag; malformed text
  // arrives as a discarded value, as exceptions are off.
  if (bad || j.is_discarded() || !j.is_object()) return std::nullopt;
  Jar jar;
  // An absent optional member leaves its field empty, but one that is present must be a string.
  auto text_member = [&j](const char* key, std::string& into, bool required) {
    auto it = j.find(key);
    if (it == j.end()) return !required;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text_member("site", jar.Site, true) || !text_member("saved_at", jar.SavedAt, true) ||
      !text_member("origin", jar.Origin, false)) {
    return std::nullopt;
  }
  auto cookies = j.find("cookies");
  if (cookies == j.end() || !cookies->is_array()) return std::nullopt;
  for (auto& c : *cookies) jar.Cookies.push_back(c);
  if (auto storage = j.find("local_storage"); storage != j.end()) {
    if (!storage->is_array()) return std::nullopt;
    for (auto& pair : *storage) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
      jar.LocalStorage.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  return jar;
}

std::optional<Jar> LoadBrowserSession(const fs::path& state, const std::string& site_key) {
  auto text = ReadWholeFile(state / "browser-auth" / site_key / "session.json");
  if (!text) return std::nullopt;
  return ParseJar(*text);
}

std::string JarText(const Jar& jar) {
  // Written by hand to keep the members in their order.
  Json storage = Json::array();
  for (const auto& [k, v] : jar.LocalStorage) storage.push_back(Json::array({k, v}));
  // Moves a nested dump two columns in. Newlines inside strings are escaped by dump, so only
  // layout is touched.
  auto indent = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      out += c;
      if (c == '\n') out += "  ";
    }
    return out;
  };
  return fmt::format(
      "{{\n  \"site\": {},\n  \"saved_at\": {},\n  \"cookies\": {},\n  \"local_storage\": {},\n  "
      "\"origin\": {}\n}}\n",
      Json(jar.Site).dump(), Json(jar.SavedAt).dump(), indent(Json(jar.Cookies).dump(2)), indent(storage.dump(2)),
      Json(jar.Origin).dump());
}

base::Result<> WriteBrowserSession(const fs::path& state, const Jar& jar) {
  const fs::path auth = state / "browser-auth";
  const fs::path folder = auth / jar.Site;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::Fail(fmt::format("the session folder could not be made: {}", ec.message()));
  // Cookies are sign-ins: the folders are their owner's alone.
  fs::permissions(auth, fs::perms::owner_all, ec);
  fs::permissions(folder, fs::perms::owner_all, ec);
  const std::string text = JarText(jar);
  // Being in the same folder, the rename replaces the old file in one step, and a reader finds
  // either the old text or the new.
  const fs::path writing = folder / "session.json.writing";
  {
    base::UniqueFd fd(::open(writing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return base::Fail(fmt::format("the session could not be saved: {}", std::strerror(errno)));
    // A file left by an earlier save keeps the mode it was made with.
    if (::fchmod(fd.Get(), 0600) != 0) {
      return base::Fail(fmt::format("the session could not be saved: {}", std::strerror(errno)));
    }
    size_t done = 0;
    while (done < text.size()) {
      // A write may take only part: of 5000 bytes it may take 4096, and the next round sends the
      // remaining 904.
      ssize_t w = ::write(fd.Get(), text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(fmt::format("the session could not be saved: {}", std::strerror(errno)));
      done += static_cast<size_t>(w);
    }
  }
  fs::rename(writing, folder / "session.json", ec);
  if (ec) return base::Fail(fmt::format("the session could not be saved: {}", ec.message()));
  return {};
}

}  // namespace kuv::desktop::browser
