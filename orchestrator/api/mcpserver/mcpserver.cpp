/*
 * Serves a workspace's tools to MCP clients as JSON-RPC over one HTTP endpoint. Each call passes
 * an origin check and a bearer token check before its method is looked at. An initialize request
 * opens a session holding a snapshot of the caller's tool list; later messages must carry the
 * session id in a header and come from the same caller. Sessions live in memory under one mutex
 * and end by DELETE, by idling too long, or when their owner opens too many. Failures before a
 * session is accepted are HTTP errors; after that they travel inside a 200 answer.
 */
#include "api/mcpserver/mcpserver.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "api/conventions.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "crypto/random.h"

namespace kuv::api::mcpserver {
namespace {

using base::Json;

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
// The protocol revisions this endpoint speaks, newest first; a client
// asking for another is answered with the newest.
constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
// Serves for a missing session header, but also for a refused HTTP method and for a session that
// could not be opened.
constexpr int kBadSession = -32000;
constexpr int kNoSession = -32001;

// The issuer's form of an address: no "/" at its end.
std::string WithoutTrailingSlash(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// "scheme://host[:port]" of an address, lower case; empty when it has no host.
std::string OriginOf(std::string_view address) {
  // An address that does not parse gives an empty string. A path or query is dropped, since a
  // browser's Origin header carries neither.
  auto url = boost::urls::parse_uri(address);
  if (!url || url->encoded_host().empty()) return {};
  return base::AsciiLower(fmt::format("{}://{}", url->scheme(), std::string_view(url->encoded_host_and_port())));
}

// A failed tool call is still a JSON-RPC result, with isError set, so the model on the client's
// side can read the text and react.
Json ToolResult(std::string text, bool failed) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", failed}};
}

void WriteRPC(Response& res, http::status status, const Json& id, Json result) {
  WriteJSON(res, status, Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// id is null when the message could not be read or was turned down before its id was taken up.
void WriteRPCError(Response& res, http::status status, const Json& id, int code, std::string_view message) {
  WriteJSON(res, status, Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}});
}

// The tool list of a caller's session: every offered schema of the loadout.
Json ToolList(const tool::Loadout& loadout) {
  Json tools = Json::array();
  for (const auto& s : loadout.Schemas) {
    Json schema = base::ParseJson(s.InputSchema).value_or(Json());
    // A schema that does not parse, or is not an object, is replaced by one that accepts any
    // object, so one bad schema does not spoil the list.
    if (!schema.is_object()) schema = Json{{"type", "object"}};
    tools.push_back(
        Json{{"name", s.Name}, {"title", s.FriendlyName}, {"description", s.Description}, {"inputSchema", schema}});
  }
  return tools;
}

// The open sessions of the endpoint.
class Sessions {
 public:
  // The clock is kept by reference and must outlive the sessions.
  Sessions(SessionLimits limits, const base::Clock& clock) : limits_(limits), clock_(clock) {}

  // Opens a session for the caller, closing the caller's oldest when they
  // hold the most they may.
  base::Result<std::string> Open(const app::MCPCaller& caller, Json tools) {
    // 24 random bytes become an id of 48 hex characters. They are drawn before the lock is taken,
    // so a failure here leaves the open sessions untouched.
    auto bytes = crypto::RandomBytes(24);
    if (!bytes) return base::Fail(bytes.error());
    std::string id = base::HexEncode(*bytes);
    std::lock_guard lock(mu_);
    const base::Time now = clock_.Now();
    // Idle sessions go first, so they do not count against the caller's limit.
    Sweep(now);
    // Each round counts the caller's sessions and finds their oldest. With a limit of 3 and 3
    // held, the first round closes the oldest, the second counts 2 and stops, and the new one
    // makes 3 again.
    for (;;) {
      auto oldest = open_.end();
      size_t held = 0;
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->second.Caller != caller) continue;
        ++held;
        if (oldest == open_.end() || it->second.Order < oldest->second.Order) oldest = it;
      }
      // A limit of 0 is treated as 1. Otherwise a caller with no session would never pass this
      // test, and erase would be given the end iterator.
      if (held < std::max<size_t>(limits_.PerCaller, 1)) break;
      open_.erase(oldest);
    }
    open_[id] = Session{caller, std::move(tools), now, ++order_};
    return id;
  }

  // The session's tool list when it is open and the caller's; the request
  // keeps it alive.
  std::optional<Json> Use(std::string_view id, const app::MCPCaller& caller) {
    std::lock_guard lock(mu_);
    const base::Time now = clock_.Now();
    Sweep(now);
    auto it = open_.find(id);
    // Not found and not yours give the same empty answer, so the caller cannot tell the two apart.
    if (it == open_.end() || it->second.Caller != caller) return std::nullopt;
    it->second.LastUsed = now;
    // Returns a copy made under the lock, because another request may close the session as soon as
    // the lock is released.
    return it->second.Tools;
  }

  // Whether the caller had that session open.
  bool Close(std::string_view id, const app::MCPCaller& caller) {
    std::lock_guard lock(mu_);
    // Sweeping first means a session that has idled out counts as not open, even if nothing had
    // removed it yet.
    Sweep(clock_.Now());
    auto it = open_.find(id);
    if (it == open_.end() || it->second.Caller != caller) return false;
    open_.erase(it);
    return true;
  }

 private:
  struct Session {
    app::MCPCaller Caller;
    Json Tools;
    base::Time LastUsed;
    // Position in the order of opening. The limit closes the session opened first, even if it was
    // used more recently than the others.
    uint64_t Order = 0;
  };

  // Call with mu_ held. A session is dropped as soon as its idle time reaches the limit, not only
  // once it is past it.
  void Sweep(base::Time now) {
    std::erase_if(open_, [&](const auto& entry) { return now - entry.second.LastUsed >= limits_.Idle; });
  }

  SessionLimits limits_;
  const base::Clock& clock_;
  std::mutex mu_;
  // std::less<> lets find take the string_view from a header without building a string.
  std::map<std::string, Session, std::less<>> open_;
  uint64_t order_ = 0;
};

// Joins the HTTP endpoint to the tools behind it. After construction only sessions_ changes, and
// it has its own lock; the base address and the origins are read without one.
class Surface {
 public:
  Surface(app::MCPSurface& surface, SurfaceOptions options)
      : surface_(surface), base_(WithoutTrailingSlash(options.BaseURL)), sessions_(options.Limits, surface.Clock()) {
    // The server's own origin is allowed from the start. If the base address has no host this
    // entry is empty, which OriginAllowed cannot match because it refuses an empty origin.
    origins_.push_back(OriginOf(base_));
    // Configured origins are not parsed, only lower-cased and stripped of slashes at the end, so
    // an entry with a path matches nothing.
    for (const auto& o : options.AllowedOrigins) origins_.push_back(base::AsciiLower(WithoutTrailingSlash(o)));
  }

  // The public description: the same for every request.
  Json Description() const {
    Json auth{{"scheme", "bearer"},
              {"header", "Authorization"},
              {"format", "Bearer <oauth-access-token>"},
              {"flow", "oauth2"},
              {"authorization_servers", Json::array({base_})},
              {"resource_metadata", ResourceMetadata()},
              {"required_scope", app::kMCPScope}};
    return Json{{"name", "kuv"},
                {"version", "1.0"},
                {"transport", "streamable-http"},
                {"endpoint", "/mcp"},
                {"authentication", std::move(auth)},
                {"capabilities", Json::array({"tools"})}};
  }

  // The order matters: a page from a foreign origin is turned away before its token is looked at,
  // and an unsupported method is answered only to a known caller.
  void Endpoint(Request& req, Response& res) {
    if (!OriginAllowed(req)) {
      WriteError(res, http::status::forbidden, "forbidden", "this origin may not use this endpoint");
      return;
    }
    auto caller = Bearer(req);
    if (!caller) {
      // Points the client to the metadata that names the authorization server, so it can find out
      // where to get a token.
      res.Header.set(http::field::www_authenticate, fmt::format("Bearer resource_metadata=\"{}\"", ResourceMetadata()));
      WriteError(res, http::status::unauthorized, "invalid_token", app::kMCPTokenRefused);
      return;
    }
    switch (req.Raw.method()) {
      case http::verb::post: Post(req, res, *caller); return;
      case http::verb::delete_: End(req, res, *caller); return;
      default:
        // No stream is kept open toward the client.
        res.Header.set(http::field::allow, "POST, DELETE");
        WriteRPCError(res, http::status::method_not_allowed, nullptr, kBadSession, "Method not allowed.");
    }
  }

 private:
  std::string ResourceMetadata() const { return base_ + "/.well-known/oauth-protected-resource"; }

  // Requests without Origin come from programs, not pages, and pass.
  bool OriginAllowed(const Request& req) const {
    if (!req.Has("Origin")) return true;
    const std::string origin = base::AsciiLower(req.Header("Origin"));
    // Compared as a whole string, so scheme, host and port must all agree; a port on one side only
    // is a mismatch.
    return !origin.empty() && std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
  }

  std::optional<app::MCPCaller> Bearer(const Request& req) {
    std::string_view header = req.Header("Authorization");
    std::string_view token;
    // The prefix is 7 characters long and matched without regard to case. A missing header or
    // another scheme leaves the token empty, and Identity still has the decision.
    if (header.size() > 7 && base::EqualFoldAscii(header.substr(0, 7), "Bearer ")) {
      token = base::TrimSpace(header.substr(7));
    }
    auto caller = surface_.Identity(req.Ctx, token);
    if (!caller) return std::nullopt;
    return *caller;
  }

  // Sorts one message: initialize needs no session, everything else does. Requests get a reply by
  // method; messages without an id are only acknowledged.
  void Post(Request& req, Response& res, const app::MCPCaller& caller) {
    auto parsed = base::ParseJson(req.Raw.body());
    if (!parsed) {
      WriteRPCError(res, http::status::bad_request, nullptr, kParseError, "Parse error");
      return;
    }
    const Json& msg = *parsed;
    // contains must come before the lookup, since reading an absent key of a const object is
    // undefined. An array of messages is not an object and is refused here as well.
    if (!msg.is_object() || !msg.contains("jsonrpc") || msg["jsonrpc"] != "2.0") {
      WriteRPCError(res, http::status::bad_request, nullptr, kInvalidRequest, "Invalid Request");
      return;
    }
    const bool has_method = msg.contains("method") && msg["method"].is_string();
    // A message with a method but no id, or a null one, is a notification. An initialize sent that
    // way opens nothing and goes on to the session check.
    const bool is_request = has_method && msg.contains("id") && !msg["id"].is_null();
    const Json id = msg.contains("id") ? msg["id"] : Json();
    const std::string method = has_method ? msg["method"].get<std::string>() : "";
    if (method == "initialize" && is_request) {
      Initialize(res, id, msg.value("params", Json::object()), caller);
      return;
    }

    const std::string session(req.Header(kSessionHeader));
    if (session.empty()) {
      WriteRPCError(res, http::status::bad_request, nullptr, kBadSession,
                    "Bad Request: Mcp-Session-Id header is required");
      return;
    }
    // Another person's session, or another workspace's, is as unknown as
    // one that never was.
    auto tools = sessions_.Use(session, caller);
    if (!tools) {
      WriteRPCError(res, http::status::not_found, nullptr, kNoSession, "Session not found");
      return;
    }
    if (!is_request) {
      // Notifications and the client's answers need no reply.
      res.Write(http::status::accepted, "");
      return;
    }
    if (method == "ping") {
      WriteRPC(res, http::status::ok, id, Json::object());
    } else if (method == "tools/list") {
      // The list is the one taken when the session opened; a tool added since shows up only in a
      // new session, in line with the listChanged false that Initialize announces.
      WriteRPC(res, http::status::ok, id, Json{{"tools", std::move(*tools)}});
    } else if (method == "tools/call") {
      Json params = msg.value("params", Json::object());
      // From here on errors go out with status 200 and the request's own id, as the HTTP exchange
      // itself succeeded.
      if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
        WriteRPCError(res, http::status::ok, id, kInvalidParams, "Invalid params");
        return;
      }
      WriteRPC(res, http::status::ok, id, Call(req, caller, params["name"].get<std::string>(), params));
    } else {
      WriteRPCError(res, http::status::ok, id, kMethodNotFound, "Method not found");
    }
  }

  // Settles the protocol version and opens the session. A client asking for "2025-03-26" gets it
  // back; one asking for an unlisted version, or for none, gets "2025-11-25".
  void Initialize(Response& res, const Json& id, const Json& params, const app::MCPCaller& caller) {
    std::string version(kProtocolVersions[0]);
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      const std::string asked = params["protocolVersion"].get<std::string>();
      if (std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), asked) != std::end(kProtocolVersions)) {
        version = asked;
      }
    }
    // The tool list is built before Open is entered, so this work is not done while the session
    // lock is held.
    auto session = sessions_.Open(caller, ToolsFor(caller));
    if (!session) {
      surface_.Log().Error().Err(session.error()).Msg("mcp session");
      WriteRPCError(res, http::status::internal_server_error, id, kBadSession, "the session could not be opened");
      return;
    }
    res.Header.set(kSessionHeader, *session);
    WriteRPC(res, http::status::ok, id,
             Json{{"protocolVersion", version},
                  {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
                  {"serverInfo", Json{{"name", "kuv"}, {"title", "KUV"}, {"version", "1.0"}}}});
  }

  // The caller's tools when the session opens; none when their loadout
  // cannot be built.
  Json ToolsFor(const app::MCPCaller& caller) {
    // Uses a background context, so the loadout is not bound to the request. A failure is logged
    // and gives an empty list; the session still opens.
    auto loadout = surface_.Loadout(base::Context::Background(), caller);
    if (!loadout) {
      surface_.Log().Error().Err(loadout.error()).Int("user_id", caller.UserID).Msg("mcp loadout");
      return Json::array();
    }
    return ToolList(*loadout);
  }

  // Runs one tool as the caller. The name is not compared with the session's list here; CallTool
  // gets it as sent.
  Json Call(const Request& req, const app::MCPCaller& caller, const std::string& name, const Json& params) {
    std::string args;
    // Absent or null arguments leave args as an empty string, not "{}".
    if (params.contains("arguments") && !params["arguments"].is_null()) {
      auto encoded = base::EncodeJson(params["arguments"]);
      if (!encoded) return ToolResult(app::MCPRefusal("the arguments could not be read"), true);
      args = std::move(*encoded);
    }
    auto answer = surface_.CallTool(req.Ctx, caller, name, args);
    // The call itself failed: its message is worded as a refusal for the model. An answer that
    // arrived carries its own error flag instead.
    if (!answer) return ToolResult(app::MCPRefusal(answer.error().Message()), true);
    return ToolResult(std::move(answer->Content), answer->IsError);
  }

  // Closes the session named in the header. One that is unknown, idled out or another caller's
  // gets the same 404 as in Post.
  void End(const Request& req, Response& res, const app::MCPCaller& caller) {
    const std::string session(req.Header(kSessionHeader));
    if (session.empty()) {
      WriteRPCError(res, http::status::bad_request, nullptr, kBadSession,
                    "Bad Request: Mcp-Session-Id header is required");
      return;
    }
    if (!sessions_.Close(session, caller)) {
      WriteRPCError(res, http::status::not_found, nullptr, kNoSession, "Session not found");
      return;
    }
    res.Write(http::status::ok, "");
  }

  app::MCPSurface& surface_;
  std::string base_;
  std::vector<std::string> origins_;
  Sessions sessions_;
};

}  // namespace

// The surface is passed by reference and must outlive the routes; the options are moved in and
// used up by the constructor.
void MountMCPSurface(Router& root, app::MCPSurface& surface, SurfaceOptions options) {
  auto s = std::make_shared<Surface>(surface, std::move(options));
  root.Hold(s);
  // Fixed bytes: answered on the I/O thread.
  root.GetInline("/mcp/.well-known/mcp",
                 [doc = s->Description()](Request&, Response& res) { WriteJSON(res, http::status::ok, doc); });
  // Takes all HTTP methods, so that Endpoint itself can answer the ones it does not support with a
  // 405 and an Allow header.
  root.Any("/mcp", BindTo(s, &Surface::Endpoint));
}

}  // namespace kuv::api::mcpserver
