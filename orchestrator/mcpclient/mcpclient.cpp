/*
 * Speaks JSON-RPC over HTTP in two layers: Call numbers a message and picks its answer out of the
 * response, and Exchange adds the session's headers and follows redirects. Dial must come first,
 * since its handshake fills session_id_ and protocol_version_, which Exchange then sends with
 * later requests. ListTools and CallTool build their parameters, go through Call and reshape the
 * JSON into RemoteTool and Answer. End runs at most one DELETE, whether Close or the destructor
 * gets there first.
 */
#include "mcpclient/mcpclient.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/excerpt.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "crypto/digest.h"
#include "provider/sse/sse.h"

namespace kuv::mcpclient {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;
using nlohmann::json;

namespace {

// The initialize request and the notification after it share this limit, which is set around both
// in Dial.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
constexpr auto kRequestLimit = std::chrono::seconds(300);
constexpr auto kCloseLimit = std::chrono::seconds(10);
constexpr int kMaxRedirects = 5;
// What one server may send. An answer (a JSON body or the whole event
// stream) and a tool's answer as text are held in memory and the text goes
// on to a chat; a tool list is read page by page into the database. A
// server that sends more is broken or hostile, and each limit says so.
constexpr size_t kMaxAnswer = 8 << 20;
constexpr size_t kMaxText = 1 << 20;
constexpr int kMaxPages = 100;
constexpr size_t kMaxTools = 1000;
constexpr auto kListLimit = std::chrono::seconds(120);
constexpr std::string_view kProtocolVersion = "2025-06-18";

// The sentence serves as both message and payload, so a caller can tell a limit from other
// failures by the payload even after the message has been wrapped.
base::Error Limited(std::string sentence) {
  std::string message = sentence;
  return base::Error::WithPayload(std::move(message), Limit{std::move(sentence)});
}

// The body as it is, failing once more than kMaxAnswer bytes have come.
class Capped : public provider::outbound::Reader {
 public:
  explicit Capped(provider::outbound::Reader& body) : body_(body) {}
  Result<size_t> Read(const Context& ctx, char* buf, size_t n) override {
    // Asks for at most one byte beyond the limit. With exactly 8388608 bytes read, the next call
    // requests a single byte: if one arrives the answer is too large, and if the body ends there
    // it is accepted.
    auto got = body_.Read(ctx, buf, std::min(n, kMaxAnswer + 1 - read_));
    if (!got) return got;
    read_ += *got;
    if (read_ > kMaxAnswer) {
      return Fail(Limited(fmt::format("the mcp server's answer is larger than {} MiB", kMaxAnswer >> 20)));
    }
    return got;
  }

 private:
  // Held by reference, so the response body must outlive this reader.
  provider::outbound::Reader& body_;
  size_t read_ = 0;
};

struct Origin {
  std::string Scheme, Host, Port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(const boost::urls::url_view& u) {
  if (!u.has_authority()) return std::nullopt;
  std::string scheme = base::AsciiLower(u.scheme());
  std::string port(u.port());
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return Origin{scheme, base::AsciiLower(u.host_address()), port};
}

// Where a redirect leads, when it keeps the origin of `from`.
Result<std::string> Redirected(const std::string& from, const std::string& location) {
  auto base_url = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base_url || !ref)
    return Fail(Errorf("the mcp server redirected to an unreadable address {}", base::Quote(location)));
  boost::urls::url target(*base_url);
  if (auto r = target.resolve(*ref); !r) {
    return Fail(Errorf("the mcp server redirected to an unreadable address {}", base::Quote(location)));
  }
  auto was = OriginOf(*base_url);
  auto now = OriginOf(target);
  // An address without an authority has no origin and is refused like a foreign one. Going from
  // https to http on the same host is refused too, as scheme and port both differ.
  if (!was || !now || !(*was == *now)) {
    return Fail(Errorf("the mcp server redirected to {}, which is another origin; the request was not sent there",
                       base::Quote(std::string(target.buffer()))));
  }
  return std::string(target.buffer());
}

std::string Excerpt(std::string_view body) { return base::Excerpt(body, 200); }

// ": " and the start of a refusal's body, when it says anything.
std::string RefusalWords(const Result<std::string>& body) {
  // A body that could not be read adds nothing, so the caller still reports the status.
  return body && !base::TrimSpace(*body).empty() ? ": " + Excerpt(*body) : "";
}

// The result of the answer with this id, or its error.
std::optional<Result<json>> Settles(const json& message, int64_t id) {
  if (message.is_array()) {
    // A batch is searched element by element, and the first match wins.
    for (const auto& m : message) {
      if (auto r = Settles(m, id)) return r;
    }
    return std::nullopt;
  }
  if (!message.is_object()) return std::nullopt;
  auto mid = message.find("id");
  // The id must be an integer equal to ours; the string "7" does not answer request 7.
  if (mid == message.end() || !mid->is_number_integer() || mid->get<int64_t>() != id) return std::nullopt;
  if (message.contains("method")) return std::nullopt;  // a request of the server's own
  if (auto err = message.find("error"); err != message.end() && !err->is_null()) {
    // An error without a readable message is quoted as its whole JSON, so its details are not
    // lost.
    std::string text = err->is_object() && err->contains("message") && (*err)["message"].is_string()
                           ? (*err)["message"].get<std::string>()
                           : err->dump();
    int64_t code = err->is_object() && (*err)["code"].is_number_integer() ? (*err)["code"].get<int64_t>() : 0;
    return Result<json>(Fail(Errorf("the mcp server answered error {}: {}", code, text)));
  }
  auto result = message.find("result");
  // An answer with neither error nor result counts as success with an empty object, on which
  // callers can look up keys as usual.
  return Result<json>(result == message.end() ? json::object() : *result);
}

// The JSON type keeps object keys in order, so equal values give equal text. Strict mode throws on
// invalid UTF-8, and both callers catch that.
std::string SortedCompact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::strict); }

}  // namespace

// The zero bytes keep the fields apart: without them, name "ab" with no description would hash
// like name "a" with description "b". Changing the layout changes every hash, including those kept
// from earlier listings.
std::string DefinitionHash(std::string_view name, std::string_view description, std::string_view input_schema) {
  std::string bytes;
  bytes.reserve(name.size() + description.size() + input_schema.size() + 2);
  bytes.append(name);
  bytes.push_back('\0');
  bytes.append(description);
  bytes.push_back('\0');
  bytes.append(input_schema);
  return crypto::Sha256Hex(bytes);
}

std::string Flatten(const json& result) {
  // A null value counts as absent and falls through to the content parts, as does structured
  // content that cannot be written as UTF-8.
  if (auto s = result.find("structuredContent"); s != result.end() && !s->is_null()) {
    try {
      return SortedCompact(*s);
    } catch (const json::exception&) {
      // content parts below
    }
  }
  std::string out;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return out;
  bool first = true;
  for (const auto& part : *content) {
    // A part that is no object or has no string type gets an empty type, which ends in the last
    // branch below.
    std::string type =
        part.is_object() && part.contains("type") && part["type"].is_string() ? part["type"].get<std::string>() : "";
    std::string piece;
    if (type == "text" && part.contains("text") && part["text"].is_string()) {
      piece = part["text"].get<std::string>();
    } else if (type == "image") {
      piece = "[the service answered with an image]";
    } else if (type == "audio") {
      piece = "[the service answered with audio]";
    } else {
      piece = "[the service answered with content this channel cannot carry]";
    }
    // A flag is used instead of testing whether the output is empty, because an empty first part
    // still takes up a line: "" and "x" give a newline and then "x".
    if (!first) out += '\n';
    first = false;
    out += piece;
  }
  return out;
}

Session::Session(std::string url, std::string bearer) : url_(std::move(url)), bearer_(std::move(bearer)) {
  provider::outbound::Options opts;
  // The idle timeout equals the request limit, so the client does not drop a slow tool call before
  // Call's own deadline does.
  opts.IdleTimeout = kRequestLimit;
  http_ = provider::outbound::NewClient(opts);
}

Session::~Session() { End(); }

Result<std::unique_ptr<Session>> Session::Dial(const Context& ctx, const std::string& url, const std::string& bearer) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Session> s(new Session(url, bearer));
  auto [hctx, cancel] = base::WithTimeout(ctx, kHandshakeLimit);
  json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", "kuv"}, {"title", "KUV"}, {"version", "1.0"}}}};
  auto init = s->Call(hctx, "initialize", params);
  if (init) {
    // Stored before the notification goes out, so that request already carries the version the
    // server chose. If the server names none, the header is left off.
    if (auto v = init->find("protocolVersion"); v != init->end() && v->is_string()) s->protocol_version_ = *v;
    // A failed notification is moved into init, so both steps of the handshake fail through the
    // one path below.
    if (auto sent = s->Notify(hctx, "notifications/initialized"); !sent) init = Fail(sent.error());
  }
  cancel();
  if (!init) {
    // The server may have given a session id before the handshake failed. In that case the session
    // stays open here and the destructor ends it on the server; without an id there is nothing to
    // end.
    s->closed_ = s->session_id_.empty();
    return Fail(Errorf("connect to mcp server: {}", init.error()));
  }
  return s;
}

// Returns the response whatever its status, leaving callers to judge it and to read the body. The
// walk starts from url_ on each call, so a redirect is not remembered for the next request.
Result<provider::outbound::Response> Session::Exchange(const Context& ctx, const std::string& method,
                                                       const std::string& body) {
  std::string url = url_;
  for (int hop = 0;; ++hop) {
    provider::outbound::Request req;
    req.Method = method;
    req.URL = url;
    req.Body = body;
    if (method == "POST") {
      req.Header.emplace_back("Content-Type", "application/json");
      req.Header.emplace_back("Accept", "application/json, text/event-stream");
    }
    if (!session_id_.empty()) req.Header.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) req.Header.emplace_back("MCP-Protocol-Version", protocol_version_);
    if (!bearer_.empty()) req.Header.emplace_back("Authorization", "Bearer " + bearer_);
    auto res = http_->Do(ctx, req);
    if (!res) return Fail(res.error());
    bool redirect =
        res->Status == 301 || res->Status == 302 || res->Status == 303 || res->Status == 307 || res->Status == 308;
    std::string location = res->HeaderValue("Location");
    // A redirect status without a Location cannot be followed and is handed back like any other
    // response.
    if (!redirect || location.empty()) return res;
    if (hop + 1 >= kMaxRedirects) return Fail(Errorf("the mcp server redirected more than {} times", kMaxRedirects));
    // Each hop is checked against the one before it, so the whole chain stays on the origin of
    // url_ and the bearer token can go along.
    auto next = Redirected(url, location);
    if (!next) return Fail(next.error());
    url = std::move(*next);
  }
}

Result<json> Session::Call(const Context& parent, const std::string& method, json params) {
  auto [ctx, cancel] = base::WithTimeout(parent, kRequestLimit);
  // The number is used up even when the request fails, so no two requests of a session share an
  // id.
  const int64_t id = next_id_++;
  json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  auto res = Exchange(ctx, "POST", message.dump());
  if (!res) {
    cancel();
    return Fail(res.error());
  }
  // Ends the timeout on each way out from here on. It must not run earlier, because the body is
  // still read under ctx.
  auto finish = [&](Result<json> r) {
    cancel();
    return r;
  };
  // Taken before the status is checked, so a session opened by a refused request is known too.
  // Once set, the id is not replaced by later answers.
  if (session_id_.empty()) session_id_ = res->HeaderValue("Mcp-Session-Id");
  if (res->Status < 200 || res->Status > 299) {
    auto body = provider::outbound::ReadAll(ctx, *res->Body, 64 << 10);
    return finish(Fail(Errorf("the mcp server answered {}{}", res->Status, RefusalWords(body))));
  }
  // The cap counts the bytes of the whole stream, not those of a single event, so many small
  // events can reach it too.
  Capped body_read(*res->Body);
  if (provider::sse::IsEventStream(*res)) {
    provider::sse::Decoder events(body_read);
    for (;;) {
      auto ev = events.Next(ctx);
      if (!ev) return finish(Fail(ev.error()));
      // A null event marks the end of the stream; reaching it before the answer is a failure.
      if (*ev == nullptr) return finish(Fail(base::Error("the mcp server's event stream ended without an answer")));
      auto m = base::ParseSortedJsonValue((*ev)->Data);
      // Events that are not JSON are passed over, as are the server's notices and requests, which
      // Settles does not match.
      if (m.is_discarded()) continue;
      if (auto settled = Settles(m, id)) return finish(std::move(*settled));
    }
  }
  // The bound here is one byte above the cap, so that it does not cut in before Capped can report
  // its Limit.
  auto body = provider::outbound::ReadAll(ctx, body_read, kMaxAnswer + 1);
  if (!body) return finish(Fail(body.error()));
  auto m = base::ParseSortedJsonValue(*body);
  if (m.is_discarded()) {
    return finish(Fail(base::Error(
        fmt::format("the mcp server's answer is not JSON, or it nests deeper than {} levels", base::kMaxJsonDepth))));
  }
  if (auto settled = Settles(m, id)) return finish(std::move(*settled));
  return finish(Fail(base::Error("the mcp server's answer holds no answer to the request")));
}

// Only the status decides success, as a notification has no JSON-RPC answer. It sets no timeout of
// its own and relies on the caller's.
Result<> Session::Notify(const Context& ctx, const std::string& method) {
  json message = {{"jsonrpc", "2.0"}, {"method", method}};
  auto res = Exchange(ctx, "POST", message.dump());
  if (!res) return Fail(res.error());
  // Read whole so the connection can carry the next request; a refusal's
  // own words go into its error.
  auto body = provider::outbound::ReadAll(ctx, *res->Body, 64 << 10);
  if (res->Status < 200 || res->Status > 299) {
    return Fail(Errorf("the mcp server answered {}{}", res->Status, RefusalWords(body)));
  }
  return {};
}

Result<> Session::Close() {
  if (auto refused = End()) return Fail(*refused);
  return {};
}

std::optional<base::Error> Session::End() {
  if (closed_) return std::nullopt;
  // Set before the request, so a DELETE that fails is not tried again by the destructor after
  // Close.
  closed_ = true;
  if (session_id_.empty()) return std::nullopt;
  // Built on the background context because the destructor has no caller's context, and the
  // session should still be ended when the caller's work was cancelled.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kCloseLimit);
  auto res = Exchange(ctx, "DELETE", "");
  if (!res) {
    cancel();
    return res.error();
  }
  // Read whole so the connection can carry the next request; a refusal's
  // own words go into its error.
  auto body = provider::outbound::ReadAll(ctx, *res->Body, 64 << 10);
  cancel();
  // 405: the server keeps no sessions it lets clients end.
  if (res->Status >= 400 && res->Status != 405 && res->Status != 404) {
    // A 404 is no refusal either, since a session the server does not know is already over.
    return Errorf("the mcp server answered {} to the end of the session{}", res->Status, RefusalWords(body));
  }
  return std::nullopt;
}

Result<std::vector<RemoteTool>> Session::ListTools(const Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, kListLimit);
  auto listed = List(ctx);
  // Only when this function's own deadline has passed, and the caller's context is still good, is
  // the failure put down to the server's slowness. A caller who cancelled gets the original error.
  if (!listed && ctx.Err() && !parent.Err()) {
    listed = Fail(
        Limited(fmt::format("the mcp server did not list its tools within {}",
                            base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(kListLimit)))));
  }
  cancel();
  return listed;
}

Result<std::vector<RemoteTool>> Session::List(const Context& ctx) {
  std::vector<RemoteTool> tools;
  std::string cursor;
  for (int pages = 0;; ++pages) {
    // Tested before the request, so 100 pages are fetched and a 101st is not asked for. This also
    // stops a server whose cursor never runs out.
    if (pages == kMaxPages) {
      return Fail(Limited(fmt::format("the mcp server's tool list goes on for more than {} pages", kMaxPages)));
    }
    json params = json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto page = Call(ctx, "tools/list", std::move(params));
    if (!page) return Fail(Errorf("list remote tools: {}", page.error()));
    auto listed = page->find("tools");
    if (listed != page->end() && listed->is_array()) {
      // Counted before the page is added: with 990 tools held, a page of 10 fits and a page of 11
      // fails the listing.
      if (tools.size() + listed->size() > kMaxTools) {
        return Fail(Limited(fmt::format("the mcp server lists more than {} tools", kMaxTools)));
      }
      for (const auto& t : *listed) {
        RemoteTool r;
        // Missing or mistyped fields stay empty and do not fail the listing.
        if (t.contains("name") && t["name"].is_string()) r.Name = t["name"];
        if (t.contains("title") && t["title"].is_string()) r.Title = t["title"];
        if (t.contains("description") && t["description"].is_string()) r.Description = t["description"];
        try {
          // A tool without a schema gets the text "null", which then goes into its hash.
          r.InputSchema = SortedCompact(t.contains("inputSchema") ? t["inputSchema"] : json());
        } catch (const json::exception& e) {
          return Fail(Errorf("remote tool {}: unusable schema: {}", r.Name, base::Error(e.what())));
        }
        // Must follow the fields above, as it hashes their final values. The title is left out, so
        // a new title alone does not change the fingerprint.
        r.DefinitionHash = DefinitionHash(r.Name, r.Description, r.InputSchema);
        tools.push_back(std::move(r));
      }
    }
    auto next = page->find("nextCursor");
    // A missing, empty or non-string cursor ends the listing.
    cursor = next != page->end() && next->is_string() ? next->get<std::string>() : "";
    if (cursor.empty()) return tools;
  }
}

Result<Answer> Session::CallTool(const Context& ctx, const std::string& name, std::string_view arguments) {
  json params = {{"name", name}};
  if (!arguments.empty()) {
    // Parsed before anything is sent, so arguments that are not JSON fail here without a request.
    auto args = base::ParseSortedJsonValue(arguments);
    if (args.is_discarded()) {
      return Fail(Errorf("call remote tool {}: {}", name, base::Error("the arguments are not JSON")));
    }
    params["arguments"] = std::move(args);
  }
  auto result = Call(ctx, "tools/call", std::move(params));
  if (!result) return Fail(Errorf("call remote tool {}: {}", name, result.error()));
  auto flag = result->find("isError");
  // A tool's own failure is still a successful call: its text comes back with IsError set. Only a
  // real boolean true sets the flag.
  Answer answer{Flatten(*result), flag != result->end() && flag->is_boolean() && flag->get<bool>()};
  // The 1 MiB limit is measured on the flattened text, so a large image passes as long as the
  // whole answer stays within 8 MiB.
  if (answer.Text.size() > kMaxText) {
    return Fail(Limited(fmt::format("the answer of {} is larger than {} MiB", name, kMaxText >> 20)));
  }
  return answer;
}

}  // namespace kuv::mcpclient
