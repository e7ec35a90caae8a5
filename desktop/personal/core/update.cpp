/*
 * Finds, checks and installs a newer release of the program from its update host. RunCheck asks
 * the feed through AskFeed and, when a newer version is named, lets InstallFoundUpdate download
 * the archive, verify its signature, unpack it beside the installed folder and swap the two by
 * renaming. Callers that overlap share one outcome; CheckAndInstall turns it into a single answer,
 * and WatchForUpdates repeats the check on a timer until an update is installed. The signature
 * must be checked before anything is unpacked, and unpacking must be complete before the installed
 * folder is moved.
 */
#include "personal/core/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "personal/core/context.h"
#include "personal/core/device.h"
#include "personal/core/minisign.h"
#include "personal/core/tls.h"

#ifndef KUV_UPDATE_HOST
#define KUV_UPDATE_HOST ""
#endif
#ifndef KUV_UPDATE_KEY
#define KUV_UPDATE_KEY ""
#endif

namespace kuv::personal {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "linux";
// An archive larger than this is no update of this program.
constexpr size_t kMostArchive = size_t{1} << 30;

struct Fetched {
  long status = 0;
  std::string body;
};

// Called by libcurl with each piece of the body. Returning less than the size handed in makes
// libcurl end the transfer with a write error, so a body is cut off as soon as it would pass 1 GiB
// (1 << 30 bytes), before the piece is stored.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * count > kMostArchive) return 0;
  body->append(data, size * count);
  return size * count;
}

// The program's TLS settings on libcurl's context.
CURLcode SetUpTls(CURL*, void* ctx, void*) {
  // Runs on the context libcurl has made for a connection, with the same lists NewTlsClientContext
  // uses. A setting that is refused stops the transfer, so it does not go on with libcurl's
  // defaults.
  auto* ssl = static_cast<SSL_CTX*>(ctx);
  bool ok = SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_ciphersuites(ssl, kTls13Suites) == 1 && SSL_CTX_set_cipher_list(ssl, kTls12Suites) == 1 &&
            SSL_CTX_set1_groups_list(ssl, kTlsGroups) == 1 && SSL_CTX_set1_sigalgs_list(ssl, kTlsSignatureSchemes) == 1;
  return ok ? CURLE_OK : CURLE_SSL_CIPHER;
}

// A GET over HTTPS only, redirects included.
std::expected<Fetched, std::string> Get(const std::string& url, const char* accept,
                                        const std::optional<fs::path>& trust) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("the HTTP client could not start");
  Fetched out;
  char error[CURL_ERROR_SIZE] = {};
  const std::string header = fmt::format("Accept: {}", accept);
  // libcurl does not copy this list, so it is freed only after the transfer has ended.
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, fmt::format("kuv-personal/{}", kVersionText).c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Less than 1 byte a second over 60 s ends the transfer. There is no limit on the total time, so
  // a slow download that keeps moving may finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, SetUpTls);
  if (trust) curl_easy_setopt(c, CURLOPT_CAINFO, trust->c_str());
  CURLcode r = curl_easy_perform(c);
  curl_slist_free_all(headers);
  // Only a failed transfer is an error here. An answer such as 404 comes back with its status, and
  // the callers judge it.
  if (r != CURLE_OK) return std::unexpected(error[0] != '\0' ? std::string(error) : curl_easy_strerror(r));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

// The numbers and the pre-release of a semantic version; a build suffix is
// left out of the order.
struct Version {
  std::vector<uint64_t> numbers;
  std::vector<std::string> pre;
};

Version ParseVersion(std::string_view text) {
  Version v;
  // The build suffix goes first, so that a hyphen inside it is not taken for the start of a
  // pre-release. 1.4.0-rc.2+7 gives the numbers 1, 4, 0 and the parts rc and 2.
  text = text.substr(0, text.find('+'));
  std::string_view core = text.substr(0, text.find('-'));
  std::string_view pre = core.size() < text.size() ? text.substr(core.size() + 1) : std::string_view();
  size_t start = 0;
  // The bound includes the end of the text, so an empty part still counts and gives 0; 1.2 is
  // filled up to 1, 2, 0 below.
  while (start <= core.size()) {
    size_t end = core.find('.', start);
    if (end == std::string_view::npos) end = core.size();
    uint64_t n = 0;
    for (char ch : core.substr(start, end - start))
      n = ch >= '0' && ch <= '9' ? n * 10 + static_cast<uint64_t>(ch - '0') : n;
    v.numbers.push_back(n);
    start = end + 1;
  }
  while (v.numbers.size() < 3) v.numbers.push_back(0);
  start = 0;
  while (!pre.empty() && start <= pre.size()) {
    size_t end = pre.find('.', start);
    if (end == std::string_view::npos) end = pre.size();
    v.pre.emplace_back(pre.substr(start, end - start));
    start = end + 1;
  }
  return v;
}

bool Numeric(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

int ComparePre(const std::string& a, const std::string& b) {
  if (Numeric(a) && Numeric(b)) {
    // Digits are compared as text, which works for numbers of any length without leading zeros: 9
    // is shorter than 10 and so smaller, and at equal length the order of the text is that of the
    // numbers.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  }
  // A numeric part sorts before one with letters, so 1.0.0-2 comes before 1.0.0-rc.
  if (Numeric(a) != Numeric(b)) return Numeric(a) ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

// A name in the archive that lies inside its "kuv-personal/" folder.
bool InsideFolder(std::string_view name) {
  // The slash after the folder name matters: without it kuv-personal-old/ would pass as well. A
  // name with .. in it can pass this test and is left for the disk writer's options in Unpack to
  // refuse.
  if (name.starts_with("./")) name.remove_prefix(2);
  return name == "kuv-personal" || name.starts_with("kuv-personal/");
}

// The archive's "kuv-personal/" unpacked below `into`.
std::expected<void, std::string> Unpack(const std::string& archive, const fs::path& into) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<struct archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Names are checked below to lie inside kuv-personal/ and then made
  // absolute under `into`; ".." and paths through links are refused.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_memory(in.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return std::unexpected(fmt::format("the archive could not be read: {}", archive_error_string(in.get())));
  }
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      return std::unexpected(fmt::format("the archive could not be read: {}", archive_error_string(in.get())));
    }
    const std::string name = archive_entry_pathname(entry);
    if (!InsideFolder(name)) return std::unexpected(fmt::format("the archive holds {} outside kuv-personal/", name));
    const std::string target = (into / name).string();
    archive_entry_set_pathname(entry, target.c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      if (!InsideFolder(link)) return std::unexpected(fmt::format("the archive links {} outside kuv-personal/", name));
      // A hard link names another member of the archive, so its target is moved below the same
      // folder; left relative it would be looked up from the working folder.
      const std::string linked = (into / link).string();
      archive_entry_set_hardlink(entry, linked.c_str());
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(fmt::format("{} could not be unpacked: {}", name, archive_error_string(out.get())));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return std::unexpected(fmt::format("{} could not be unpacked: {}", name, archive_error_string(out.get())));
      }
    }
    if (r != ARCHIVE_EOF) {
      return std::unexpected(fmt::format("the archive could not be read: {}", archive_error_string(in.get())));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected(fmt::format("{} could not be unpacked: {}", name, archive_error_string(out.get())));
    }
  }
  // Closing applies what the writer puts off to the end, such as the times and permissions of
  // folders, so it has to succeed before the folder is used.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return std::unexpected(fmt::format("the archive could not be unpacked: {}", archive_error_string(out.get())));
  }
  std::error_code ec;
  if (!fs::is_directory(into / "kuv-personal", ec)) return std::unexpected("the archive holds no kuv-personal/ folder");
  return {};
}

// A new folder beside `beside`, named after it.
std::expected<fs::path, std::string> FolderBeside(const fs::path& beside, std::string_view what) {
  // The folder shares its parent with the installed one because rename works only within one file
  // system. For a folder named app and the word new the pattern is .app-new-XXXXXX, and mkdtemp
  // replaces the X's in place in the string.
  std::string pattern =
      (beside.parent_path() / fmt::format(".{}-{}-XXXXXX", beside.filename().string(), what)).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(
        fmt::format("{} cannot be written: {}", beside.parent_path().string(), std::strerror(errno)));
  }
  return fs::path(pattern);
}

}  // namespace

UpdaterSettings BuiltUpdaterSettings() { return {KUV_UPDATE_HOST, KUV_UPDATE_KEY}; }

std::expected<std::string, std::string> FeedAddress(const UpdaterSettings& settings, std::string_view version) {
  if (settings.host.empty()) return std::unexpected("this build names no update host");
  if (!settings.host.starts_with("https://")) {
    return std::unexpected(fmt::format("the update host {} is not an HTTPS address", settings.host));
  }
  std::string_view host = settings.host;
  while (host.ends_with('/')) host.remove_suffix(1);
  return fmt::format("{}/updates/personal/{}/{}/{}", host, kTarget, BuildArch(), version);
}

std::expected<Updater, std::string> BuildUpdater() {
  const UpdaterSettings settings = BuiltUpdaterSettings();
  auto feed = FeedAddress(settings, kVersionText);
  if (!feed) return std::unexpected(feed.error());
  if (settings.pubkey.empty()) return std::unexpected("this build has no key for its updates");
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("the program's folder is not known: {}", ec.message()));
  return Updater{*feed, settings.pubkey, std::string(kVersionText), self.parent_path(), std::nullopt};
}

int CompareVersions(std::string_view a, std::string_view b) {
  Version x = ParseVersion(a);
  Version y = ParseVersion(b);
  // Missing numbers count as 0, so 1.2 equals 1.2.0.0.
  for (size_t i = 0; i < std::max(x.numbers.size(), y.numbers.size()); ++i) {
    uint64_t p = i < x.numbers.size() ? x.numbers[i] : 0;
    uint64_t q = i < y.numbers.size() ? y.numbers[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  // A pre-release comes before its release.
  if (x.pre.empty() != y.pre.empty()) return x.pre.empty() ? 1 : -1;
  // Parts are compared from the left and the first difference decides. When one list is the
  // beginning of the other, the shorter comes first: rc before rc.1.
  for (size_t i = 0; i < std::min(x.pre.size(), y.pre.size()); ++i) {
    if (int c = ComparePre(x.pre[i], y.pre[i]); c != 0) return c;
  }
  if (x.pre.size() != y.pre.size()) return x.pre.size() < y.pre.size() ? -1 : 1;
  return 0;
}

std::expected<std::optional<FoundUpdate>, std::string> AskFeed(const Updater& updater) {
  auto answer = Get(updater.feed, "application/json", updater.trust);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected("Could not fetch a valid release JSON from the remote");
  }
  // Tested before the parsing, since a 204 answer has no body; it means that there is no update.
  if (answer->status == 204) return std::nullopt;
  nlohmann::json release;
  try {
    release = nlohmann::json::parse(answer->body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!release.is_object() || !release.contains("version") || !release["version"].is_string()) {
    return std::unexpected("the release JSON names no version");
  }
  FoundUpdate found{release["version"].get<std::string>(), {}, {}};
  // The address and signature stand either at the top of the answer or in the entry for this
  // platform. Once there is a platforms object the top level is no longer used, and an answer
  // without this platform is an error.
  const nlohmann::json* entry = &release;
  if (auto platforms = release.find("platforms"); platforms != release.end() && platforms->is_object()) {
    const std::string first = fmt::format("{}-{}-app", kTarget, BuildArch());
    const std::string second = fmt::format("{}-{}", kTarget, BuildArch());
    if (platforms->contains(first)) {
      entry = &(*platforms)[first];
    } else if (platforms->contains(second)) {
      entry = &(*platforms)[second];
    } else {
      return std::unexpected(
          fmt::format("None of the fallback platforms `[\"{}\", \"{}\"]` were found in the response `platforms` object",
                      first, second));
    }
  }
  if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string()) {
    return std::unexpected("the `url` field was not set on the updater response");
  }
  if (!entry->contains("signature") || !(*entry)["signature"].is_string()) {
    return std::unexpected("the `signature` field was not set on the updater response");
  }
  found.url = (*entry)["url"].get<std::string>();
  found.signature = (*entry)["signature"].get<std::string>();
  // An equal or older version counts as no update. The fields are checked first, so a malformed
  // answer is an error even when its version is not newer.
  if (CompareVersions(found.version, updater.running) <= 0) return std::nullopt;
  return found;
}

std::expected<void, std::string> InstallFoundUpdate(const Updater& updater, const FoundUpdate& found) {
  auto archive = Get(found.url, "application/octet-stream", updater.trust);
  if (!archive) return std::unexpected(archive.error());
  if (archive->status < 200 || archive->status > 299) {
    return std::unexpected(fmt::format("Download request failed with status: {}", archive->status));
  }
  // The whole archive is in memory and is checked before a byte of it is unpacked to disk.
  if (auto checked = VerifyMinisign(updater.pubkey, found.signature, archive->body); !checked) {
    return std::unexpected(checked.error());
  }
  auto unpacked = FolderBeside(updater.installed, "new");
  if (!unpacked) return std::unexpected(unpacked.error());
  std::error_code ec;
  auto cleanup = [&] { fs::remove_all(*unpacked, ec); };
  if (auto r = Unpack(archive->body, *unpacked); !r) {
    cleanup();
    return std::unexpected(r.error());
  }
  auto old = FolderBeside(updater.installed, "old");
  if (!old) {
    cleanup();
    return std::unexpected(old.error());
  }
  // The installed folder is moved aside rather than deleted, so that it can be moved back if the
  // new one does not take its place.
  const fs::path aside = *old / "kuv-personal";
  if (::rename(updater.installed.c_str(), aside.c_str()) != 0) {
    std::string why = std::strerror(errno);
    cleanup();
    fs::remove_all(*old, ec);
    return std::unexpected(fmt::format("{} cannot be replaced: {}", updater.installed.string(), why));
  }
  const fs::path fresh = *unpacked / "kuv-personal";
  // Between the rename before and this one nothing stands at the installed path. If this one
  // fails, the old folder is moved back and the update counts as failed.
  if (::rename(fresh.c_str(), updater.installed.c_str()) != 0) {
    std::string why = std::strerror(errno);
    if (::rename(aside.c_str(), updater.installed.c_str()) != 0) {
      // The program set aside stays where it is, and the person is told
      // where, rather than its removal leaving no program at all.
      return std::unexpected(fmt::format("{} cannot be replaced: {}; the program before it is kept as {}",
                                         updater.installed.string(), why, aside.string()));
    }
    cleanup();
    fs::remove_all(*old, ec);
    return std::unexpected(fmt::format("{} cannot be replaced: {}", updater.installed.string(), why));
  }
  cleanup();
  fs::remove_all(*old, ec);
  return {};
}

std::string UpdateReadyJson(const std::string& version) {
  // A version with invalid UTF-8 gets replacement characters; the default handler would throw.
  return nlohmann::json{{"version", version}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Lets one check run at a time. The first caller does the work and publishes it through a shared
// future; a caller that comes meanwhile waits and gets the same outcome, whatever updater it
// brought.
CheckOutcome RunCheck(const Updater& updater) {
  static std::mutex mu;
  static std::shared_future<CheckOutcome> running;
  std::promise<CheckOutcome> mine;
  std::shared_future<CheckOutcome> theirs;
  {
    std::lock_guard lock(mu);
    if (running.valid()) {
      theirs = running;
    } else {
      running = mine.get_future().share();
    }
  }
  // Waits with the mutex released, since the working caller needs it to clear running before it
  // sets the value.
  if (theirs.valid()) return theirs.get();
  CheckOutcome outcome;
  if (auto found = AskFeed(updater); !found) {
    outcome.error = found.error();
  } else if (*found) {
    // Set before the installation, so that an outcome with both a version and an error means the
    // installation failed, and an error alone that asking the feed failed.
    outcome.version = (*found)->version;
    if (auto r = InstallFoundUpdate(updater, **found); !r) {
      outcome.error = r.error();
    } else {
      outcome.installed = true;
    }
  }
  {
    std::lock_guard lock(mu);
    // Cleared before the value is set: a caller from now on starts a new check, while those that
    // already hold the future still get this outcome.
    running = {};
  }
  mine.set_value(outcome);
  return outcome;
}

std::expected<std::optional<std::string>, std::string> CheckAndInstall(const Updater& updater) {
  CheckOutcome o = RunCheck(updater);
  if (!o.error.empty()) return std::unexpected(o.error);
  if (!o.installed) return std::nullopt;
  return o.version;
}

void WatchForUpdates(const std::function<std::expected<Updater, std::string>()>& build,
                     const std::function<void(const std::string&)>& log,
                     const std::function<std::optional<std::string>(const std::string&)>& announce,
                     WatcherTimes times) {
  std::this_thread::sleep_for(times.first);
  // The pause is the loop's step, so each continue below waits times.again before the next try,
  // and build is called anew each time.
  for (;; std::this_thread::sleep_for(times.again)) {
    auto updater = build();
    if (!updater) {
      log(fmt::format("update: no updater on this build: {}", updater.error()));
      continue;
    }
    CheckOutcome o = RunCheck(*updater);
    if (!o.error.empty() && !o.version) {
      log(fmt::format("update: could not ask about a new version: {}", o.error));
      continue;
    }
    if (!o.version) continue;
    if (!o.installed) {
      log(fmt::format("update: version {} could not be installed: {}", *o.version, o.error));
      continue;
    }
    log(fmt::format("update: version {} is ready and starts on the next launch", *o.version));
    // The update is already in place, so a failed announcement is only logged and the watch still
    // ends.
    if (auto failed = announce(*o.version)) {
      log(fmt::format("update: nothing was listening for the new version: {}", *failed));
    }
    return;
  }
}

}  // namespace kuv::personal
