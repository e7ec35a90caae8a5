/*
 * Turns a tool's stored JSON into checked Settings and works out which request header carries its
 * credential. Parse runs the stages in order: Read copies members and checks their types, BaseURL
 * normalises the address, the Check methods judge the authentication and the policy, and the pair
 * lists are split last. The first problem ends the reading with a message. On the request side,
 * HeaderName relies on the Kind and Placement that Auth::Check has tidied, and RequestHeaders uses
 * it to find the field to mask.
 */
#include "apitool/settings.h"

#include <boost/url.hpp>

#include "apitool/jwt.h"
#include "base/base64.h"
#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::apitool {

namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A text member; absent or null is empty, another type is refused.
base::Result<void> Text(const base::Json& obj, const char* key, std::string& out) {
  // When the member is absent or null, `out` is not touched and keeps the default its struct gave
  // it.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Fail(base::Errorf("{} is not a text", base::Quote(key)));
  out = it->get<std::string>();
  return {};
}

// Follows the same rule as Text for absent and null. A fraction such as 1.5 is refused, not
// rounded.
base::Result<void> Integer(const base::Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return base::Fail(base::Errorf("{} is not a whole number", base::Quote(key)));
  out = it->get<int64_t>();
  return {};
}

base::Result<Auth> ReadAuth(const base::Json& j) {
  Auth a;
  // No authentication stored gives an Auth with an empty Kind, which Check later turns into
  // "none".
  if (j.is_null()) return a;
  if (!j.is_object()) return base::Fail("\"auth\" is not an object");
  // Pairs each JSON member with the field it fills. The pointers lead into the local `a` and are
  // used up before it is returned. A new text member needs its field in Auth and a row here.
  const std::pair<const char*, std::string*> texts[] = {
      {"kind", &a.Kind},
      {"key", &a.Key},
      {"placement", &a.Placement},
      {"name", &a.Name},
      {"token", &a.Token},
      {"user", &a.User},
      {"password", &a.Password},
      {"token_url", &a.TokenURL},
      {"authorize_url", &a.AuthorizeURL},
      {"client_id", &a.ClientID},
      {"client_secret", &a.ClientSecret},
      {"scope", &a.Scope},
      {"credentials", &a.Credentials},
      {"authorize_params", &a.AuthorizeParams},
      {"issuer", &a.Issuer},
      {"subject", &a.Subject},
      {"audience", &a.Audience},
      {"private_key", &a.PrivateKey},
      {"algorithm", &a.Algorithm},
      {"claims", &a.Claims},
  };
  for (const auto& [key, out] : texts) {
    if (auto r = Text(j, key, *out); !r) return base::Fail(r.error());
  }
  if (auto r = Integer(j, "lifetime_minutes", a.Lifetime); !r) return base::Fail(r.error());
  return a;
}

// Judges just the shape of the document. A missing base_url passes here as empty text and is
// refused later by BaseURL.
base::Result<Settings> Read(const base::Json& j) {
  if (!j.is_object()) return base::Fail("the settings are not an object");
  Settings s;
  if (auto r = Text(j, "driver", s.Driver); !r) return base::Fail(r.error());
  if (auto r = Text(j, "base_url", s.BaseURL); !r) return base::Fail(r.error());
  if (auto r = Integer(j, "timeout_seconds", s.Seconds); !r) return base::Fail(r.error());
  if (auto r = Text(j, "extra_headers", s.ExtraHeaders); !r) return base::Fail(r.error());
  if (auto r = Text(j, "extra_query", s.ExtraQuery); !r) return base::Fail(r.error());
  // A null "auth" is left for ReadAuth to handle, whereas a null "policy" is skipped below and
  // keeps the default Policy.
  if (auto it = j.find("auth"); it != j.end()) {
    auto a = ReadAuth(*it);
    if (!a) return base::Fail(a.error());
    s.Auth = std::move(*a);
  }
  if (auto it = j.find("policy"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("\"policy\" is not an object");
    s.Policy = PolicyFrom(*it);
  }
  return s;
}

// On success the caller's field is replaced by its normalised form; on failure it is left as it
// was and `message` tells the user which address is meant.
base::Result<void> CheckURL(std::string& url, const char* message) {
  auto n = BaseURL(url);
  if (!n) return base::Fail(base::Errorf("{}: {}", message, n.error()));
  url = std::move(*n);
  return {};
}

}  // namespace

base::Result<std::string> BaseURL(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) {
    return base::Fail(
        "the base address is required: the address every call is made under, such as https://api.example.com/v1");
  }
  // parse_uri wants a full address with a scheme, so "api.example.com/v1" already fails at this
  // point.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return base::Fail(
        base::Errorf("the base address is not a valid address: {}", base::Error(parsed.error().message())));
  }
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  if (u.scheme() != "http" && u.scheme() != "https") {
    return base::Fail(base::Errorf("the base address must begin with http:// or https://, and this one begins with {}",
                                   base::Quote(std::string(parsed->scheme()) + "://")));
  }
  if (u.host().empty()) return base::Fail("the base address has no host in it, so there is nothing to call");
  if (u.has_fragment()) {
    return base::Fail(
        "the base address must not carry a #fragment: a fragment is never sent to the server, so it can have no effect "
        "on a call");
  }
  return std::string(u.buffer());
}

// Changes the record as well as checking it: Kind is trimmed, defaults are filled in and addresses
// are rewritten. It must run before HeaderName, whose comparisons are exact; a Kind of " bearer "
// would match nothing there. Fields that do not belong to the chosen kind are not looked at.
base::Result<void> Auth::Check() {
  Kind = std::string(base::TrimSpace(Kind));
  if (Kind.empty()) Kind = "none";
  if (Kind == "none") return {};
  // An empty password is allowed, as some services take a key as the username and nothing else.
  if (Kind == "basic") {
    if (Blank(User)) return base::Fail("the username is required");
    return {};
  }
  if (Kind == "bearer") {
    if (Blank(Token)) return base::Fail("the bearer token is required");
    return {};
  }
  if (Kind == "api_key") {
    // Blank is used for the test alone, so a key with spaces around or inside it is kept exactly
    // as entered.
    if (Blank(Key)) return base::Fail("the API key is required");
    Placement = std::string(base::TrimSpace(Placement));
    if (Placement.empty()) Placement = "header";
    if (Placement != "header" && Placement != "query") {
      return base::Fail(
          base::Errorf("choose whether the API key is sent in a header or in the query string; {} is neither",
                       base::Quote(Placement)));
    }
    if (Blank(Name)) {
      return base::Fail("the API key needs the name this service expects it under, such as X-API-Key or Authorization");
    }
    return {};
  }
  if (Kind == "oauth_client_credentials" || Kind == "oauth_authorization_code") {
    if (Blank(ClientID) || Blank(ClientSecret))
      return base::Fail("the client ID and the client secret are both required");
    // Both addresses are optional for this kind and are checked just when given.
    if (Kind == "oauth_authorization_code") {
      if (!Blank(AuthorizeURL)) {
        if (auto r = CheckURL(AuthorizeURL, "the sign-in address is not usable"); !r) return r;
      }
      if (!Blank(TokenURL)) {
        if (auto r = CheckURL(TokenURL, "the token address is not usable"); !r) return r;
      }
      return {};
    }
    // Needs no test for blank, because BaseURL refuses empty text; the token address is therefore
    // required for client credentials.
    if (auto r = CheckURL(TokenURL, "the token address is not usable"); !r) return r;
    Credentials = std::string(base::TrimSpace(Credentials));
    if (Credentials.empty()) Credentials = "basic";
    if (Credentials != "basic" && Credentials != "body") {
      return base::Fail(base::Errorf(
          "choose whether the client ID and secret are sent in the Authorization header or in the request body; {} is "
          "neither",
          base::Quote(Credentials)));
    }
    return {};
  }
  if (Kind == "oauth_jwt_bearer") {
    if (Blank(Issuer)) return base::Fail("the issuer is required: it is the identity the service knows this key by");
    if (Blank(PrivateKey)) {
      return base::Fail("the signing key is required: this tool signs the token rather than sending a secret");
    }
    // The trimmed view serves these checks alone; Algorithm itself keeps its text as stored. Blank
    // is accepted.
    std::string_view alg = base::TrimSpace(Algorithm);
    if (!alg.empty() && alg != "HS256" && alg != "HS384" && alg != "HS512" && alg != "RS256" && alg != "ES256") {
      return base::Fail(base::Errorf("{} is not a signing algorithm this tool knows", base::Quote(Algorithm)));
    }
    // These two sign with an RSA or EC key, so the key is read now and a malformed one fails when
    // the settings are read instead of at the first call. The HS algorithms take a shared secret,
    // for which text that is not blank is enough.
    if (alg == "RS256" || alg == "ES256") {
      if (auto k = ReadPrivateKey(PrivateKey); !k) return base::Fail(k.error());
    }
    // Zero is what an absent lifetime_minutes leaves behind, so it has to pass.
    if (Lifetime < 0) return base::Fail("the token lifetime cannot be negative");
    return {};
  }
  return base::Fail(base::Errorf("unknown authentication {}", base::Quote(Kind)));
}

std::string Auth::HeaderName() const {
  if (Kind == "basic" || Kind == "bearer") return "Authorization";
  if (Kind == "api_key") return Placement == "header" ? Name : std::string();
  if (Kind == "oauth_client_credentials" || Kind == "oauth_authorization_code" || Kind == "oauth_jwt_bearer") {
    // Asks TokenHeader with an empty token just to learn the name, so the rule for choosing the
    // field lives in one place.
    return TokenHeader("", *this).first;
  }
  return {};
}

base::Result<Settings> Parse(std::string_view config) {
  if (config.empty()) return base::Fail("this tool has no settings saved");
  base::Json doc = base::ParseJsonValue(config);
  // Both failures are brought into one Result, so text that is not JSON and a member of the wrong
  // type get the same opening words.
  base::Result<Settings> read =
      doc.is_discarded() ? base::Result<Settings>(base::Fail("the text is not JSON")) : Read(doc);
  if (!read) return base::Fail(base::Errorf("this tool's saved settings could not be read: {}", read.error()));
  Settings s = std::move(*read);
  auto url = BaseURL(s.BaseURL);
  if (!url) return base::Fail(url.error());
  s.BaseURL = std::move(*url);
  // Zero or a negative number leaves the default timeout of 30 seconds in place.
  if (s.Seconds > 0) s.Timeout = std::chrono::seconds(s.Seconds);
  // This and the next value are read from the raw configuration text, not from the members Read
  // has copied.
  s.ThroughChat = tool::ReachChat(config);
  s.Grant = tool::TokensOf(config);
  if (auto r = s.Auth.Check(); !r) return base::Fail(r.error());
  if (auto r = s.Policy.Check(); !r) return base::Fail(r.error());
  // The tuples hold references, so the loop writes straight into `s`. The source text stays beside
  // the pairs, and the third entry opens the error message, telling the user which of the four
  // fields to correct.
  const std::tuple<const std::string&, std::vector<tool::Pair>&, const char*> lists[] = {
      {s.ExtraHeaders, s.HeaderPairs, "the additional headers are not right"},
      {s.ExtraQuery, s.QueryPairs, "the additional query parameters are not right"},
      {s.Auth.AuthorizeParams, s.Auth.AuthorizePairs, "the extra sign-in parameters are not usable"},
      {s.Auth.Claims, s.Auth.ClaimsPairs, "the extra claims are not usable"},
  };
  for (const auto& [text, out, message] : lists) {
    auto pairs = tool::ReadPairs(text);
    if (!pairs) return base::Fail(base::Errorf("{}: {}", message, pairs.error()));
    out = std::move(*pairs);
  }
  return s;
}

// The stored Name counts just for the JWT kind; the other kinds use Authorization. The Bearer
// prefix goes with Authorization in whatever case it was entered, while a field such as X-Token
// carries the bare token.
std::pair<std::string, std::string> TokenHeader(std::string_view token, const Auth& auth) {
  std::string name = auth.Kind == "oauth_jwt_bearer" ? std::string(base::TrimSpace(auth.Name)) : std::string();
  if (name.empty()) name = "Authorization";
  if (base::EqualFoldAscii(name, "Authorization")) return {"Authorization", "Bearer " + std::string(token)};
  return {name, std::string(token)};
}

std::string WithoutTheSecret(std::string_view value) {
  size_t blank = value.find(' ');
  // The text after the blank must hold something. For "abc " the first word is the credential
  // itself, and keeping it would show it, so the mask replaces the whole value.
  if (blank != std::string_view::npos && !base::TrimSpace(value.substr(blank + 1)).empty()) {
    return std::string(value.substr(0, blank)) + " " + std::string(kMask);
  }
  return std::string(kMask);
}

std::map<std::string, std::string> RequestHeaders(const useragent::Headers& headers, const Auth& auth) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    // Names that differ just in case share one slot, so repeated fields are joined: "a" and "b"
    // become "a, b".
    std::string& slot = out[useragent::CanonicalName(name)];
    if (!slot.empty()) slot += ", ";
    slot += value;
  }
  std::string masked = auth.HeaderName();
  if (!masked.empty()) {
    // The lookup uses the canonical name because the map's keys were built that way. Masking after
    // the joining covers repeated credential fields too: "Bearer a, Bearer b" is shown as "Bearer
    // ****secret****". A key sent in the query has no header name, so nothing is masked here.
    if (auto it = out.find(useragent::CanonicalName(masked)); it != out.end())
      it->second = WithoutTheSecret(it->second);
  }
  return out;
}

}  // namespace kuv::apitool
