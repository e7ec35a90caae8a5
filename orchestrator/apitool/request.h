// What one call of an API connection tool sends: the address under the base
// address with the agent's path and query (the configured parameters and a
// key in the query winning), the encoded body, and how an answer's body is
// placed in the envelope the agent reads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apitool/settings.h"
#include "base/error.h"
#include "base/json.h"

namespace kuv::apitool {

// The base address with `path` below it; refused when the path names
// another host, carries a query or fragment, holds a backslash or resolves
// outside the base path.
base::Result<std::string> Join(std::string_view base, std::string_view path);

// Name to values; written in sorted byte order of the names.
using QueryTable = std::map<std::string, std::vector<std::string>>;

// A query value as text: whole numbers in plain digits, other numbers in
// their shortest form, objects and lists as compact JSON.
std::string Scalar(const base::Json& value);

// Adds the agent's value under `name`: null adds nothing, a list one value
// per element that is not null, anything else one value.
void Put(QueryTable& table, const std::string& name, const base::Json& value);

// "name=value" pairs joined with "&", escaped as form values; a name in
// `masked` shows the mask instead of its values.
std::string EncodeQuery(const QueryTable& table, std::string_view masked = {});

struct Address {
  std::string Send;  // the address the request goes to
  std::string Show;  // the same with a key in the query masked
};

base::Result<Address> Target(const base::Json& query, std::string_view path, const Settings& settings);

struct Body {
  bool Present = false;
  std::string Bytes;
  std::string ContentType;
};

// The body of the agent's arguments in the form `body_type` names.
base::Result<Body> EncodeBody(std::string_view body_type, const base::Json* body);

// Adds "content_type" and "body", "body_error" or "body_note" for an answer.
void PlaceBody(base::Json& envelope, std::string_view content_type, std::string_view body);

}  // namespace kuv::apitool
