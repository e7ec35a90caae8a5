/*
 * Drives one page over its DevTools connection and prepares the arguments and files around that
 * work. NavigatePage subscribes to events, asks for the address and then reads events until one of
 * them settles the wait, taking its time limit from the shared NavigationLimits object. The
 * console, drag and clip functions keep no state and answer odd input with a default rank, an
 * empty list or a message. SaveScreenshot works on the disk and shares only a counter between
 * calls.
 */
#include "shared/browser/page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/uniquefd.h"

namespace kuv::desktop::browser {

namespace fs = std::filesystem;

NavigationWaits& NavigationLimits() {
  static NavigationWaits waits;
  return waits;
}

base::Result<> NavigatePage(const PageHandle& page, const std::string& address) {
  // Subscribed before the call goes out, because a quick page can fire its load event before the
  // answer to Page.navigate has been read.
  CdpReceiver events = SubscribeCdpEvents(page.Connection);
  auto answer = CdpCallTimed(page.Connection, "Page.navigate", Json{{"url", address}}, page.SessionId);
  if (!answer) return base::Fail(answer.error());
  if (answer->is_object()) {
    if (auto e = answer->find("errorText"); e != answer->end() && e->is_string()) {
      return base::Fail(fmt::format("{} could not be loaded: {}", address, e->get<std::string>()));
    }
  }
  // An answer without a loaderId means that no new document is being loaded, as with a change of
  // the fragment, so no load event would come to end the wait.
  if (!answer->is_object() || !answer->contains("loaderId") || !(*answer)["loaderId"].is_string()) return {};
  const auto limit = NavigationLimits().Load;
  // The deadline is fixed once, so events skipped in the loop do not extend it. It starts after
  // the answer, so the time spent on the call is not counted.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto next = events.Take(until, true);
    switch (next.What) {
      case CdpReceiver::Next::Kind::kEvent:
        // The connection carries events of other sessions too, so another page's load must not end
        // this wait.
        if (next.Event.Method == "Page.loadEventFired" && next.Event.SessionId == page.SessionId) return {};
        continue;
      case CdpReceiver::Next::Kind::kClosed:
      case CdpReceiver::Next::Kind::kEnded: return base::Fail("the connection to the browser was lost");
      case CdpReceiver::Next::Kind::kMissed:
        return base::Fail(fmt::format("fell {} events behind the browser", next.Missed));
      case CdpReceiver::Next::Kind::kCancelled:
        return base::Fail(fmt::format("{} did not happen within {}s", "Page.loadEventFired",
                                      std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
  }
}

namespace {

int LevelRank(const std::string& level) {
  if (level == "error") return 0;
  if (level == "warning") return 1;
  if (level == "debug") return 3;
  // Any other word ranks as info, between warning and debug.
  return 2;
}

}  // namespace

bool ConsoleLevelPasses(const std::string& wanted, const std::string& level) {
  // A lower rank is more severe: wanted "warning" (1) lets "error" (0) through and holds back
  // "info" (2).
  return LevelRank(level) <= LevelRank(wanted);
}

Json DragDataItems(const Json& data) {
  Json items = Json::array();
  if (!data.is_object()) return items;
  for (const auto& [mime, text] : data.items()) items.push_back(Json{{"mimeType", mime}, {"data", text}});
  return items;
}

std::variant<Clip, std::string> ReadClip(const Json& value) {
  const std::string shape = "clip takes x, y, width and height, each a number of pixels";
  if (!value.is_object()) return shape;
  double n[4];
  const char* names[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto it = value.find(names[i]);
    if (it == value.end() || !it->is_number()) return shape;
    n[i] = it->get<double>();
  }
  // Written as a negated comparison so that NaN is refused as well. x and y have no such bound and
  // may be negative.
  if (!(n[2] > 0) || !(n[3] > 0)) {
    return std::string("clip's width and height are how large the part to take is, so each is more than 0");
  }
  return Clip{.X = n[0], .Y = n[1], .Width = n[2], .Height = n[3]};
}

base::Result<fs::path> SaveScreenshot(const fs::path& state, const std::string& kind, const std::string& format,
                                      std::string_view bytes) {
  static std::atomic<uint64_t> counter{0};
  const fs::path folder = state / "browser-screenshots";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::Fail(fmt::format("the folder screenshots are kept in could not be made: {}", ec.message()));
  // What the pages showed is the person's own: the folder is theirs alone.
  fs::permissions(folder, fs::perms::owner_all, ec);
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, which the loop condition tests: one entry that cannot be examined must
    // not end the listing.
    std::error_code kind_ec;
    if (fs::is_regular_file(it->path(), kind_ec)) files.push_back(it->path());
  }
  // The names begin with date and time at fixed width, so sorting by name puts the oldest first.
  std::sort(files.begin(), files.end());
  if (files.size() >= kScreenshotsKept) {
    // With 60 files this removes 60 - 49 = 11, and the new file makes 50 again. The size check
    // above keeps the unsigned subtraction from wrapping.
    for (size_t i = 0; i < files.size() - (kScreenshotsKept - 1); ++i) fs::remove(files[i], ec);
  }
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // Tells apart shots taken in the same millisecond; the modulo keeps the number within its six
  // digits.
  const uint64_t n = counter.fetch_add(1) % 1000000;
  const fs::path file = folder / fmt::format("{:%Y%m%d-%H%M%S}-{:03}-{:06}-{}.{}",
                                             std::chrono::floor<std::chrono::seconds>(now), ms, n, kind, format);
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return base::Fail(fmt::format("the screenshot could not be saved: {}", std::strerror(errno)));
  size_t written = 0;
  while (written < bytes.size()) {
    // A write may take only part of the bytes, so the loop goes on from where the last one
    // stopped.
    ssize_t w = ::write(fd.Get(), bytes.data() + written, bytes.size() - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("the screenshot could not be saved: {}", std::strerror(errno)));
    }
    written += static_cast<size_t>(w);
  }
  return file;
}

}  // namespace kuv::desktop::browser
