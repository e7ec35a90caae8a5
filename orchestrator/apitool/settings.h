// The stored settings of an API connection tool, their reading and checks,
// the seven kinds of authentication, and the masked view of a call's
// request headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apitool/guards.h"
#include "base/error.h"
#include "base/json.h"
#include "tool/forms.h"
#include "tool/template.h"
#include "useragent/useragent.h"

namespace kuv::apitool {

inline constexpr std::string_view kMask = "****secret****";

struct Auth {
  std::string Kind;
  std::string Key;
  std::string Placement;
  std::string Name;
  std::string Token;
  std::string User;
  std::string Password;
  std::string TokenURL;
  std::string AuthorizeURL;
  std::string ClientID;
  std::string ClientSecret;
  std::string Scope;
  std::string Credentials;
  std::string AuthorizeParams;
  std::string Issuer;
  std::string Subject;
  std::string Audience;
  std::string PrivateKey;
  std::string Algorithm;
  int64_t Lifetime = 0;  // minutes
  std::string Claims;
  std::vector<tool::Pair> AuthorizePairs;
  std::vector<tool::Pair> ClaimsPairs;

  // Normalises the record in place and checks it for its kind.
  base::Result<void> Check();
  // The header field that carries this authentication's credential, or
  // empty (none, or a key in the query).
  std::string HeaderName() const;
};

struct Settings {
  std::string Driver;
  std::string BaseURL;
  std::chrono::seconds Timeout{30};
  int64_t Seconds = 0;
  apitool::Auth Auth;
  apitool::Policy Policy;
  tool::Tokens Grant;
  std::string ExtraHeaders;
  std::string ExtraQuery;
  std::vector<tool::Pair> HeaderPairs;
  std::vector<tool::Pair> QueryPairs;
  bool ThroughChat = false;
};

// Reads and checks a stored configuration.
base::Result<Settings> Parse(std::string_view config);

// Checks an address and gives it in its normal written form.
base::Result<std::string> BaseURL(std::string_view text);

// The header field and value that carry an OAuth or JWT token.
std::pair<std::string, std::string> TokenHeader(std::string_view token, const Auth& auth);

// A header value with the credential masked: the first word kept when
// something follows it ("Bearer ****secret****"), else the mask alone.
std::string WithoutTheSecret(std::string_view value);

// The request's header fields under their canonical names, values joined
// with ", ", the credential's field masked.
std::map<std::string, std::string> RequestHeaders(const useragent::Headers& headers, const Auth& auth);

}  // namespace kuv::apitool
