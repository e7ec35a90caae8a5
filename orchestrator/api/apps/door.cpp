// The app door: people use a running app at /apps/{handle}/~{pass}/, where
// its screens are served (built files, or its development server through
// the proxy) and its api paths go to its server with a fresh identity and
// without the browser's credentials. Every answer is sealed: the pages run
// in a sandbox with an opaque origin and reach nothing but their own door.
// The pass is a secret: no log line or answer but the trailing-slash
// redirect carries it.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "api/apps/apps.h"
#include "api/apps/proxy.h"
#include "api/configapi/configapi.h"
#include "api/conventions.h"
#include "api/pages/pages.h"
#include "app/appdoor.h"
#include "app/apprunning.h"
#include "app/apps.h"
#include "app/apptoolbox.h"
#include "apprunner/runner.h"
#include "base/text.h"

namespace kuv::api::apps {
namespace {

// Checks the handle and pass of each request and then sends it one of three ways. Door::Serve
// seals the response first, lets Enter decide, and passes api paths to ToApp, pages under
// development to the screens proxy and everything else to Published, which reads the built folder.
// A proxied answer is written later with headers of its own, so the seal goes along as a callback.
// The mount functions at the end put the door and the sample app on the router, and the exported
// seal functions give the same headers to other callers.
constexpr size_t kNoBodyLimit = std::numeric_limits<size_t>::max();

// The styling sits in an attribute, which the seal lets through for styles; an inline script would
// not run under it.
constexpr std::string_view kShutOut =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Open it from KUV</title></head><body>"
    "<p style=\"font:14px/1.5 system-ui,sans-serif;margin:3rem auto;max-width:28rem;text-align:center;"
    "color:#555\">Open this app again from KUV. It was opened a while ago, or it is no longer yours to use.</p>"
    "</body></html>\n";

// The policy needs the full origin because it adds a path to it: 'self' would cover the whole host
// and with it the doors of other apps.
std::string Origin(const Request& req, bool sockets) {
  const bool secure = CookieSecure(req);
  std::string_view scheme = sockets ? (secure ? "wss" : "ws") : (secure ? "https" : "http");
  return fmt::format("{}://{}", scheme, req.Header("Host"));
}

// The policy of the pages under `base` at `origin`; a development page may
// also open sockets to its own door.
std::string PolicyFor(const std::string& origin, const std::string& sockets, const std::string& base, bool develop) {
  // base must end in a slash: a policy source with such a path covers everything below it, while
  // one without the slash matches that single path only.
  const std::string d = origin + base;
  const std::string c = develop ? fmt::format("{} {}{}", d, sockets, base) : d;
  // The sandbox leaves out allow-same-origin, which is what makes the origin opaque. Scripts get
  // no 'unsafe-inline', so they must come from files below the door.
  return fmt::format(
      "sandbox allow-scripts allow-forms allow-downloads; default-src 'none'; script-src {0}; "
      "style-src {0} 'unsafe-inline'; img-src {0} data: blob:; font-src {0} data:; media-src {0} "
      "blob:; connect-src {1}; form-action 'none'; base-uri 'none'; frame-ancestors 'self'",
      d, c);
}

// Each field is set and not added, so sealing twice is fine: the later policy replaces the earlier
// one, as Serve does for a development page.
void PutSeal(http::fields& h, const std::string& policy) {
  h.set("Content-Security-Policy", policy);
  // To the browser a page with an opaque origin is a stranger even to its own door, so without
  // this its calls, module scripts and fonts would be blocked.
  h.set(http::field::access_control_allow_origin, "*");
  h.set("Referrer-Policy", "no-referrer");
  h.set("X-Content-Type-Options", "nosniff");
  h.set(http::field::cache_control, "no-cache");
}

void MethodNotAllowed(Response& res) {
  WriteError(res, http::status::method_not_allowed, "method_not_allowed", "this endpoint does not take that method");
}

// Opens the file below the folder, refusing links and any way out of it.
base::UniqueFd OpenBelow(int root, const std::string& name) {
  // Zeroed as a whole, because the kernel refuses the call when mode is set without creating a
  // file.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  // O_NOFOLLOW looks only at the last part of the path; these flags cover every part, and also
  // refuse ".." steps that would leave root.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // On failure the descriptor is empty and errno tells why; Published reads it right afterwards.
  return base::UniqueFd(static_cast<int>(::syscall(SYS_openat2, root, name.c_str(), &how, sizeof how)));
}

// The path below the door, cleaned as an absolute path, without its "/".
std::string ScreenName(std::string_view rest) {
  // The leading slash stops ".." at the top: "a/../../b" becomes "/b" and so "b". The empty path
  // becomes "/".
  std::string clean = std::filesystem::path("/" + std::string(rest)).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  std::string name = clean.substr(1);
  // Comes before the slash is put back, so that "" and "a/../" both give the start page and not a
  // folder.
  if (name.empty() || name == ".") return "index.html";
  // A trailing slash named a folder: kept, so the folder is not taken for a file.
  if (rest.ends_with('/')) name += '/';
  return name;
}

// The part of the raw target after the pass part: the path as the browser
// escaped it, and the query.
std::string Beyond(std::string_view target) {
  // at begins on the leading slash and moves on three times. For "/apps/notes/~k/api/x?q=1" it
  // stops at 5, 11 and 14, which leaves "/api/x?q=1".
  size_t at = 0;
  for (int parts = 0; parts < 3 && at != std::string_view::npos; ++parts) at = target.find('/', at + 1);
  if (at == std::string_view::npos) return "/";
  return std::string(target.substr(at));
}

// One object for all requests. Each proxy has its own pool of idle connections, so those to app
// servers and those to development servers stay apart. apps is only referred to and must live
// longer.
struct Door {
  app::AppsRuntime& apps;
  logging::Logger log;
  AppProxy proxy;
  AppProxy screens;

  void Serve(Request& req, Response& res);
  void ToApp(Request& req, Response& res, const app::AppEntry& entry, const std::string& rest,
             const std::function<void(http::fields&)>& seal);
  void Published(Request& req, Response& res, const app::AppEntry& entry, const std::string& rest);
};

void Door::Serve(Request& req, Response& res) {
  const std::string handle = req.Param("handle");
  const std::string part = req.Param("pass");
  const std::string rest = req.Param("*");
  const bool door = part.starts_with('~');
  const std::string pass = door ? part.substr(1) : part;
  // Put together with the "~" even when the part came without it, so the refusal just below can be
  // sealed like any other answer.
  const std::string base = fmt::format("/apps/{}/~{}/", handle, pass);
  const std::string origin = Origin(req, false), sockets = Origin(req, true);
  // Made once for the answers written here and those the proxy writes.
  const std::string policy = PolicyFor(origin, sockets, base, false);
  PutSeal(res.Header, policy);
  if (!door) return pages::PlainNotFound(res);
  // Calls from the sandboxed page are cross-origin, so the browser may ask first, and it does so
  // without credentials. Answered before Enter, with the same words for a right and a wrong pass.
  if (req.Raw.method() == http::verb::options) {
    res.Header.set(http::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE");
    res.Header.set(http::field::access_control_allow_headers, "Content-Type");
    res.Header.set(http::field::access_control_max_age, "600");
    return res.Write(http::status::no_content, "");
  }
  // The slash matters: "api/list" is a call, while "apiary.js" is a screen file.
  const bool api = rest == "api" || rest.starts_with("api/");
  auto entry = apps.Door().Enter(req.Ctx, handle, pass);
  if (!entry) {
    if (base::Is(entry.error(), app::ErrWrongAddress)) {
      if (api) return WriteError(res, http::status::unauthorized, "unauthorized", "this app is opened from KUV");
      res.Header.set(http::field::content_type, "text/html; charset=utf-8");
      return res.Write(http::status::unauthorized, std::string(kShutOut));
    }
    log.Error().Err(entry.error()).Str("app", handle).Msg("a request to an app could not be checked");
    return WriteError(res, http::status::internal_server_error, "server_error", "temporary failure");
  }
  // policy is captured by copy, since the proxy may use the seal on the connection's loop after
  // this method has returned.
  if (api) return ToApp(req, res, *entry, rest, [policy](http::fields& h) { PutSeal(h, policy); });
  if (entry->Develop) {
    const std::string develop = PolicyFor(origin, sockets, base, true);
    PutSeal(res.Header, develop);
    if (req.Raw.method() != http::verb::get && req.Raw.method() != http::verb::head) return MethodNotAllowed(res);
    if (entry->ScreensPort == 0) {
      return WriteError(res, http::status::service_unavailable, "unavailable", "the app's screens are not running");
    }
    // Unlike ToApp this passes the whole target on, door path included. The name is given so that
    // the proxy puts the name tag into HTML pages.
    return screens.Serve(req, res,
                         {.To = {.Port = entry->ScreensPort},
                          .Target = std::string(req.Raw.target()),
                          .Name = entry->Art.Name,
                          .Upgrades = true,
                          .Unanswered = "the app's screens did not answer",
                          .Seal = [develop](http::fields& h) { PutSeal(h, develop); }});
  }
  Published(req, res, *entry, rest);
}

void Door::ToApp(Request& req, Response& res, const app::AppEntry& entry, const std::string& /*rest*/,
                 const std::function<void(http::fields&)>& seal) {
  // Asked before an identity is made, so none is signed for an app that cannot receive it.
  if (!entry.Server.Running()) {
    return WriteError(res, http::status::service_unavailable, "unavailable", "the app is not running");
  }
  auto token = entry.Identity(false);
  if (!token) {
    log.Error().Err(token.error()).Str("app", entry.Art.Handle).Msg("who is asking could not be signed for an app");
    return WriteError(res, http::status::internal_server_error, "server_error", "temporary failure");
  }
  proxy.Serve(req, res,
              {.To = entry.Server,
               .Target = Beyond(req.Raw.target()),
               .Identity = *token,
               .Unanswered = "the app did not answer",
               .Seal = seal});
}

void Door::Published(Request& req, Response& res, const app::AppEntry& entry, const std::string& rest) {
  if (req.Raw.method() != http::verb::get && req.Raw.method() != http::verb::head) return MethodNotAllowed(res);
  const std::string name = ScreenName(rest);
  // O_PATH gives a handle that serves only as the starting point for OpenBelow.
  base::UniqueFd root(::open(entry.Screens.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    return WriteError(res, http::status::service_unavailable, "unavailable", "the app's screens are not built yet");
  }
  base::UniqueFd file = name.ends_with('/') ? base::UniqueFd() : OpenBelow(root.Get(), name);
  if (!file) {
    // errno belongs to this failure only if a file was tried, hence the second look at the slash.
    // A missing file is ordinary and not logged; a link (ELOOP) or a way out (EXDEV) is.
    if (errno != ENOENT && !name.ends_with('/')) {
      log.Warn()
          .Str("error", std::strerror(errno))
          .Str("app", entry.Art.Handle)
          .Str("file", name)
          .Msg("an app's screen file was refused");
    }
    return pages::PlainNotFound(res);
  }
  struct stat st {};
  // Opening for reading works on folders too, so "assets" gets this far. The open descriptor is
  // checked, not the name, which could point elsewhere by now.
  if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return pages::PlainNotFound(res);
  // The start page is read whole because the name tag makes it longer than the file.
  if (name == "index.html") {
    std::string page;
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::read(file.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return WriteError(res, http::status::internal_server_error, "server_error", "temporary failure");
      if (n == 0) break;
      page.append(buf, static_cast<size_t>(n));
    }
    res.Header.set(http::field::content_type, "text/html; charset=utf-8");
    if (req.Raw.method() == http::verb::head) return res.Write(http::status::ok, "");
    return res.Write(http::status::ok, WithName(page, entry.Art.Name));
  }
  // Built assets carry their content's digest in their names.
  if (name.starts_with("assets/")) res.Header.set(http::field::cache_control, "public, max-age=31536000, immutable");
  // Hands over the descriptor that was checked, so the file is not looked up by name a second
  // time.
  pages::ServeOpenFile(req, res, std::move(file), name);
}

// Sends a door address without its trailing slash to the one with it.
void ToFolder(Request& req, Response& res) {
  static const std::regex kHandle("^[a-z][a-z0-9_]{0,47}$");
  static const std::regex kPass("^~[A-Za-z0-9_-]+$");
  const std::string handle = req.Param("handle");
  const std::string part = req.Param("pass");
  // Both parts go into the Location header, so only these characters get there. A handle has at
  // most 48: one letter and up to 47 more.
  if (!std::regex_match(handle, kHandle) || !std::regex_match(part, kPass)) {
    return WriteError(res, http::status::not_found, "not_found", "no such app");
  }
  res.Header.set(http::field::location, fmt::format("/apps/{}/{}/", handle, part));
  res.Write(http::status::moved_permanently, "");
}

}  // namespace

void SealWith(http::fields& h, const std::string& origin, const std::string& sockets, const std::string& base,
              bool develop) {
  PutSeal(h, PolicyFor(origin, sockets, base, develop));
}

// For callers that have the request at hand; SealWith is for those that kept the origins.
void Sealed(http::fields& h, const Request& req, const std::string& base, bool develop) {
  SealWith(h, Origin(req, false), Origin(req, true), base, develop);
}

void MountAppDoor(Router& root, app::AppsRuntime* apps, const logging::Logger& log) {
  if (apps == nullptr) return;
  configapi::MountAppCalls(root, apps->Toolbox(), log);
  auto door = std::shared_ptr<Door>(new Door{*apps, log, {}, {}});
  root.Hold(door);
  root.Any("/apps/{handle}/{pass}", ToFolder);
  // Takes bodies as a stream and without a limit, so a large upload passes to the app piece by
  // piece.
  root.StreamAny("/apps/{handle}/{pass}/*", BindTo(door, &Door::Serve), kNoBodyLimit);
}

void MountAppSample(Router& root, app::AppsRuntime* apps) {
  if (apps == nullptr) return;
  root.Get("/app-sample", [](Request&, Response& res) {
    res.Header.set(http::field::location, "/app-sample/");
    res.Write(http::status::moved_permanently, "");
  });
  root.Get("/app-sample/*", [&apps = *apps](Request& req, Response& res) {
    // Asked on each request, so a change of the folder counts without mounting again.
    const std::string folder = apps.SampleDir();
    if (folder.empty()) return pages::PlainNotFound(res);
    // Must come before the file handler writes its answer.
    Sealed(res.Header, req, "/app-sample/", false);
    pages::SPAHandler(folder, "/app-sample")(req, res);
  });
}

}  // namespace kuv::api::apps
