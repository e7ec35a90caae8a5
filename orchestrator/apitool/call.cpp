/*
 * Turns one tool call, given as JSON arguments, into an HTTP request to a configured API and wraps
 * the answer in a JSON envelope. The settings are fixed when the handler is made; method, path,
 * query and body come with the call and are checked before anything is sent. Credentials go on as
 * a fixed header or as a token obtained first, and a 401 on an obtained token can lead to one more
 * try. The request leaves through the shared client, or through one built for the call that dials
 * by way of the caller's own device. Failures before an answer become tool results of different
 * kinds, while an answer with any HTTP status counts as a success.
 */
#include "apitool/call.h"

#include <chrono>

#include <boost/url.hpp>

#include "apitool/request.h"
#include "base/base64.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tool/result.h"

namespace kuv::apitool {

namespace {

// Response headers copied into the envelope under these spellings when the answer carries a value
// for them; the rest of the response's headers are left out.
const char* const kShownFields[] = {"Content-Type",
                                    "Link",
                                    "Location",
                                    "Retry-After",
                                    "X-RateLimit-Limit",
                                    "X-RateLimit-Remaining",
                                    "X-RateLimit-Reset",
                                    "RateLimit-Limit",
                                    "RateLimit-Remaining",
                                    "RateLimit-Reset",
                                    "X-Total-Count",
                                    "X-Next-Page",
                                    "X-Page",
                                    "X-Per-Page"};

// Drops every entry of that name whatever its case, then appends the new one, so a later call
// wins: setting "accept" after "Accept" leaves one header with the second value.
void SetHeader(useragent::Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return base::EqualFoldAscii(h.first, name); });
  headers.emplace_back(useragent::CanonicalName(name), std::move(value));
}

// Handles the kinds whose secret is already in the settings. For other kinds, and for an api_key
// placed elsewhere, the headers stay as they are; obtained tokens go on through Carry.
void OnHeader(useragent::Headers& headers, const Auth& auth) {
  if (auth.Kind == "basic") {
    SetHeader(headers, "Authorization", "Basic " + base::Base64Encode(auth.User + ":" + auth.Password));
  } else if (auth.Kind == "bearer") {
    SetHeader(headers, "Authorization", "Bearer " + auth.Token);
  } else if (auth.Kind == "api_key" && auth.Placement == "header") {
    SetHeader(headers, auth.Name, auth.Key);
  }
}

// Can be called again with a newer token: SetHeader replaces the header of the same name, so a
// retry does not send two.
void Carry(useragent::Headers& headers, std::string_view token, const Auth& auth) {
  auto [name, value] = TokenHeader(token, auth);
  SetHeader(headers, name, std::move(value));
}

// Bytes that are not UTF-8 shown as U+FFFD, so the envelope can be written.
std::string ValidText(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = base::DecodeRune(s, i, r);
    // A length of 0 means no character starts here. Stepping a single byte keeps the loop moving
    // and lets it pick up the next good character: "a", 0xFF, "b" becomes "a", U+FFFD, "b".
    if (n == 0) {
      base::AppendRune(out, 0xFFFD);
      ++i;
    } else {
      base::AppendRune(out, r);
      i += n;
    }
  }
  return out;
}

// The shown address with a password inside it written as "xxxxx".
std::string Redacted(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_password()) return url;
  // The parsed form is a read-only view into url, so the password is replaced in a copy that owns
  // its text.
  boost::urls::url copy(*u);
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

struct Args {
  std::string Method, Path, BodyType;
  base::Json Query;
  // Empty when the arguments have no "body" at all; an explicit null is kept as a JSON null, so
  // EncodeBody can tell the two apart.
  std::optional<base::Json> Body;
};

// Blank text gives empty Args rather than an error; the caller then refuses them for lacking a
// method. Unknown keys are ignored.
base::Result<Args> ReadArgs(std::string_view text) {
  Args a;
  if (base::TrimSpace(text).empty()) return a;
  base::Json doc = base::ParseJsonValue(text);
  if (doc.is_discarded()) return base::Fail("the text is not JSON");
  if (!doc.is_object()) return base::Fail(fmt::format("the arguments are {}, not an object", doc.type_name()));
  // A missing key or a null leaves the field empty, while another type, such as a number for
  // "path", is an error naming the key.
  auto text_of = [&](const char* key, std::string& out) -> base::Result<void> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Fail(fmt::format("{} must be a text", base::Quote(key)));
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, out] : {std::pair{"method", &a.Method}, {"path", &a.Path}, {"body_type", &a.BodyType}}) {
    if (auto r = text_of(key, *out); !r) return base::Fail(r.error());
  }
  if (auto it = doc.find("query"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("\"query\" must be an object of names and values");
    a.Query = *it;
  }
  if (auto it = doc.find("body"); it != doc.end()) a.Body = *it;
  return a;
}

// The function object behind a handler. Copies share the settings, tokens and grant, and a call
// changes none of the members, so state that differs between calls must stay local to operator().
class Call {
 public:
  Call(std::shared_ptr<const Client> client, std::shared_ptr<Tokens> tokens, tool::Machines* machines,
       std::shared_ptr<const Settings> settings, std::shared_ptr<tool::Grant> grant)
      : client_(std::move(client)),
        tokens_(std::move(tokens)),
        machines_(machines),
        s_(std::move(settings)),
        grant_(std::move(grant)) {}

  base::Result<tool::Result> operator()(const base::Context& ctx, const tool::Call& call) const {
    const Settings& s = *s_;
    std::shared_ptr<const Client> client = client_;
    std::string route;
    // The device has to be named and online before the arguments are even read. The client is then
    // replaced for this call alone, and route becomes workspace/user/device; for direct calls it
    // stays empty.
    if (s.ThroughChat) {
      if (machines_ == nullptr) {
        return tool::Failed(
            "this tool reaches its API through the chat application, and this installation cannot do that");
      }
      if (base::TrimSpace(call.DeviceID).empty()) {
        return tool::Failed(
            "this tool reaches its API through the chat application, so it can only be used from one: this request "
            "came from somewhere else");
      }
      if (!machines_->Online(call.UserID, call.DeviceID)) {
        return tool::Transient(
            "no chat application is connected for this person, so the API on their network cannot be reached right "
            "now");
      }
      client = ReachClient(*machines_, call);
      route = fmt::format("{}/{}/{}", call.WorkspaceID, call.UserID, call.DeviceID);
    }
    auto args = ReadArgs(call.Args);
    if (!args) return tool::BadArguments("the arguments are not readable: " + args.error().Message());
    // Policy, messages and request all see the same normalised form, so " get " is judged and sent
    // as "GET".
    std::string method = base::AsciiUpper(base::TrimSpace(args->Method));
    if (method.empty()) return tool::BadArguments("method is required: GET, POST, PUT, PATCH, DELETE, HEAD or OPTIONS");
    if (auto d = s.Policy.Permits(method); !d.Permitted) return tool::Blocked(d.Reason);
    auto target = Target(args->Query, args->Path, s);
    if (!target) return tool::BadArguments(target.error().Message());
    auto body = EncodeBody(args->BodyType, args->Body ? &*args->Body : nullptr);
    if (!body) return tool::BadArguments(body.error().Message());

    // One time limit covers fetching a token, the request and a possible second try together, not
    // each of them afresh. The small struct cancels the limited context on every way out.
    auto [limited, release] = base::WithTimeout(ctx, s.Timeout);
    struct Release {
      base::CancelFunc fn;
      ~Release() { fn(); }
    } releasing{release};

    Request req;
    req.Method = method;
    req.URL = target->Send;
    req.Body = body->Bytes;
    req.HasBody = body->Present;
    req.Boundary = s.BaseURL;
    // One byte more than is kept, so that a body of exactly kBodyLimit bytes can be told from a
    // longer one that has to be marked as cut.
    req.Limit = kBodyLimit + 1;
    if (!body->ContentType.empty()) SetHeader(req.Headers, "Content-Type", body->ContentType);
    SetHeader(req.Headers, "Accept", "application/json");
    SetHeader(req.Headers, "User-Agent", std::string(useragent::kUserAgent));
    OnHeader(req.Headers, s.Auth);
    // Configured headers come after the defaults and the fixed credentials, and so replace those
    // of the same name. A token set by Carry comes later still and wins over them.
    for (const auto& p : s.HeaderPairs) SetHeader(req.Headers, p.Name, p.Value);

    const std::vector<std::vector<tool::Pair>> pairs = {s.HeaderPairs, s.QueryPairs};
    auto scrub = [&](const std::string& text) { return Scrub(text, pairs, s.Auth); };
    bool own_token = s.Auth.Kind == "oauth_client_credentials" || s.Auth.Kind == "oauth_jwt_bearer";
    std::string sent_token;
    if (own_token) {
      auto token = tokens_->For(limited, client.get(), route, s.Auth);
      if (!token) return tool::Transient(scrub(token.error().Message()));
      sent_token = *token;
      Carry(req.Headers, sent_token, s.Auth);
    } else if (s.Auth.Kind == "oauth_authorization_code") {
      if (!grant_) return tool::Failed("this tool signs in to a service and has not been connected yet");
      auto token = grant_->Token(limited);
      if (!token) return tool::Failed(scrub(token.error().Message()));
      sent_token = *token;
      Carry(req.Headers, sent_token, s.Auth);
    }
    // Taken before sending, so after a retry the envelope still describes the headers of the first
    // try.
    auto shown_headers = RequestHeaders(req.Headers, s.Auth);

    // The clock starts after the first token is in hand, but took_ms does include a renewal after
    // a 401 and the second request.
    auto start = std::chrono::steady_clock::now();
    auto res = client->Do(limited, req);
    if (res && res->Status == 401) {
      if (own_token) {
        // The refused token is dropped first, under the same route it was asked for with, so that
        // For does not hand it out again. A second 401 is not retried and is reported as the
        // answer.
        tokens_->Forget(route, s.Auth);
        auto token = tokens_->For(limited, client.get(), route, s.Auth);
        if (!token) return tool::Transient(scrub(token.error().Message()));
        Carry(req.Headers, *token, s.Auth);
        res = client->Do(limited, req);
      } else if (s.Auth.Kind == "oauth_authorization_code" && grant_) {
        auto renewed = grant_->Renew(limited, sent_token);
        if (!renewed) return tool::Failed(scrub(renewed.error().Message()));
        // Sending again makes sense only with a different token; if Renew returns the same one,
        // the first 401 stands as the answer.
        if (*renewed != sent_token) {
          Carry(req.Headers, *renewed, s.Auth);
          res = client->Do(limited, req);
        }
      }
    }
    if (!res) {
      const base::Error& err = res.error();
      if (base::Is(err, ErrRedirectedOutside)) return tool::Failed(scrub(err.Message()));
      if (base::Is(err, base::ErrDeadlineExceeded) || limited.Err()) {
        // Only the tool's own limit is reported as a slow API. If the caller's context has ended
        // too, the general message below is used.
        if (!ctx.Done()) return tool::Transient("the API did not answer within " + FormatLimit(s.Timeout));
      }
      return tool::Transient("the API could not be reached: " + scrub(err.Message()));
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

    base::Json envelope = base::Json::object();
    envelope["status"] = res->Status;
    // A 404, for instance, gives ok false here yet still returns through tool::Success, so the
    // reader must look at the status.
    envelope["ok"] = res->Status >= 200 && res->Status <= 299;
    envelope["took_ms"] = took.count();
    envelope["request_url"] = Redacted(target->Show);
    base::Json shown = base::Json::object();
    for (const auto& [name, value] : shown_headers) shown[name] = value;
    envelope["request_headers"] = std::move(shown);
    base::Json worth = base::Json::object();
    for (const char* name : kShownFields) {
      if (auto v = res->Header(name); !v.empty()) worth[name] = ValidText(v);
    }
    if (!worth.empty()) envelope["headers"] = std::move(worth);
    // The part that did arrive is still placed in the envelope below.
    if (res->ReadFailed) envelope["body_error"] = "the response could not be read in full: " + res->ReadError;
    std::string_view kept = res->Body;
    if (kept.size() > kBodyLimit) {
      kept = kept.substr(0, kBodyLimit);
      envelope["truncated"] = true;
      envelope["truncated_note"] = fmt::format(
          "the response was longer than {} bytes and was cut; ask for less with the API's own paging parameters",
          kBodyLimit);
    }
    PlaceBody(envelope, res->Header("Content-Type"), kept);
    // The cut above can fall inside a character: an "é" cut after its first byte ends the text
    // with a stray 0xC3, which would keep the envelope from being written.
    if (auto it = envelope.find("body"); it != envelope.end() && it->is_string()) {
      *it = ValidText(it->get_ref<const std::string&>());
    }
    return tool::Success(envelope);
  }

 private:
  std::shared_ptr<const Client> client_;
  std::shared_ptr<Tokens> tokens_;
  // Not owned, and may be null when the settings do not go through the chat application; otherwise
  // it must outlive the handler.
  tool::Machines* machines_;
  std::shared_ptr<const Settings> s_;
  std::shared_ptr<tool::Grant> grant_;
};

}  // namespace

std::shared_ptr<const Client> ReachClient(tool::Machines& machines, const tool::Call& call) {
  ClientOptions options;
  // User and device are copied, so the client may outlive the call it was made for, but machines
  // is held by reference and must outlive the client.
  options.Dial = [&machines, user = call.UserID, device = call.DeviceID](
                     const base::Context& ctx, const std::string& host, int port) -> base::Result<int> {
    if (port < 1 || port > 65535)
      return base::Fail(base::Errorf("{} is not a port", base::Quote(std::to_string(port))));
    std::string h(base::TrimSpace(host));
    return machines.Dial(ctx, user, device, h, port, "a request to " + h);
  };
  return std::make_shared<Client>(std::move(options));
}

tool::Handler MakeHandler(std::shared_ptr<const Client> client, std::shared_ptr<Tokens> tokens,
                          tool::Machines* machines, Settings settings, std::shared_ptr<tool::Grant> grant) {
  // The client is filled in before the tokens because the default Tokens is built on it. A null
  // grant is accepted here and fails a call only when the settings use oauth_authorization_code.
  if (!client) client = std::make_shared<Client>();
  if (!tokens) tokens = std::make_shared<Tokens>(client);
  return Call(std::move(client), std::move(tokens), machines, std::make_shared<const Settings>(std::move(settings)),
              std::move(grant));
}

}  // namespace kuv::apitool
