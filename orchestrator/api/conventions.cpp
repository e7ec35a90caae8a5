/*
 * Gives the HTTP handlers one way to read JSON requests and to write replies and errors. A handler
 * describes the keys it takes as a JsonFields chain, each entry a setter bound to one of the
 * caller's variables, and DecodeJSON checks the media type, parses the body and runs those setters
 * through Assign. DecodeJSON, DecodeJSONValue and PathID write the error reply themselves on
 * failure, so the caller must return without writing again. The query helpers at the end never
 * write a reply and fall back to a default.
 */
#include "api/conventions.h"

#include <charconv>

#include "base/jsonenc.h"
#include "base/text.h"
#include "store/errors/errors.h"

namespace kuv::api {
namespace {

// 1,048,576 bytes, the part of a body that is parsed.
constexpr size_t kJSONBodyLimit = 1 << 20;

// The media type of a Content-Type value, lower-cased; empty when it does
// not parse as "type/subtype" with optional parameters.
std::string MediaType(std::string_view value) {
  // Parameters are cut off unread, so "Application/JSON; charset=utf-8" gives "application/json".
  std::string_view type = value.substr(0, value.find(';'));
  type = base::TrimSpace(type);
  auto is_token = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      // Bytes above 127 are refused whether char is signed or not: they are either negative, and
      // so below the space, or at least 127.
      if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  auto slash = type.find('/');
  // The slash is itself refused inside a token, so "a/b/c" fails on its second half.
  if (slash == std::string_view::npos || !is_token(type.substr(0, slash)) || !is_token(type.substr(slash + 1))) {
    return {};
  }
  return base::AsciiLower(type);
}

}  // namespace

// Only "error" is always present; the description and the fields are left out when empty, so
// clients must not count on them.
base::Json ToJson(const ErrorBody& e) {
  base::Json j = base::Json::object();
  j["error"] = e.Error;
  base::PutOmitEmpty(j, "error_description", e.Description);
  if (!e.Fields.empty()) {
    base::Json fields = base::Json::object();
    for (const auto& [k, v] : e.Fields) fields[k] = v;
    j["fields"] = std::move(fields);
  }
  return j;
}

void WriteJSON(Response& res, http::status status, const base::Json& value) {
  res.Header.set(http::field::content_type, "application/json");
  auto text = base::EncodeJson(value);
  res.Write(status, text ? *text + "\n" : std::string());
}

void WriteError(Response& res, http::status status, std::string_view code, std::string_view description) {
  WriteJSON(res, status, ToJson(ErrorBody{std::string(code), std::string(description), {}}));
}

void WriteFieldErrors(Response& res, const FieldErrors& fields) {
  WriteJSON(res, http::status::bad_request, ToJson(ErrorBody{"invalid_request", "some fields need a change", fields}));
}

// Turns known store errors into fixed client messages. The error's own text goes to the log and
// not to the client, and only for errors that match none of the cases.
void WriteStoreError(Response& res, const logging::Logger& log, const base::Error& err) {
  if (base::Is(err, store::ErrNotFound))
    return WriteError(res, http::status::not_found, "not_found", "resource not found");
  if (base::Is(err, store::ErrConflict)) {
    return WriteError(res, http::status::conflict, "conflict", "resource already exists");
  }
  if (base::Is(err, store::ErrInUse)) {
    return WriteError(res, http::status::conflict, "conflict", "resource is still in use");
  }
  if (base::Is(err, store::ErrDocumentMove)) {
    return WriteError(res, http::status::conflict, "conflict", "a document cannot move to another brain");
  }
  log.Error().Err(err).Msg("request failed");
  WriteError(res, http::status::internal_server_error, "server_error", "temporary failure");
}

// Ties a conflict to the form field that caused it. It keeps status 409, where WriteFieldErrors
// would send 400; other errors take the usual path.
void WriteSaveError(Response& res, const logging::Logger& log, const base::Error& err, std::string_view field,
                    std::string_view text) {
  if (!base::Is(err, store::ErrConflict)) return WriteStoreError(res, log, err);
  WriteJSON(res, http::status::conflict,
            ToJson(ErrorBody{"conflict", "some fields need a change", {{std::string(field), std::string(text)}}}));
}

// The setter keeps a reference to the target, so the variable must live until Assign has run. The
// same holds for the other setters below.
JsonFields& JsonFields::Text(std::string_view key, std::string& into) {
  fields_.push_back({std::string(key), [&into](const base::Json& v) {
                       if (!v.is_string()) return false;
                       into = v.get<std::string>();
                       return true;
                     }});
  return *this;
}

JsonFields& JsonFields::Int(std::string_view key, int64_t& into) {
  fields_.push_back({std::string(key), [&into](const base::Json& v) {
                       // Unsigned values count as integers here too. 5.0 is a float to the parser
                       // and is refused.
                       if (v.is_number_integer()) {
                         // Without this check 9223372036854775808 would wrap to a negative number
                         // in the conversion below.
                         if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return false;
                         into = v.get<int64_t>();
                         return true;
                       }
                       return false;
                     }});
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view key, bool& into) {
  fields_.push_back({std::string(key), [&into](const base::Json& v) {
                       if (!v.is_boolean()) return false;
                       into = v.get<bool>();
                       return true;
                     }});
  return *this;
}

// Takes a value of whatever type, so the caller must check its shape. A null leaves the target as
// it was, since Assign skips it.
JsonFields& JsonFields::Value(std::string_view key, base::Json& into) {
  fields_.push_back({std::string(key), [&into](const base::Json& v) {
                       into = v;
                       return true;
                     }});
  return *this;
}

JsonFields& JsonFields::Float(std::string_view key, double& into) {
  fields_.push_back({std::string(key), [&into](const base::Json& v) {
                       // Whole numbers pass as well, so 3 is read as 3.0.
                       if (!v.is_number()) return false;
                       into = v.get<double>();
                       return true;
                     }});
  return *this;
}

// The target stays empty when the key is missing or null, which lets a caller tell "not sent" from
// a sent 0.
JsonFields& JsonFields::OptInt(std::string_view key, std::optional<int64_t>& into) {
  fields_.push_back({std::string(key), [&into](const base::Json& v) {
                       int64_t n = 0;
                       // Wraps the value in a one-key object to reuse the type and range rules of
                       // Int.
                       if (!JsonFields().Int("n", n).Assign(base::Json{{"n", v}})) return false;
                       into = n;
                       return true;
                     }});
  return *this;
}

JsonFields& JsonFields::OptBool(std::string_view key, std::optional<bool>& into) {
  fields_.push_back({std::string(key), [&into](const base::Json& v) {
                       if (!v.is_boolean()) return false;
                       into = v.get<bool>();
                       return true;
                     }});
  return *this;
}

JsonFields& JsonFields::IntList(std::string_view key, std::optional<std::vector<int64_t>>& into) {
  fields_.push_back({std::string(key), [&into](const base::Json& v) {
                       if (!v.is_array()) return false;
                       std::vector<int64_t> out;
                       for (const auto& item : v) {
                         int64_t n = 0;
                         // Null needs its own test: the inner Assign would skip it and leave n at
                         // 0, turning [1, null] into [1, 0].
                         if (item.is_null() || !JsonFields().Int("n", n).Assign(base::Json{{"n", item}})) return false;
                         out.push_back(n);
                       }
                       // Stored only once each item has passed. An empty array gives a present but
                       // empty list, unlike a missing key.
                       into = std::move(out);
                       return true;
                     }});
  return *this;
}

JsonFields& JsonFields::TextList(std::string_view key, std::optional<std::vector<std::string>>& into) {
  fields_.push_back({std::string(key), [&into](const base::Json& v) {
                       if (!v.is_array()) return false;
                       std::vector<std::string> out;
                       for (const auto& item : v) {
                         if (!item.is_string()) return false;
                         out.push_back(item.get<std::string>());
                       }
                       into = std::move(out);
                       return true;
                     }});
  return *this;
}

JsonFields& JsonFields::TextMap(std::string_view key, std::map<std::string, std::string>& into) {
  fields_.push_back({std::string(key), [&into](const base::Json& v) {
                       if (!v.is_object()) return false;
                       std::map<std::string, std::string> out;
                       for (const auto& [k, item] : v.items()) {
                         // A null entry is dropped, so {"a": "x", "b": null} gives only "a". The
                         // two list setters refuse a null item instead.
                         if (item.is_null()) continue;
                         if (!item.is_string()) return false;
                         out[k] = item.get<std::string>();
                       }
                       into = std::move(out);
                       return true;
                     }});
  return *this;
}

// Stops at the first bad key or value, but setters that already ran have written their targets, so
// after false the caller must not use them.
bool JsonFields::Assign(const base::Json& object) const {
  // A body of plain null succeeds and sets nothing, so handlers must check required fields
  // themselves.
  if (object.is_null()) return true;
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items()) {
    // An exact key wins over one that differs only in case. With entries "Name" and "name", the
    // key "name" first matches "Name" and is then moved to the exact entry.
    const Field* match = nullptr;
    for (const Field& f : fields_) {
      if (f.key == key) {
        match = &f;
        break;
      }
      if (match == nullptr && base::EqualFoldAscii(f.key, key)) match = &f;
    }
    if (match == nullptr) return false;
    // Comes after the unknown key test, so an unknown key is refused even when its value is null.
    if (value.is_null()) continue;
    if (!match->set(value)) return false;
  }
  return true;
}

bool DecodeJSONValue(const Request& req, Response& res, base::Json& into) {
  if (MediaType(req.Header("Content-Type")) != "application/json") {
    WriteError(res, http::status::unsupported_media_type, "unsupported_media_type",
               "requests must be sent as application/json");
    return false;
  }
  std::string_view body = req.Raw.body();
  // A longer body is cut and not refused for its size; an object or array that runs past the cut
  // no longer parses and is answered as malformed.
  auto value = base::ParseFirstJson(body.substr(0, kJSONBodyLimit));
  if (!value) {
    WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
    return false;
  }
  into = std::move(*value);
  return true;
}

bool DecodeJSON(const Request& req, Response& res, const JsonFields& fields) {
  base::Json value;
  if (!DecodeJSONValue(req, res, value)) return false;
  if (!fields.Assign(value)) {
    WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
    return false;
  }
  return true;
}

std::optional<int64_t> PathID(const Request& req, Response& res, std::string_view name) {
  std::string text = req.Param(name);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  // Comparing end with the end of the text refuses trailing characters such as "12x". Empty and
  // overflowing text set ec, and zero or negative ids fail the last test.
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) {
    WriteError(res, http::status::bad_request, "invalid_request", "invalid id");
    return std::nullopt;
  }
  return id;
}

// When a proxy in front ends TLS, the connection here is plain, so the forwarded scheme counts
// too, in upper or lower case.
bool CookieSecure(const Request& req) {
  return req.TLS || base::EqualFoldAscii(req.Header("X-Forwarded-Proto"), "https");
}

std::string PeerIP(const Request& req) {
  std::string_view addr = req.RemoteAddr;
  // The last colon is the one before the port, since an IPv6 host has colons of its own. Its
  // brackets are then taken off, and text without a colon is returned whole.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(addr);
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// The whole text must be a number: "-5" is read, while "5 ", "+5", empty and overflowing text give
// nothing.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Returns 0 for a missing, malformed or non-positive value, so a caller cannot tell these apart.
int64_t QueryID(const Request& req, std::string_view name) {
  auto n = ParseDecimal(req.QueryValue(name));
  return n && *n > 0 ? *n : 0;
}

int64_t SearchLimit(const Request& req) {
  auto n = ParseDecimal(req.QueryValue("limit"));
  // A value out of range gets the default and not the nearest bound: 50 stays 50, but 51 gives 20.
  return n && *n >= 1 && *n <= 50 ? *n : 20;
}

}  // namespace kuv::api
