/*
 * Answers a handler's questions about the request it received and records the answer it gives.
 * Lookups read the raw message, the route's parameters or the query text, and a miss gives an
 * empty or absent result, not an error. The response side stores what is to be sent and marks it
 * as written; nothing here touches the connection.
 */
#include "api/http.h"

#include <unistd.h>

#include <boost/url/parse_query.hpp>

#include "base/text.h"

namespace kuv::api {

const base::Error ErrBodyTooLarge = base::Error::Sentinel("request body too large");

// The view points into `Raw` and is good only while that field stays unchanged.
std::string_view Request::Header(std::string_view name) const {
  auto it = Raw.find(name);
  if (it == Raw.end()) return {};
  return {it->value().data(), it->value().size()};
}

bool Request::Has(std::string_view name) const { return Raw.find(name) != Raw.end(); }

std::string Request::Param(std::string_view name) const {
  auto it = Params.find(name);
  return it == Params.end() ? std::string() : it->second;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  // Beast keeps fields of one name next to each other, so the walk ends at the first other name.
  for (auto it = Raw.find(http::field::cookie); it != Raw.end() && it->name() == http::field::cookie; ++it) {
    for (const std::string& part : base::Split(std::string_view(it->value().data(), it->value().size()), ";")) {
      std::string_view pair = base::TrimSpace(part);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      // The size test keeps a value of one lone quote from being cut.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string Request::QueryValue(std::string_view name) const {
  auto params = boost::urls::parse_query(Query);
  if (!params) return {};
  // The parsed view keeps the escapes: compare and answer the decoded text,
  // a "+" read as a space as forms send it.
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (auto p : *params) {
    if (p.key.decode(opts) == name) return p.value.decode(opts);
  }
  return {};
}

bool Request::WantsUpgrade() const { return http::token_list(Header("Connection")).exists("upgrade"); }

void Response::Write(http::status status, std::string body) {
  Status = status;
  Body = std::move(body);
  written_ = true;
}

void Response::TakeOver(TakeoverKind kind, Takeover fn) {
  takeover_kind_ = kind;
  takeover_ = std::move(fn);
  written_ = true;
}

}  // namespace kuv::api
