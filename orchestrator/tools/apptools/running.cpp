// The app-building tools that try the running app: a request to one of its
// own routes, and a look at one of its screens in the person's browser.
#include <fmt/format.h>

#include <filesystem>
#include <regex>

#include "base/jsonenc.h"
#include "base/text.h"
#include "tools/apptools/apptools.h"
#include "tools/apptools/internal.h"

namespace kuv::tools::apptools {

// Checks the whole text against the pattern first, then the part before any "?" element by
// element, and last the reserved prefix. By these steps /api/clients/12?q=ana passes, while /api/,
// /api//clients, /api/../x and /api/kuv/x are refused.
bool OwnRoute(std::string_view path) {
  // Compiled once, on the first call. regex_match needs the whole path to fit, so a scheme, a
  // host, a space, a "#" or a second "?" fails here. The dot is let through, which is why the
  // elements are looked at again below.
  static const std::regex kRoute(R"re(^/api/[A-Za-z0-9/_\-.~%]*(\?[A-Za-z0-9=&_\-.~%+]*)?$)re");
  if (!std::regex_match(path.begin(), path.end(), kRoute)) return false;
  // With no "?" find gives npos and substr then keeps the whole path. The query is left out of the
  // checks that follow, so dots in it are harmless to the result: /api/clients?q=.. passes.
  const std::string_view route = path.substr(0, path.find('?'));
  // Only a path already in clean form: no empty, "." or ".." element and no
  // final "/", so the app sees the route that was checked.
  if (route.ends_with('/')) return false;
  // The leading "/" is dropped before the split, since it would otherwise give an empty first
  // element and refuse every path.
  for (const auto& part : base::Split(route.substr(1), "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  // The final "/" in the prefix limits the refusal to what lies below that element: /api/kuvert/1
  // is still the app's own route.
  return !route.starts_with("/api/kuv/");
}

namespace internal {

// The handler keeps its own share of the workshop, so the workshop lives at least as long as the
// tool. Each check in the handler returns before ws->Call, so a refused call sends nothing to the
// app.
tool::Tool CallTool(std::shared_ptr<Workshop> ws) {
  tool::Tool t;
  // body has no "type" here, so an object, a list or a plain value all fit. The enum and the
  // required list tell the caller what to give; the handler tests method and path again itself,
  // because Decode accepts a call without them.
  const Json input = {
      {"type", "object"},
      {"properties",
       {{"method", {{"type", "string"}, {"enum", {"GET", "POST", "PUT", "PATCH", "DELETE"}}}},
        {"path",
         {{"type", "string"},
          {"description",
           "One of the app's own paths, under /api: /api/clients, /api/clients/12, /api/clients?q=ana."}}},
        {"body", {{"description", "What to send, as JSON, for POST, PUT and PATCH."}}}}},
      {"required", {"method", "path"}}};
  // One risk is declared for the whole tool, so a GET carries the write risk too: the declaration
  // is made before the method of a call is known.
  t.Schema = Declare(
      {.Name = "app_call",
       .FriendlyName = "Use the app's server",
       .Narration = "Trying the app",
       .Risk = tool::kInternalWrite,
       .Description = "Sends one request to one of the own routes of the app this conversation builds, as the person "
                      "building it, and answers the status and the body. Use it to try a route before its screen "
                      "exists; to see a screen, use app_look.",
       .Input = input.dump(),
       .Shown = {.Where = {"method", "path"}, .Sent = {{"body"}}, .Answered = {{"status"}, {"body"}}},
       .Topics = {{"app_call/overview",
                   "Trying the app's server",
                   "Takes method (GET, POST, PUT, PATCH, DELETE), path, one of the app's own under /api "
                   "(/api/clients, /api/clients/12?q=ana; never /api/kuv/), and body as JSON. Sends it as the person "
                   "building the app, the way its screens do, and answers the status and the body. Use it to try a "
                   "route before its screen exists: adding a record, a refusal on a field, a report. What it adds or "
                   "changes stays in the app's records.",
                   {{"app_look/overview", "alternative", "you want to see a screen rather than a route"}}}}});
  t.Handle = [ws](const base::Context& ctx, const tool::Call& call) -> Answered {
    constexpr std::string_view kTopic = "app_call/overview";
    Args args;
    // Decode fails on malformed JSON or a member of the wrong type, not on a missing one. A
    // missing method or path stays empty and is refused by the tests below.
    if (!Decode(args, call)) return Refused(kTopic, "give method, path and, to send something, body");
    // Trimmed and upper-cased before the comparison, so " get " is taken as GET, and it is this
    // normalised form that is sent.
    const std::string method = base::AsciiUpper(base::TrimSpace(args.Method));
    if (method != "GET" && method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE") {
      return Refused(kTopic, "method is GET, POST, PUT, PATCH or DELETE");
    }
    // The trimmed copy is both what OwnRoute checks and what ws->Call receives. Sending args.Path
    // instead would send text that had not been checked.
    const std::string path(base::TrimSpace(args.Path));
    if (!OwnRoute(path))
      return Refused(kTopic, "path is one of the app's own, under /api: /api/clients, /api/clients/12?q=x");
    std::string body;
    // Decode keeps an explicit null as a value, so both tests are needed for "body": null to mean
    // no body. Anything else is sent as JSON text: the string hello goes out with its quotes.
    if (args.Body && !args.Body->is_null()) body = args.Body->dump();
    auto answered = ws->Call(ctx, method, path, body);
    // An error of the call itself goes to AnswerAt, which tells a refusal from other errors. A
    // response from the app is not an error here whatever its status, so a 404 or a 422 reaches
    // the agent as an ordinary answer.
    if (!answered) return AnswerAt(base::Fail(answered.error()), At(std::string(kTopic)));
    Json answer = {{"status", answered->Status}};
    if (!answered->Body.empty()) {
      // A JSON body is nested as a value, so {"id":12} comes back as an object and not as an
      // escaped string. Text that does not parse, such as an HTML page, is kept as a string. An
      // empty body leaves the member out.
      Json parsed = base::ParseJsonValue(answered->Body);
      answer["body"] = parsed.is_discarded() ? Json(answered->Body) : std::move(parsed);
    }
    return Answer(answer);
  };
  return t;
}

// Shares the workshop with its handler as CallTool does. The handler settles the address first,
// then has ws->Look open it, and passes on the content that gives.
tool::Tool LookTool(std::shared_ptr<Workshop> ws) {
  tool::Tool t;
  t.Schema = Declare(
      {.Name = "app_look",
       .FriendlyName = "Look at the app",
       .Narration = "Looking at the app",
       .Risk = tool::kReadOnly,
       .Description = "Opens a screen of the app this conversation builds by its address, in the browser, the way the "
                      "person sees it, and answers what is on it and what failed. Use it after a build, before saying "
                      "a screen works; then the browser tool presses and fills on that screen.",
       .Input =
           tool::ObjectSchema({{"screen", "string",
                                "The screen's address in the app, as its page says: /clients, /clients/12. Leave it "
                                "out for the first."}},
                              std::nullopt),
       .Shown = {.Sent = {{"screen"}}, .Answered = {{"errors"}, {"failed"}}},
       .Topics = {
           {"app_look/overview",
            "Looking at a screen",
            "Takes screen, its address in the app as its page says (/sell, /clients/12); left out, the first "
            "screen. Opens it in the browser the way the person sees it, and answers what is on it (every "
            "control with a ref), what the page reported as an error, and every request to the server that "
            "failed. The person's preview moves to it. Look after a run before saying a screen works: a run can "
            "pass and a screen still show nothing.",
            {{"app_look/then-the-browser", "consumer",
              "you will press, fill or check something on the screen it opened"}}},
           {"app_look/then-the-browser",
            "Pressing and filling on the screen app_look opened",
            "The browser stays on the screen app_look opened, and the browser tool acts on it: snapshot for its "
            "refs, click and type on them, wait_for words to appear, and take_screenshot to see how it looks "
            "rather than what is on it (a label, a layout, a colour), read with read_image. To go to another "
            "screen, press its link, or call app_look with its address. The app has no address to open: it is "
            "reached only through KUV, so the browser's navigate never opens it.",
            {{"app_look/overview", "producer", "to open another screen"},
             {"browser/snapshot", "companion", "you need the refs of what is on the screen"},
             {"browser/click", "companion", "you will press something"},
             {"browser/screenshot", "companion", "you want to see how the screen looks, not only what is on it"}}}}});
  t.Handle = [ws](const base::Context& ctx, const tool::Call& call) -> Answered {
    constexpr std::string_view kTopic = "app_look/overview";
    Args args;
    if (!Decode(args, call)) return Refused(kTopic, "screen is a screen's address in the app, such as /clients");
    std::string screen(base::TrimSpace(args.Screen));
    // A call without a screen, or with a blank one, opens the app's root, as the schema promises
    // for the first screen.
    if (screen.empty()) screen = "/";
    // The address has to begin with "/", so a full URL is refused, and so is one with a query or a
    // fragment: "?" and "#" are not in the set. The "-" stands last in the set to be taken
    // literally.
    static const std::regex kScreen(R"re(^/[A-Za-z0-9/_:.-]*$)re");
    if (!std::regex_match(screen, kScreen)) {
      return Refused(kTopic, "screen is a screen's address in the app, such as /clients or /clients/12");
    }
    // The call itself is passed along with the address, unlike in app_call, where the decoded
    // parts are enough.
    auto looked = ws->Look(ctx, screen, call);
    if (!looked) return AnswerAt(base::Fail(looked.error()), At(std::string(kTopic)));
    tool::Result r;
    // What Look gives is already result content, so it is moved in as it is; Answer takes a JSON
    // value and does not fit here.
    r.Content = std::move(*looked);
    return r;
  };
  return t;
}

}  // namespace internal
}  // namespace kuv::tools::apptools
