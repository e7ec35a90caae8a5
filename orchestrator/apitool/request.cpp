/*
 * Builds what one API call sends and files what comes back. Target drives the address: Join puts
 * the agent's path under the base address, query values gather in a QueryTable where later sources
 * replace earlier ones, and the result is written twice, once to send and once to show with a
 * query key masked. EncodeBody runs form bodies through the same Put and EncodeQuery, so lists and
 * nulls behave alike in queries and forms. PlaceBody handles the answer, choosing by media type
 * how its body enters the envelope. No state is kept between calls.
 */
#include "apitool/request.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/url.hpp>

#include "base/formescape.h"
#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::apitool {

namespace {

// The parse result is a view into `base`, so it is copied into an owning url that can outlive the
// caller's text.
base::Result<boost::urls::url> ParseBase(std::string_view base) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) {
    return base::Fail(base::Errorf("this tool's base address is unusable: {}", base::Error(parsed.error().message())));
  }
  return boost::urls::url(*parsed);
}

// The shortest text that reads back as `v`, in exponent form when its
// decimal exponent is below -4 or at least 6.
std::string ShortestNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  // The exponent is read back from the text after 'e': 1234567.5 prints as 1.2345675e+06, giving
  // 6, so it stays in exponent form, while 123456.5 gives 5 and is printed again as plain digits.
  // With the exponent held between -4 and 5, the fixed form fits its buffer easily.
  int exp = std::atoi(std::string(s.substr(s.find('e') + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(s);
  char fixed[64];
  r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

}  // namespace

base::Result<std::string> Join(std::string_view base, std::string_view path) {
  auto u = ParseBase(base);
  if (!u) return base::Fail(u.error());
  path = base::TrimSpace(path);
  // A blank path means the base address itself, its query included and with no slash added.
  if (path.empty()) return std::string(u->buffer());
  if (path.find("://") != std::string_view::npos) {
    return base::Fail(base::Errorf("path must be a path under {}, not a whole address", base));
  }
  if (path.starts_with("//")) {
    return base::Fail(base::Errorf("path must be a path under {}; a path starting with // names another host", base));
  }
  // Looks at the path before decoding, so just a literal ? or # is refused. An encoded %3F passes,
  // is decoded below and is escaped again when the address is written.
  if (size_t at = path.find_first_of("?#"); at != std::string_view::npos) {
    return base::Fail(base::Errorf("path carries a {}: put parameters in `query` instead, so they are encoded properly",
                                   base::Quote(path.substr(at, 1))));
  }
  // Decoding comes before the backslash and containment checks, so %5C and %2e%2e are judged by
  // what they stand for.
  auto decoded = DecodePath(path);
  if (!decoded) return base::Fail(base::Errorf("path is not encoded correctly: {}", decoded.error()));
  if (decoded->find('\\') != std::string::npos) return base::Fail("path must not contain a backslash");
  // This is the decoded base path, so both halves are plain text when joined and the result is
  // encoded exactly once.
  std::string base_path = u->path();
  std::string joined = CleanPath(base_path + "/" + *decoded);
  // Must follow the cleaning, which resolves the dots: /v1 with ../admin becomes /admin and is
  // refused here.
  if (!Under(base_path, joined)) {
    return base::Fail(base::Errorf("path resolves outside {}, which this tool may not reach", base));
  }
  // Puts back a closing slash the agent wrote, since some services tell /invoices from /invoices/.
  if (decoded->ends_with('/') && !joined.ends_with('/')) joined += '/';
  // Written out by hand: the URL library writes a bare "/" as "/./".
  std::string out = fmt::format("{}://{}{}", std::string_view(u->scheme()), std::string_view(u->encoded_authority()),
                                boost::urls::encode(joined, boost::urls::pchars + '/'));
  if (u->has_query()) out += "?" + std::string(u->encoded_query());
  if (u->has_fragment()) out += "#" + std::string(u->encoded_fragment());
  return out;
}

// Strings come out bare, without JSON quotes, because the callers escape them afterwards. Objects
// and lists fall through to the dump at the end.
std::string Scalar(const base::Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::to_string(n);
    return ShortestNumber(static_cast<double>(n));
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The bounds are -2^63 and 2^63, the upper one excluded because int64_t ends one below it; a
    // cast from outside that range is undefined. So 2.0 gives 2, while 1e20 goes on to the
    // exponent form.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return std::to_string(static_cast<int64_t>(d));
    }
    return ShortestNumber(d);
  }
  return value.dump();
}

// Assignment replaces what the name held before. An empty list, or one of nulls, leaves the name
// with no values, and EncodeQuery then writes nothing for it unless it is the masked name.
void Put(QueryTable& table, const std::string& name, const base::Json& value) {
  if (value.is_null()) return;
  if (value.is_array()) {
    std::vector<std::string> values;
    for (const auto& v : value) {
      if (!v.is_null()) values.push_back(Scalar(v));
    }
    table[name] = std::move(values);
    return;
  }
  table[name] = {Scalar(value)};
}

std::string EncodeQuery(const QueryTable& table, std::string_view masked) {
  std::string out;
  for (const auto& [name, values] : table) {
    // One pair is written however many values the name has, and the mask is left unescaped so its
    // asterisks stay readable.
    if (!masked.empty() && name == masked) {
      if (!out.empty()) out += '&';
      out += base::FormEscape(name) + "=" + std::string(kMask);
      continue;
    }
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += base::FormEscape(name) + "=" + base::FormEscape(v);
    }
  }
  return out;
}

// Fills the table from the weakest source to the strongest: the agent's query, the base address's
// own parameters, the configured pairs, then the key. If the agent sends page=99, the base address
// has page=base and the settings say page: 3, the request carries page=3. Changing this order
// would let the agent override configured values.
base::Result<Address> Target(const base::Json& query, std::string_view path, const Settings& settings) {
  auto base_url = ParseBase(settings.BaseURL);
  if (!base_url) return base::Fail(base_url.error());
  auto joined = Join(settings.BaseURL, path);
  if (!joined) return base::Fail(joined.error());
  auto reparsed = boost::urls::parse_uri(*joined);
  if (!reparsed) {
    return base::Fail(base::Errorf("the address could not be built: {}", base::Error(reparsed.error().message())));
  }
  boost::urls::url u(*reparsed);
  QueryTable table;
  if (query.is_object()) {
    for (const auto& [name, value] : query.items()) Put(table, name, value);
  }
  // Collected apart first, so a parameter repeated in the base address keeps its values while
  // still replacing the agent's as a whole. One without a value counts as empty text.
  QueryTable own;
  for (auto p : base_url->params()) own[p.key].push_back(p.has_value ? p.value : std::string());
  for (auto& [name, values] : own) table[name] = std::move(values);
  for (const auto& p : settings.QueryPairs) table[p.Name] = {p.Value};
  const Auth& auth = settings.Auth;
  bool key_in_query = auth.Kind == "api_key" && auth.Placement == "query";
  if (key_in_query) table[auth.Name] = {auth.Key};

  Address out;
  // The joined address still carries the base address's query, which the table already includes,
  // so the query is replaced and not extended. An empty one is removed, which avoids a dangling
  // "?".
  auto write = [&](const std::string& encoded) {
    boost::urls::url copy = u;
    if (encoded.empty()) {
      copy.remove_query();
    } else {
      copy.set_encoded_query(encoded);
    }
    return std::string(copy.buffer());
  };
  out.Send = write(EncodeQuery(table));
  out.Show = write(EncodeQuery(table, key_in_query ? std::string_view(auth.Name) : std::string_view()));
  return out;
}

base::Result<Body> EncodeBody(std::string_view body_type, const base::Json* body) {
  // Tested before the type, so a call without a body succeeds even when body_type is unknown.
  if (body == nullptr || body->is_null()) {
    return Body{};
  }
  std::string type = base::AsciiLower(base::TrimSpace(body_type));
  // A JSON body may be any value, not just an object; an empty string is sent as two quote marks.
  if (type.empty() || type == "json") return Body{true, body->dump(), "application/json"};
  if (type == "form") {
    if (!body->is_object()) {
      return base::Fail(base::Errorf("a form body must be an object of names and values, and this is not: {}",
                                     base::Error(fmt::format("the body is {}", body->type_name()))));
    }
    QueryTable table;
    for (const auto& [name, value] : body->items()) Put(table, name, value);
    return Body{true, EncodeQuery(table), "application/x-www-form-urlencoded"};
  }
  if (type == "text" || type == "xml") {
    if (!body->is_string()) {
      return base::Fail(base::Errorf("a {} body must be a single string holding the {} to send, and this is not: {}",
                                     type, type, base::Error(fmt::format("the body is {}", body->type_name()))));
    }
    return Body{true, body->get<std::string>(), type == "text" ? "text/plain; charset=utf-8" : "application/xml"};
  }
  return base::Fail(
      base::Errorf("body_type {} is not one this tool can produce: use json, form, text, xml", base::Quote(body_type)));
}

void PlaceBody(base::Json& envelope, std::string_view content_type, std::string_view body) {
  // Parameters after the semicolon are dropped and case is folded, so "Application/JSON;
  // charset=utf-8" is matched as application/json.
  std::string media(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  media = base::AsciiLower(media);
  if (!media.empty()) envelope["content_type"] = media;
  if (body.empty()) return;
  if (media == "application/json" || media.ends_with("+json")) {
    base::Json parsed = base::ParseJsonValue(body);
    // Text that fails to parse is still handed over as a string, with body_error beside it, so the
    // agent can read what the service said.
    if (!parsed.is_discarded()) {
      envelope["body"] = std::move(parsed);
    } else {
      envelope["body"] = std::string(body);
      envelope["body_error"] = "the API said this was JSON and it did not parse";
    }
    return;
  }
  if (media.empty() || media.starts_with("text/") || media == "application/xml" || media == "application/javascript") {
    envelope["body"] = std::string(body);
    return;
  }
  // Other media types leave just a note with the type and size, keeping raw bytes out of the JSON
  // envelope.
  envelope["body_note"] =
      fmt::format("the response is {}, {} bytes, which is not text and is not shown", media, body.size());
}

}  // namespace kuv::apitool
