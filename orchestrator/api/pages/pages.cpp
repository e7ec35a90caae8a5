// The console at the root of the site, the chat page under /chat/ (both
// from a folder or forwarded to a front end's development server) and the
// inference download folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/url/parse.hpp>

#include "api/conventions.h"
#include "api/pages/pages.h"
#include "base/text.h"

namespace kuv::api::pages {
namespace {

// Turns page and download requests into responses backed by open files, or relays them to a
// development server. The Mount functions register routes on a Router. PageHandler picks, once at
// mount time, between SPAHandler for a folder and BuildToolProxy for an http(s) address. The
// folder and download routes both open a file, check on the descriptor that it is regular, set
// Cache-Control, then hand the descriptor to ServeOpenFile, which adds the validators, type and
// byte range. Handlers capture their settings by value, so requests share no mutable state here.
std::string ContentTypeOf(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {{".html", "text/html; charset=utf-8"},
                                                                         {".css", "text/css; charset=utf-8"},
                                                                         {".js", "text/javascript; charset=utf-8"},
                                                                         {".mjs", "text/javascript; charset=utf-8"},
                                                                         {".json", "application/json"},
                                                                         {".svg", "image/svg+xml"},
                                                                         {".png", "image/png"},
                                                                         {".jpg", "image/jpeg"},
                                                                         {".jpeg", "image/jpeg"},
                                                                         {".gif", "image/gif"},
                                                                         {".webp", "image/webp"},
                                                                         {".ico", "image/x-icon"},
                                                                         {".woff", "font/woff"},
                                                                         {".woff2", "font/woff2"},
                                                                         {".txt", "text/plain; charset=utf-8"},
                                                                         {".wasm", "application/wasm"},
                                                                         {".map", "application/json"},
                                                                         {".sh", "text/x-sh; charset=utf-8"},
                                                                         {".gz", "application/gzip"},
                                                                         {".sha256", "text/plain; charset=utf-8"}};
  // Only the last extension counts, in any letter case: "x.tar.gz" is looked up as ".gz" and
  // "x.tar.gz.sha256" as ".sha256".
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto it = kTypes.find(base::AsciiLower(name.substr(dot)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string HTTPDate(std::time_t secs) {
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Accepts just the format HTTPDate writes. Empty text, another date form or trailing characters
// give nothing, and the caller then treats the request as unconditional. timegm reads the fields
// as UTC, so "Thu, 01 Jan 1970 00:01:00 GMT" gives 60.
std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

}  // namespace

// Takes over the descriptor and answers 200, 206, 304, 416 or 500. Headers that depend on the
// route, such as Cache-Control, must be set before the call, because the response is finished on
// return. The name only selects the content type; nothing is opened by it.
void ServeOpenFile(const Request& req, Response& res, base::UniqueFd opened, std::string_view name) {
  // Shared ownership lets the response hold the file open after this function returns; fd is just
  // a borrowed number for fstat.
  auto file = std::make_shared<OpenFile>(std::move(opened));
  const int fd = file->Fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    res.Header.set(http::field::content_type, "text/plain; charset=utf-8");
    return res.Write(http::status::internal_server_error, "500 Internal Server Error\n");
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  res.Header.set(http::field::last_modified, HTTPDate(st.st_mtime));
  res.Header.set(http::field::accept_ranges, "bytes");
  // Checked before Range, so an unchanged file gives 304 even to a range request. Both sides are
  // whole seconds, matching the precision of the Last-Modified value sent out.
  if (auto since = ParseHTTPDate(req.Header("If-Modified-Since")); since && st.st_mtime <= *since) {
    res.Header.erase(http::field::content_type);
    return res.Write(http::status::not_modified, "");
  }
  res.Header.set(http::field::content_type, ContentTypeOf(name));
  // last is inclusive. An empty file has no last byte, so size - 1 must not be computed for it:
  // the unsigned value would wrap.
  uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  bool partial = false;
  std::string_view range = req.Header("Range");
  // A single byte range is honoured; several ranges, another unit or an empty file fall through to
  // the whole file with 200.
  if (range.starts_with("bytes=") && range.find(',') == std::string_view::npos && size > 0) {
    std::string_view spec = range.substr(6);
    auto dash = spec.find('-');
    if (dash != std::string_view::npos) {
      std::string a(spec.substr(0, dash)), b(spec.substr(dash + 1));
      try {
        // Suffix form, the final n bytes: with size 1000, "bytes=-200" gives first 800 and last
        // 999. A suffix longer than the file is cut to the whole file, and "-0" leaves partial
        // false.
        if (a.empty() && !b.empty()) {
          uint64_t n = std::min<uint64_t>(std::stoull(b), size);
          first = size - n;
          partial = n > 0;
        } else if (!a.empty()) {
          first = std::stoull(a);
          // An end beyond the file is clamped: with size 1000, "200-5000" becomes 200-999. An end
          // before the start, such as "500-100", leaves partial false and the whole file is sent.
          if (!b.empty()) last = std::min<uint64_t>(std::stoull(b), size - 1);
          partial = first <= last;
          if (first >= size) {
            res.Header.set(http::field::content_range, "bytes */" + std::to_string(size));
            return res.Write(http::status::range_not_satisfiable, "");
          }
        }
      } catch (const std::exception&) {
        // stoull throws on text that is not a number or does not fit; the range is then ignored
        // rather than refused.
        partial = false;
        first = 0;
        last = size - 1;
      }
    }
  }
  if (partial) {
    res.Header.set(http::field::content_range,
                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    res.Status = http::status::partial_content;
  } else {
    res.Status = http::status::ok;
    first = 0;
    last = size == 0 ? 0 : size - 1;
  }
  // The third value is a length, hence the + 1 for the inclusive end: 800 to 999 is 200 bytes.
  res.File = FilePart{file, first, size == 0 ? 0 : last - first + 1};
  res.MarkWritten();
}

namespace {

// Opens a regular file of the folder; nothing for a directory or anything
// that does not open.
base::UniqueFd OpenRegular(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The check is made on the open descriptor, not the path, so the file examined is the very one
  // served even if the path is replaced meanwhile.
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return fd;
}

// The request path inside a folder: cleaned as an absolute path, so ".."
// cannot climb above the folder.
std::filesystem::path Inside(const std::string& folder, std::string_view path) {
  // The leading "/" makes normalisation drop any ".." at the root: "/../../etc/x" becomes
  // "/etc/x". relative_path then strips the root, since joining an absolute path would replace the
  // folder instead of extending it.
  std::filesystem::path clean = std::filesystem::path("/" + std::string(path)).lexically_normal();
  return std::filesystem::path(folder) / clean.relative_path();
}

}  // namespace

void PlainNotFound(Response& res) {
  res.Header.set(http::field::content_type, "text/plain; charset=utf-8");
  res.Write(http::status::not_found, "404 page not found\n");
}

// The front ends are single-page apps: a path that is a file is that file
// (cached for a year under /assets/), every other path is the start page,
// never cached without revalidation.
Handler SPAHandler(const std::string& folder, const std::string& prefix) {
  // With prefix "/chat", "/chat/assets/a.js" is looked up as "/assets/a.js". The bare root
  // resolves to the folder itself, which OpenRegular refuses as a directory, so it too ends at
  // index.html.
  return [folder, prefix](Request& req, Response& res) {
    std::string_view path = req.Path;
    if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
    std::string rel = path.empty() ? "/" : std::string(path);
    if (auto fd = OpenRegular(Inside(folder, rel))) {
      if (rel.starts_with("/assets/"))
        res.Header.set(http::field::cache_control, "public, max-age=31536000, immutable");
      return ServeOpenFile(req, res, std::move(fd), rel);
    }
    res.Header.set(http::field::cache_control, "no-cache");
    auto index = OpenRegular(std::filesystem::path(folder) / "index.html");
    if (!index) return PlainNotFound(res);
    ServeOpenFile(req, res, std::move(index), "index.html");
  };
}

// A page source that is the address of a development server.
std::optional<boost::urls::url> BuildToolAddress(std::string_view source) {
  // The scheme test is case-sensitive. Whatever yields nothing here, including an address that
  // does not parse, is taken by PageHandler as a folder name.
  if (!source.starts_with("http://") && !source.starts_with("https://")) return std::nullopt;
  auto u = boost::urls::parse_absolute_uri(source);
  if (!u || u->host().empty()) return std::nullopt;
  // The parse result is a view into source; the copy owns its text and can outlive it in the
  // handler.
  return boost::urls::url(*u);
}

// Forwards page requests, unchanged but for the path joined to the
// address's, to a front end's development server.
Handler BuildToolProxy(boost::urls::url address) {
  // Every step is synchronous, so the handler's thread is held until the development server has
  // answered in full. A failure to resolve, connect, send or read throws and ends as 502.
  return [address](Request& req, Response& res) {
    namespace beast = boost::beast;
    using tcp = boost::asio::ip::tcp;
    auto unreachable = [&] {
      res.Header.set(http::field::content_type, "text/plain; charset=utf-8");
      res.Write(http::status::bad_gateway,
                "the page is not being served at " + std::string(address.buffer()) + " yet\n");
    };
    // The connection below is plain TCP without TLS, so an https address passes BuildToolAddress
    // but gets 502 here.
    if (address.scheme() != "http") return unreachable();
    try {
      boost::asio::io_context ioc;
      tcp::resolver resolver(ioc);
      beast::tcp_stream stream(ioc);
      std::string port = address.has_port() ? std::string(address.port()) : "80";
      stream.expires_after(std::chrono::seconds(30));
      stream.connect(resolver.resolve(std::string(address.host()), port));
      http::request<http::string_body> out = req.Raw;
      std::string base_path(address.path());
      while (base_path.ends_with('/')) base_path.pop_back();
      // The base path loses its trailing slashes to avoid a double one: "/app/" and "/chat/x?y=1"
      // join to "/app/chat/x?y=1". Unlike SPAHandler, the mount prefix stays in the path.
      out.target(base_path + std::string(req.Raw.target()));
      out.set(http::field::host, address.encoded_host_and_port());
      out.keep_alive(false);
      http::write(stream, out);
      beast::flat_buffer buf;
      http::response_parser<http::string_body> parser;
      // Lifts Beast's default body limit, which large bundles could exceed; the whole body is held
      // in memory.
      parser.body_limit(boost::none);
      http::read(stream, buf, parser);
      auto in = parser.release();
      for (const auto& f : in) {
        // These fields describe the connection to the development server. The body has already
        // been read whole and any chunking decoded, so copying them would misstate how this
        // response is framed.
        if (f.name() == http::field::connection || f.name() == http::field::transfer_encoding ||
            f.name() == http::field::content_length) {
          continue;
        }
        // insert, unlike set, keeps repeated fields such as Set-Cookie, and name_string also
        // carries names Beast has no constant for.
        res.Header.insert(f.name_string(), f.value());
      }
      res.Write(in.result(), std::move(in.body()));
    } catch (const std::exception&) {
      unreachable();
    }
  };
}

Handler PageHandler(const std::string& source, const std::string& prefix) {
  if (auto address = BuildToolAddress(source)) return BuildToolProxy(*address);
  return SPAHandler(source, prefix);
}

void MountConsole(Router& root, const std::string& source) { root.Get("/*", PageHandler(source, "")); }

void MountChatPage(Router& root, const std::string& source) {
  // The redirect supplies the trailing slash, without which relative links in the page would
  // resolve against the site root.
  root.Get("/chat", [](Request&, Response& res) {
    res.Header.set(http::field::location, "/chat/");
    res.Header.set(http::field::content_type, "text/html; charset=utf-8");
    res.Write(http::status::moved_permanently, "<a href=\"/chat/\">Moved Permanently</a>.\n\n");
  });
  Handler page = PageHandler(source, "/chat");
  // The chat page may frame only this server's apps.
  root.Get("/chat/*", [page](Request& req, Response& res) {
    res.Header.set("Content-Security-Policy", std::string("frame-src ") + (CookieSecure(req) ? "https" : "http") +
                                                  "://" + std::string(req.Header("Host")) + "/apps/");
    page(req, res);
  });
}

bool PublishedArtefact(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  if (name == "install.sh") return true;
  // 20 is the length of the prefix. "kuv-inference-linux-x.tar.gz.sha256" passes; the same name
  // ending in ".zip" does not.
  return name.size() >= 20 && name.starts_with("kuv-inference-linux-") &&
         (name.ends_with(".tar.gz") || name.ends_with(".tar.gz.sha256"));
}

void MountInferenceDist(Router& root, const std::string& folder) {
  root.Get("/inference/download/v1/*", [folder](Request& req, Response& res) {
    std::string name = req.Param("*");
    if (!PublishedArtefact(name)) return PlainNotFound(res);
    // The folder is opened on each request, so one created or replaced after mounting is picked up
    // without a restart.
    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return PlainNotFound(res);
    // The name holds no "/", and a symbolic link is never followed out.
    base::UniqueFd fd(::openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return PlainNotFound(res);
    // Set only once the file is known to be servable, so a 404 does not carry the five-minute
    // public caching.
    res.Header.set(http::field::cache_control, "public, max-age=300");
    ServeOpenFile(req, res, std::move(fd), name);
  });
}

}  // namespace kuv::api::pages
