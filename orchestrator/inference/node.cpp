/*
 * Turns typed calls into HTTP requests to one machine and turns the answers into records, JSON or
 * errors. `Node::New` has `ControlRoot` reduce the stored address to the prefix that request paths
 * are appended to. Operations build their path with `EscapePathElement` or `Query` and go through
 * `SendFor`, which lets `Send` do the exchange and then converts the JSON. Answers that stay JSON
 * and have an expected form pass through `Shaped` last. A status of 400 or more becomes an error
 * carrying a `NodeError`, which `RefusalOf` finds again; the other failures raised here are plain
 * text.
 */
#include "inference/node.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/jsonenc.h"
#include "base/text.h"
#include "useragent/useragent.h"

namespace kuv::inference {

using base::Errorf;
using base::Fail;
using base::Json;
using base::Result;

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kInfoTimeout = std::chrono::seconds(5);
constexpr milliseconds kCallTimeout = std::chrono::seconds(30);
// Used for both loading and unloading, whose single request may stay open this long.
constexpr milliseconds kLoadTimeout = std::chrono::minutes(30);
// 8 * 2^20 = 8388608 bytes. The limit covers refusal bodies too, because `Send` reads the body
// before it looks at the status.
constexpr size_t kAnswerLimit = size_t{8} << 20;

// Plain ASCII ranges keep the result independent of the locale, and bytes of 0x80 and above are
// never unreserved.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// `c` has to be unsigned: a negative char would index outside `kHex`. For '/' (0x2F) the high half
// gives '2' and the low half 'F', so "%2F" is appended.
void Percent(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// For query strings only. A space becomes '+', so a literal '+' has to become "%2B" to stay
// distinct; path elements use `EscapePathElement`, which writes a space as "%20".
std::string FormEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      Percent(out, c);
    }
  }
  return out;
}

// Pairs in the order of their keys, joined by "&", after "?".
std::string Query(const std::map<std::string, std::string>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // `out` is empty only before the first pair, so that pair gets the "?". An empty map gives an
    // empty string, with no stray "?".
    out += out.empty() ? "?" : "&";
    out += FormEscape(k) + "=" + FormEscape(v);
  }
  return out;
}

base::Error Refusal(int status, std::string_view body) {
  // A body that is not JSON becomes null here, fails the object test below and ends in the
  // fallback message. `j` is const, so a key must be known to exist before `[]` is used on it.
  const Json j = base::ParseJson(body).value_or(nullptr);
  NodeError e{.Status = status};
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const auto& err = j["error"];
    if (err.contains("message") && err["message"].is_string()) e.Message = err["message"].get<std::string>();
    if (err.contains("code") && err["code"].is_string()) e.Code = err["code"].get<std::string>();
  }
  // A code without a message is replaced as well: status 503 with {"error":{"code":"busy"}} ends
  // as "unexpected" and "the node refused with status 503".
  if (e.Message.empty()) {
    e.Code = "unexpected";
    e.Message = fmt::format("the node refused with status {}", status);
  }
  // Copied before `e` is moved away, since the message is needed both as the error's text and
  // inside the payload.
  std::string text = e.Message;
  return base::Error::WithPayload(std::move(text), std::move(e));
}

}  // namespace

// Empty for errors without such a payload, for example a failed connection, so callers test the
// result before using it.
std::optional<NodeError> RefusalOf(const base::Error& err) { return base::As<NodeError>(err); }

std::string EscapePathElement(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // '/', '?' and '#' are not in this set. A uid such as "a/b c" therefore becomes "a%2Fb%20c"
    // and stays one element instead of adding a segment or starting a query.
    if (Unreserved(c) || std::string_view("$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      Percent(out, c);
    }
  }
  return out;
}

Result<std::string> ControlRoot(std::string_view address) {
  std::string_view text = base::TrimSpace(address);
  // Done before the emptiness test, so that "/" counts as no address rather than as a malformed
  // one.
  if (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return Fail("inference: the node has no address configured");
  auto parsed = boost::urls::parse_uri(text);
  const auto refused = [&] { return Fail(Errorf("inference: {} is not a node address", base::Quote(address))); };
  if (!parsed || parsed->encoded_host().empty()) return refused();
  boost::urls::url url(*parsed);
  if (url.scheme_id() != boost::urls::scheme::https) return refused();
  // The scheme test above also accepts "HTTPS"; setting it again makes the root start with
  // lower-case "https".
  url.set_scheme("https");
  std::string path(url.encoded_path());
  if (path.ends_with('/')) path.pop_back();
  // Only one "/v1" is taken off, and only at the end: "/api/v1" leaves "/api", and "/v1/v1" leaves
  // "/v1".
  if (path.ends_with("/v1")) path.resize(path.size() - 3);
  url.set_encoded_path(path);
  // Request paths are appended to the end of the root, so a remaining query or fragment would
  // swallow them.
  url.remove_query();
  url.remove_fragment();
  std::string root(url.buffer());
  // Request paths begin with '/', so a root ending in one would give a double slash.
  if (root.ends_with('/')) root.pop_back();
  return root;
}

// The checks run in the order address, key, client, and the first that fails decides the message.
Result<Node> Node::New(std::string_view address, std::string key, std::shared_ptr<provider::outbound::Client> http) {
  auto root = ControlRoot(address);
  if (!root) return Fail(root.error());
  if (key.empty()) return Fail("inference: the node has no key configured");
  if (!http) return Fail("inference: there is nothing to authenticate the node with");
  return Node(std::move(*root), std::move(key), std::move(http));
}

Result<Json> Node::Send(const base::Context& ctx, std::string_view method, const std::string& path,
                        milliseconds timeout, const std::optional<Json>& body) const {
  // One deadline, derived from the caller's context, spans both the exchange and the reading of
  // the body. `Release` calls the cancel function on every way out, early returns included.
  auto [call, cancel] = base::WithTimeout(ctx, timeout);
  struct Release {
    base::CancelFunc fn;
    ~Release() { fn(); }
  } release{cancel};

  provider::outbound::Request req{.Method = std::string(method), .URL = control_ + path, .Header = {}, .Body = ""};
  if (body) {
    // `dump` throws on strings that are not valid UTF-8; here that becomes an ordinary failed
    // result.
    try {
      req.Body = body->dump();
    } catch (const std::exception& e) {
      return Fail(Errorf("inference: encoding the request: {}", e.what()));
    }
  }
  req.Header.emplace_back("Authorization", "Bearer " + key_);
  req.Header.emplace_back("Accept", "application/json");
  if (body) req.Header.emplace_back("Content-Type", "application/json");
  useragent::Set(req.Header);

  auto resp = http_->Do(call, req);
  if (!resp) return Fail(Errorf("inference: the node did not answer: {}", resp.error()));
  // Read before the status is examined, because a refusal's code and message are in the body.
  auto text = provider::outbound::ReadAll(call, *resp->Body, kAnswerLimit);
  if (!text) return Fail(Errorf("inference: reading the answer: {}", text.error()));
  if (resp->Status >= 400) return Fail(Refusal(resp->Status, *text));
  auto j = base::ParseJson(*text);
  if (!j) return Fail(base::Error("inference: the node answered something unexpected: not a JSON value"));
  return std::move(*j);
}

template <typename T>
Result<T> Node::SendFor(const base::Context& ctx, std::string_view method, const std::string& path,
                        milliseconds timeout, const std::optional<Json>& body) const {
  // `Send` errors are handed on unchanged, so a `NodeError` payload survives. The try block is for
  // the record readers, which throw on a value of the wrong type, such as text where a number
  // belongs.
  auto answer = Send(ctx, method, path, timeout, body);
  if (!answer) return Fail(answer.error());
  try {
    if constexpr (std::is_same_v<T, Json>) {
      return std::move(*answer);
    } else {
      return answer->template get<T>();
    }
  } catch (const std::exception& e) {
    return Fail(Errorf("inference: the node answered something unexpected: {}", e.what()));
  }
}

namespace {

// The records that stay JSON still have to be of the right shape.
Result<Json> Shaped(Result<Json> j, bool list) {
  // Asking `SendFor` for JSON accepts any valid value, so the outer form is checked here. An
  // earlier error passes through untouched.
  if (!j) return j;
  if (list ? !j->is_array() : !j->is_object()) {
    return Fail(Errorf("inference: the node answered something unexpected: {}", list ? "not a list" : "not an object"));
  }
  return j;
}

}  // namespace

Result<Json> Node::Info(const base::Context& ctx) const {
  return Shaped(SendFor<Json>(ctx, "GET", "/node", kInfoTimeout), false);
}

Result<std::vector<inference::Model>> Node::Models(const base::Context& ctx) const {
  return SendFor<std::vector<inference::Model>>(ctx, "GET", "/node/models", kCallTimeout);
}

Result<inference::Model> Node::Model(const base::Context& ctx, std::string_view uid) const {
  return SendFor<inference::Model>(ctx, "GET", "/node/models/" + EscapePathElement(uid), kCallTimeout);
}

Result<Json> Node::Form(const base::Context& ctx, std::string_view uid) const {
  return Shaped(SendFor<Json>(ctx, "GET", "/node/models/" + EscapePathElement(uid) + "/form", kCallTimeout), false);
}

Result<inference::Model> Node::SaveSettings(const base::Context& ctx, std::string_view uid,
                                            const std::map<std::string, std::string>& values) const {
  // Starting from an object makes an empty map go out as {"values":{}} instead of a null.
  Json body{{"values", Json::object()}};
  for (const auto& [k, v] : values) body["values"][k] = v;
  return SendFor<inference::Model>(ctx, "PUT", "/node/models/" + EscapePathElement(uid) + "/settings", kCallTimeout,
                                   body);
}

Result<inference::Model> Node::Load(const base::Context& ctx, std::string_view uid) const {
  return SendFor<inference::Model>(ctx, "POST", "/node/models/" + EscapePathElement(uid) + "/load", kLoadTimeout);
}

Result<inference::Model> Node::Unload(const base::Context& ctx, std::string_view uid) const {
  return SendFor<inference::Model>(ctx, "POST", "/node/models/" + EscapePathElement(uid) + "/unload", kLoadTimeout);
}

Result<Removed> Node::Delete(const base::Context& ctx, std::string_view uid) const {
  return SendFor<Removed>(ctx, "DELETE", "/node/models/" + EscapePathElement(uid), kCallTimeout);
}

Result<Json> Node::Search(const base::Context& ctx, std::string_view query, int64_t limit) const {
  // The map sorts its keys, so "limit" comes before "q" in the URL. "q" is sent even when empty,
  // as "?q=".
  std::map<std::string, std::string> q{{"q", std::string(query)}};
  if (limit > 0) q["limit"] = std::to_string(limit);
  return Shaped(SendFor<Json>(ctx, "GET", "/node/library/search" + Query(q), kCallTimeout), true);
}

Result<Json> Node::Describe(const base::Context& ctx, std::string_view repo, std::string_view revision,
                            std::string_view file) const {
  std::map<std::string, std::string> q{{"repo", std::string(repo)}};
  if (!revision.empty()) q["revision"] = std::string(revision);
  if (!file.empty()) q["file"] = std::string(file);
  return Shaped(SendFor<Json>(ctx, "GET", "/node/library/describe" + Query(q), kCallTimeout), false);
}

Result<std::vector<inference::Pull>> Node::Pulls(const base::Context& ctx) const {
  return SendFor<std::vector<inference::Pull>>(ctx, "GET", "/node/pulls", kCallTimeout);
}

Result<inference::Pull> Node::Pull(const base::Context& ctx, std::string_view id) const {
  return SendFor<inference::Pull>(ctx, "GET", "/node/pulls/" + EscapePathElement(id), kCallTimeout);
}

Result<inference::Pull> Node::StartPull(const base::Context& ctx, std::string_view repo, std::string_view revision,
                                        std::string_view file) const {
  Json body{{"repo", repo}};
  // An empty revision or file is left out of the body altogether, not sent as an empty string.
  if (!revision.empty()) body["revision"] = revision;
  if (!file.empty()) body["file"] = file;
  return SendFor<inference::Pull>(ctx, "POST", "/node/pulls", kCallTimeout, body);
}

Result<inference::Pull> Node::CancelPull(const base::Context& ctx, std::string_view id) const {
  return SendFor<inference::Pull>(ctx, "POST", "/node/pulls/" + EscapePathElement(id) + "/cancel", kCallTimeout);
}

Result<inference::Pull> Node::ResumePull(const base::Context& ctx, std::string_view id) const {
  return SendFor<inference::Pull>(ctx, "POST", "/node/pulls/" + EscapePathElement(id) + "/resume", kCallTimeout);
}

Result<> Node::DeletePull(const base::Context& ctx, std::string_view id) const {
  // The value is dropped, but the answer must still parse as JSON for the deletion to count as a
  // success.
  auto answer = SendFor<Json>(ctx, "DELETE", "/node/pulls/" + EscapePathElement(id), kCallTimeout);
  if (!answer) return Fail(answer.error());
  return {};
}

}  // namespace kuv::inference
