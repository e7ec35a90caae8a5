/*
 * Finds the pinned browser program under the state folder and, when it is missing, downloads,
 * checks and unpacks it. EnsureBrowser is the outer step: it looks for a program, takes the
 * repository's address and calls FetchBrowser. That function works in a hidden folder beside the
 * final one, lets three curl callbacks share one Download record, and compares size and SHA-256
 * with the description before UnpackBrowserArchive sees the file. The unpacked folder is then
 * renamed into place, so a version folder made here appears whole or not at all. Failures travel
 * back as text, and the work folder is removed on the way.
 */
#include "shared/browser/binary.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "base/uniquefd.h"
#include "shared/browser/endpoint.h"

#ifndef KUV_BROWSER_REPOSITORY_DEFAULT
// A build can define its own address; RepositoryBase falls back on this value.
#define KUV_BROWSER_REPOSITORY_DEFAULT ""
#endif

namespace kuv::desktop::browser {

namespace assets {
// A const at namespace scope has internal linkage by default; `extern` lets this name refer to a
// definition in another source file.
extern const std::string_view kBrowserDescription;
}

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Parses in two steps. The JSON library would quietly keep one of two equal keys, so a callback
// watches for repeats while the text is read; the finished object is then checked for the needed
// members and their types. Other members are ignored, and every refusal has the same text.
base::Result<BrowserDescription> ParseBrowserDescription(std::string_view text) {
  bool bad = false;
  std::set<std::string> top;
  std::set<std::string> in_record;
  Json j = Json::parse(
      text,
      [&](int depth, Json::parse_event_t event, Json& parsed) {
        // Depth counts the containers already open: the root starts at 0, "archives" at 1 and a
        // platform's record at 2, so the record's keys are seen at 3. Clearing at each record's
        // start lets two platforms both have a "name" while one record may not have two.
        if (event == Json::parse_event_t::object_start && depth == 2) in_record.clear();
        if (event == Json::parse_event_t::key) {
          auto key = parsed.get<std::string>();
          if (depth == 1 && (key == "chrome" || key == "archives") && !top.insert(key).second) bad = true;
          if (depth == 3 && (key == "name" || key == "bytes" || key == "sha256") && !in_record.insert(key).second) {
            bad = true;
          }
        }
        // True keeps the value; the callback only observes and drops nothing.
        return true;
      },
      false);
  // With exceptions off, a syntax error or text after the closing brace gives a discarded value,
  // not a throw.
  if (bad || j.is_discarded() || !j.is_object()) return base::Fail("the browser description is not readable");
  BrowserDescription d;
  auto chrome = j.find("chrome");
  auto archives = j.find("archives");
  if (chrome == j.end() || !chrome->is_string() || archives == j.end() || !archives->is_object()) {
    return base::Fail("the browser description is not readable");
  }
  d.Chrome = chrome->get<std::string>();
  for (auto& [platform, record] : archives->items()) {
    if (!record.is_object()) return base::Fail("the browser description is not readable");
    auto name = record.find("name");
    auto bytes = record.find("bytes");
    auto sha = record.find("sha256");
    // The unsigned test refuses -3 and 3.5 as well as text, so the size below converts without
    // change of sign.
    if (name == record.end() || !name->is_string() || bytes == record.end() || !bytes->is_number_unsigned() ||
        sha == record.end() || !sha->is_string()) {
      return base::Fail("the browser description is not readable");
    }
    d.Archives[platform] = BrowserArchive{
        .Name = name->get<std::string>(), .Sha256 = sha->get<std::string>(), .Bytes = bytes->get<uint64_t>()};
  }
  return d;
}

// The static is set once, also when several threads arrive together, and the reference stays valid
// until the program exits. A text that does not parse aborts the process, so callers have no error
// to handle.
const BrowserDescription& PinnedBrowser() {
  static const BrowserDescription description = [] {
    auto d = ParseBrowserDescription(assets::kBrowserDescription);
    if (!d) {
      fmt::print(stderr, "desktop/browser.json is not readable, and it is compiled in\n");
      std::abort();
    }
    return *d;
  }();
  return description;
}

// The key is looked up by exact match in Archives, so the spelling here and in the description
// must agree.
std::string_view PlatformKey() {
#if defined(__APPLE__) && defined(__aarch64__)
  return "mac-arm64";
#elif defined(__APPLE__)
  return "mac-x64";
#elif defined(_WIN64)
  return "win64";
#else
  return "linux-x64";
#endif
}

// Each version has its own folder, so a new pin never finds the old build: state /s and version
// 149.0.7827.55 give /s/browser/149.0.7827.55.
fs::path BrowserDir(const fs::path& state, const BrowserDescription& description) {
  return state / "browser" / description.Chrome;
}

// The error_code forms make a missing or unreachable path count as "no file" where the others
// could throw. A folder with the program's name does not count either. An empty `system_program`
// turns the fallback off.
std::optional<fs::path> BrowserProgramPath(const fs::path& state, const BrowserDescription& description,
                                           const fs::path& system_program) {
  std::error_code ec;
  fs::path fetched = BrowserDir(state, description) / "chrome-headless-shell";
  if (fs::is_regular_file(fetched, ec)) return fetched;
  if (!system_program.empty() && fs::is_regular_file(system_program, ec)) return system_program;
  return std::nullopt;
}

namespace {

// The entry's name as a relative path, or nothing when it could climb
// out of the destination or names a root or a drive.
std::optional<std::vector<std::string>> SafeName(std::string_view name) {
  // Path calls of the system end at a NUL, so a name holding one would be checked as one path and
  // opened as another.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
  std::vector<std::string> parts;
  // `depth` equals the number of parts kept, so pop_back never meets an empty list. For "a/../b"
  // it runs 1, 0, 1 and leaves b; "a/../../x" reaches -1 and is refused.
  int depth = 0;
  size_t start = 0;
  bool first = true;
  // The bound is inclusive so that the empty piece after a final slash is visited too: "top/"
  // gives "top" and "", and only the first is kept. An empty name gives an empty list, not a
  // refusal.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
      return std::nullopt;
    }
    first = false;
    if (part == "..") {
      if (--depth < 0) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      ++depth;
      parts.emplace_back(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// The permission bits an entry was stored with, or nothing when the archive gives none that can be
// used; the caller then leaves the mode the file was created with.
std::optional<mode_t> UnixMode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return std::nullopt;
  if (attributes == 0) return std::nullopt;
  // Unix archivers keep the mode in the upper 16 bits: 0100755 << 16 comes back as 0100755.
  if (system == ZIP_OPSYS_UNIX) return static_cast<mode_t>(attributes >> 16);
  if (system == ZIP_OPSYS_DOS) {
    // DOS attributes have no mode, so one is made up from the folder bit and the read-only bit. A
    // read-only file gets 0664 & 0555, which is 0444.
    mode_t mode = (attributes & 0x10) != 0 ? 040775 : 0100664;
    if ((attributes & 0x01) != 0) mode &= 0555;
    return mode;
  }
  return std::nullopt;
}

std::string ZipError(zip_t* archive) { return zip_strerror(archive); }

// zip_discard closes without writing anything back, which suits an archive that is only read, and
// it has no failure to report.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

}  // namespace

// Goes through the entries twice. The first pass only reads names and finds the single top folder,
// so a bad name anywhere stops the work before any file is written. The second pass writes. A
// failure there leaves the files written so far in `out`; FetchBrowser clears them with its work
// folder.
std::optional<std::string> UnpackBrowserArchive(const fs::path& download, const fs::path& out) {
  // Nothing is read through this descriptor. Opening the file first gives the system's reason for
  // a missing or unreadable download; libzip opens it again by path.
  base::UniqueFd fd(::open(download.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fmt::format("the download could not be read: {}", std::strerror(errno));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_file_create(download.c_str(), 0, -1, &error);
  if (source == nullptr) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fmt::format("the download is not readable: {}", why);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // The archive takes over the source only when opening succeeds; after a failure it still has
    // to be freed here.
    zip_source_free(source);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fmt::format("the download is not readable: {}", why);
  }
  zip_error_fini(&error);
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return fmt::format("the browser's folder could not be made: {}", ec.message());
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::set<std::string> tops;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) return fmt::format("the download is not readable: {}", ZipError(archive.get()));
    auto safe = SafeName(name);
    if (!safe) return std::string("the download holds a file with a name that is not a path");
    // A name such as "./" comes down to no parts and says nothing about the top folder.
    if (!safe->empty()) tops.insert(safe->front());
  }
  if (tops.empty()) return std::string("the download is empty");
  // A loose file at the root counts as a top of its own: "top/x" and "loose" make two and are
  // refused.
  if (tops.size() > 1) {
    return fmt::format(
        "the download holds {} top level folders and this expects one; it is not the archive this knows how to "
        "unpack",
        tops.size());
  }
  const std::string top = *tops.begin();
  std::vector<char> buffer(8192);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (name == nullptr) return fmt::format("the download is not readable: {}", ZipError(archive.get()));
    auto safe = SafeName(name);
    if (!safe) return std::string("the download holds a file with a name that is not a path");
    if (safe->empty() || safe->front() != top) continue;
    fs::path relative;
    // Starting at 1 drops the top folder, so "top/lib/a.dat" becomes lib/a.dat. The entry for the
    // top folder itself leaves an empty path, which stands for `out`.
    for (size_t k = 1; k < safe->size(); ++k) relative /= (*safe)[k];
    const fs::path target = relative.empty() ? out : out / relative;
    std::string_view raw = name;
    // The stored name is asked, since SafeName has already dropped the final slash that marks a
    // folder.
    if (raw.ends_with('/') || raw.ends_with('\\')) {
      fs::create_directories(target, ec);
      if (ec) return fmt::format("{} could not be made: {}", relative.string(), ec.message());
      continue;
    }
    // An archive need not list a folder before the files in it, or at all.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fmt::format("{} could not be made: {}", relative.string(), ec.message());
    base::UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) return fmt::format("{} could not be written: {}", relative.string(), std::strerror(errno));
    zip_file_t* entry = zip_fopen_index(archive.get(), index, 0);
    if (entry == nullptr) {
      return fmt::format("{} could not be written: {}", relative.string(), ZipError(archive.get()));
    }
    for (;;) {
      // libzip compares the checksum when it reaches the entry's end, so a damaged entry can fail
      // after its bytes have been written out.
      zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
      if (n < 0) {
        std::string why = zip_file_strerror(entry);
        zip_fclose(entry);
        return fmt::format("{} could not be written: {}", relative.string(), why);
      }
      if (n == 0) break;
      size_t done = 0;
      while (done < static_cast<size_t>(n)) {
        // A write may take fewer bytes than offered, so the loop goes on from `done` until the
        // piece is out.
        ssize_t w = ::write(file.Get(), buffer.data() + done, static_cast<size_t>(n) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          std::string why = std::strerror(errno);
          zip_fclose(entry);
          return fmt::format("{} could not be written: {}", relative.string(), why);
        }
        done += static_cast<size_t>(w);
      }
    }
    if (int closed = zip_fclose(entry); closed != 0) {
      // zip_fclose returns the code itself, so its text is looked up through a separate error
      // object and not from the archive.
      zip_error_t e;
      zip_error_init_with_code(&e, closed);
      std::string why = zip_error_strerror(&e);
      zip_error_fini(&e);
      return fmt::format("{} could not be written: {}", relative.string(), why);
    }
    // Set after the content and on the open descriptor, so a read-only mode cannot get in the way
    // of writing. fchmod ignores the umask, and the mask strips the file type bits: 0100755
    // becomes 0755.
    if (auto mode = UnixMode(archive.get(), index)) {
      while (::fchmod(file.Get(), *mode & 07777) != 0 && errno == EINTR) {
      }
    }
  }
  return std::nullopt;
}

// The environment is read at each call, so a changed value counts from the next fetch on.
std::string RepositoryBase() {
  if (const char* v = std::getenv("KUV_BROWSER_REPOSITORY"); v != nullptr && ValidUtf8(v)) return v;
  return KUV_BROWSER_REPOSITORY_DEFAULT;
}

namespace {

// What the three curl callbacks share during one transfer. `fd` and `digest` are borrowed from
// FetchBrowser, which keeps them alive until curl returns. A callback that gives up writes its
// reason to `failure` before it stops the transfer.
struct Download {
  int fd = -1;
  uint64_t published = 0;
  uint64_t received = 0;
  EVP_MD_CTX* digest = nullptr;
  // Turns true at the end of the final response's head and switches OnProgress from the Head wait
  // to the Piece wait.
  bool head = false;
  std::optional<std::string> failure;
  std::string url;
  long status = 0;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last_piece;
  FetchWaits waits;
};

// curl calls this once for each header line. Returning anything but the full length stops the
// transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    // The end of one response's head; a redirect is followed by curl.
    if (d->status >= 300 && d->status < 400) return size * n;
    d->head = true;
    // The piece clock starts here; left unset, it could make OnProgress see a stall before the
    // first byte of the body.
    d->last_piece = std::chrono::steady_clock::now();
    if (d->status < 200 || d->status > 299) {
      d->failure = fmt::format("the browser is not published at {} ({} {})", d->url, d->status,
                               std::string(boost::beast::http::obsolete_reason(
                                   static_cast<boost::beast::http::status>(static_cast<unsigned>(d->status)))));
      return 0;
    }
  } else if (line.starts_with("HTTP/")) {
    // In "HTTP/1.1 404 Not Found" the space is at 8 and the three characters from 9 give 404.
    // After a redirect the next status line overwrites the last one.
    auto space = line.find(' ');
    if (space != std::string_view::npos)
      d->status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t len = size * n;
  d->last_piece = std::chrono::steady_clock::now();
  if (len == 0) return 0;
  d->received += len;
  // Tested before writing, so the file never grows past the published size however much the server
  // sends.
  if (d->received > d->published) {
    d->failure =
        fmt::format("the download is larger than the {} bytes that were published, and was not kept", d->published);
    return 0;
  }
  // Hashing each piece as it arrives saves reading the file again afterwards.
  EVP_DigestUpdate(d->digest, data, len);
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(d->fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      d->failure = fmt::format("the download could not be written: {}", std::strerror(errno));
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return len;
}

// curl calls this regularly even when no bytes move, which is how a silent server is noticed.
// Before the head the time counts from the start of the transfer, connecting and redirects
// included; after it, from the last piece. A result other than 0 aborts.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (!d->head && now - d->started >= d->waits.Head) {
    d->failure = fmt::format("{} did not answer within {}s", d->url,
                             std::chrono::duration_cast<std::chrono::seconds>(d->waits.Head).count());
    return 1;
  }
  if (d->head && now - d->last_piece >= d->waits.Piece) {
    d->failure = fmt::format("the download stopped for {}s and was abandoned",
                             std::chrono::duration_cast<std::chrono::seconds>(d->waits.Piece).count());
    return 1;
  }
  return 0;
}

void RemoveAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// Answers the program's path, at once and without the network when it is already there. A platform
// missing from the description is refused before any folder is touched.
base::Result<fs::path> FetchBrowser(const fs::path& state, const std::string& base, const FetchOptions& options) {
  const auto& description = options.Description;
  std::error_code ec;
  fs::path fetched = BrowserDir(state, description) / "chrome-headless-shell";
  if (fs::is_regular_file(fetched, ec)) return fetched;
  auto archive = description.Archives.find(options.Platform);
  if (archive == description.Archives.end()) {
    return base::Fail(
        fmt::format("no browser has been published for {} at version {}", options.Platform, description.Chrome));
  }
  const fs::path version = BrowserDir(state, description);
  const fs::path parent = version.parent_path();
  if (parent.empty()) return base::Fail("the browser has nowhere to live");
  fs::create_directories(parent, ec);
  if (ec) return base::Fail(fmt::format("the browser's folder could not be made: {}", ec.message()));
  // The work folder is beside the version folder, so the final rename stays within one parent.
  // What an interrupted run left there is deleted first.
  const fs::path work = parent / fmt::format(".{}.part", description.Chrome);
  RemoveAll(work);
  fs::create_directories(work, ec);
  if (ec) return base::Fail(fmt::format("the browser's folder could not be made: {}", ec.message()));
  std::string trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const std::string url = fmt::format("{}/browser/{}/{}", trimmed, description.Chrome, archive->second.Name);
  const fs::path file = work / archive->second.Name;

  // From here on failures return through this, so that no work folder is left behind.
  auto fail = [&work](std::string text) -> base::Result<fs::path> {
    RemoveAll(work);
    return base::Fail(std::move(text));
  };
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("the downloader could not be built: libcurl could not start a transfer");
  base::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  Download d;
  d.fd = out.Get();
  d.published = archive->second.Bytes;
  d.digest = digest.get();
  d.url = url;
  d.waits = options.Waits;
  d.started = std::chrono::steady_clock::now();
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(
      c, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options.Waits.Connect).count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its timeouts, which do not mix with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  // curl leaves OnProgress uncalled unless this is 0, and both waits depend on it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &d);
  if (!out) return fail(fmt::format("the download could not be written: {}", std::strerror(errno)));
  CURLcode code = curl_easy_perform(c);
  // Looked at before curl's code: when a callback stops the transfer, curl only reports that it
  // was stopped, while `failure` has the reason.
  if (d.failure) return fail(*d.failure);
  if (code != CURLE_OK) {
    std::string why = error[0] != '\0' ? error : curl_easy_strerror(code);
    if (!d.head) return fail(fmt::format("the browser could not be fetched: {}", why));
    return fail(fmt::format("the download failed: {}", why));
  }
  // Catches a short body that curl itself takes for complete. Too long a one was already stopped
  // in OnBody.
  if (d.received != d.published) {
    return fail(fmt::format("the download is {} bytes and {} were published, so it arrived incomplete", d.received,
                            d.published));
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sum_len = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &sum_len);
  std::string hex;
  for (unsigned int i = 0; i < sum_len; ++i) hex += fmt::format("{:02x}", sum[i]);
  std::string pinned = archive->second.Sha256;
  // The digest above is written in small letters, so a pin in capitals is lowered before
  // comparing.
  for (auto& ch : pinned) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (hex != pinned) return fail("the browser that arrived is not the one that was published, and was not kept");
  // The file is closed before it is unpacked; `d.fd` must not be used after this.
  out.Reset();
  if (auto refused = UnpackBrowserArchive(file, work / "out")) return fail(*refused);
  fs::rename(work / "out", version, ec);
  // A failed rename is accepted when the version folder already exists, for example put there by
  // another process. The check below then decides whether it holds the program.
  if (ec && !fs::is_directory(version))
    return fail(fmt::format("the browser could not be put in place: {}", ec.message()));
  RemoveAll(work);
  if (fs::is_regular_file(fetched, ec)) return fetched;
  return base::Fail("the browser was unpacked but its program is not where it should be");
}

// Blocks until the fetch is over and gives its caller no result: failures go to standard error
// only. Nothing is remembered about them, so the next call tries again.
void EnsureBrowser(const fs::path& state, const FetchOptions& options) {
  if (BrowserProgramPath(state, options.Description, options.SystemProgram)) return;
  const std::string base = RepositoryBase();
  fmt::print(stderr, "browser: not here yet; fetching {}\n", options.Description.Chrome);
  auto got = FetchBrowser(state, base, options);
  if (!got) {
    fmt::print(stderr, "browser: not fetched, and will be tried again next time: {}\n", got.error().Message());
    return;
  }
  fmt::print(stderr, "browser: fetched\n");
  if (!BrowserProgramPath(state, options.Description, options.SystemProgram)) {
    fmt::print(stderr, "browser: fetched, but its program is not where it should be\n");
  }
}

}  // namespace kuv::desktop::browser
