// The one form of every JSON endpoint: how answers and failures are written
// and how request bodies and path ids are read. Each writer answers exactly
// once; after a reader returned false it has answered and the handler
// writes nothing more.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/error.h"
#include "base/htmlescape.h"
#include "base/json.h"
#include "logging/logging.h"

namespace kuv::api {

// Request key -> what has to change in it.
using FieldErrors = std::map<std::string, std::string>;

struct ErrorBody {
  std::string Error;        // "error"
  std::string Description;  // "error_description", omitted when empty
  FieldErrors Fields;       // "fields", omitted when empty
};
base::Json ToJson(const ErrorBody& e);

// "Content-Type: application/json", the status, the value and a newline;
// "<", ">" and "&" inside strings are escaped.
void WriteJSON(Response& res, http::status status, const base::Json& value);
void WriteError(Response& res, http::status status, std::string_view code, std::string_view description);
// 400 {"invalid_request", "some fields need a change", fields}.
void WriteFieldErrors(Response& res, const FieldErrors& fields);
// The store's not-found, conflict, in-use and document-move errors by
// identity; anything else is logged as "request failed" and answered 500.
void WriteStoreError(Response& res, const logging::Logger& log, const base::Error& err);
// A conflict becomes 409 naming the one field; anything else as above.
void WriteSaveError(Response& res, const logging::Logger& log, const base::Error& err, std::string_view field,
                    std::string_view text);

// The fields a request type has, each bound to where its value goes. Keys
// match fields without regard to case; a null leaves the field as it was.
class JsonFields {
 public:
  JsonFields& Text(std::string_view key, std::string& into);
  JsonFields& Int(std::string_view key, int64_t& into);
  JsonFields& Bool(std::string_view key, bool& into);
  // Takes any JSON value as it is.
  JsonFields& Value(std::string_view key, base::Json& into);
  // A number with or without a fraction.
  JsonFields& Float(std::string_view key, double& into);
  // Absent or null leaves it absent.
  JsonFields& OptInt(std::string_view key, std::optional<int64_t>& into);
  JsonFields& OptBool(std::string_view key, std::optional<bool>& into);
  JsonFields& IntList(std::string_view key, std::optional<std::vector<int64_t>>& into);
  JsonFields& TextList(std::string_view key, std::optional<std::vector<std::string>>& into);
  // An object of texts.
  JsonFields& TextMap(std::string_view key, std::map<std::string, std::string>& into);

  // False for a key that matches no field or a value of the wrong type.
  bool Assign(const base::Json& object) const;

 private:
  struct Field {
    std::string key;
    std::function<bool(const base::Json&)> set;
  };
  std::vector<Field> fields_;
};

// Reads the body as JSON into the fields: 415 for anything but
// application/json, 400 "malformed JSON body" for a body that is empty,
// does not parse within 1 MiB, or holds a key or a type the fields refuse.
// What follows the first JSON value is not read.
bool DecodeJSON(const Request& req, Response& res, const JsonFields& fields);
// The same for a body that is any JSON value (a list, say).
bool DecodeJSONValue(const Request& req, Response& res, base::Json& into);

// The named path parameter as an id above 0, else 400 "invalid id".
std::optional<int64_t> PathID(const Request& req, Response& res, std::string_view name);

// Text made safe for an HTML element or a quoted attribute.
using base::EscapeHTML;

// Whether cookies set on this request should be Secure: it came over TLS,
// or a proxy says so in "X-Forwarded-Proto".
bool CookieSecure(const Request& req);

// The host part of the peer's address (an IPv6 address without its
// brackets); the whole text when it cannot be split.
std::string PeerIP(const Request& req);

// The first value of a query parameter read as an id above 0; else 0.
int64_t QueryID(const Request& req, std::string_view name);
// The query parameter "limit" from 1 to 50; else 20.
int64_t SearchLimit(const Request& req);
// A whole base-10 number and nothing else.
std::optional<int64_t> ParseDecimal(std::string_view text);

// Binds a method of a handler record that lives as long as the routes.
template <typename H>
Handler BindTo(std::shared_ptr<H> h, void (H::*fn)(Request&, Response&)) {
  return [h = std::move(h), fn](Request& req, Response& res) { ((*h).*fn)(req, res); };
}

}  // namespace kuv::api
