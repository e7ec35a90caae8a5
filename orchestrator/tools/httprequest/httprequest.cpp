/*
 * Makes one outgoing HTTP request for a tool call and turns the outcome into an answer the agent
 * can read. Control runs in a fixed order in Handler: Read parses the argument text, the address
 * and method are judged, the guard checks the target, BuildRequest puts together the headers and
 * one body, and the client sends it. A refusal at one step ends the call there, so the order
 * decides which message the agent sees. Client failures go through ClassifyRequestError, while an
 * HTTP error status counts as a success.
 */
#include "tools/httprequest/httprequest.h"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/formescape.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "useragent/useragent.h"

namespace kuv::tools::httprequest {
namespace {

using base::Json;

constexpr std::string_view kUnreadable = "the arguments were not understood";
constexpr std::string_view kNotAnAddress = "provide a full http(s) URL, e.g. https://api.example.com/path";
// Keep this list in step with Methods(), which does the actual check.
constexpr std::string_view kBadMethod = "method must be one of GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS";
constexpr std::string_view kNotBuilt = "the request could not be built";
constexpr std::string_view kBadHeader =
    "a header name or value holds a line break or another control character (or the name a colon)";

// The names are upper case and the lookup is case-sensitive, so Handler upper-cases the method
// first.
const std::set<std::string, std::less<>>& Methods() {
  static const std::set<std::string, std::less<>> methods = {"GET",    "POST", "PUT",    "PATCH",
                                                             "DELETE", "HEAD", "OPTIONS"};
  return methods;
}

// The agent's arguments; each absent member stays empty.
struct Args {
  std::string URL;
  std::string Method;
  Json Headers = Json::object();
  // Kept as text because parsing and dumping again would lose spacing and number forms such as
  // 1.50.
  std::string JSON;  // the exact text of "json"
  // Optional, so that an absent form differs from `{}`, which still sends an empty body with the
  // form content type.
  std::optional<Json> Form;
  std::optional<std::string> Body;
};

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the string token that opens at `i`.
size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that starts at `i` of a text already known to be
// valid JSON.
size_t ValueEnd(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '"') return StringEnd(s, i);
  int depth = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      // Jumps over the whole string, so brackets and commas inside it do not count. The minus one
      // makes up for the loop's own ++i.
      i = StringEnd(s, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the enclosing object: in `{"a":1}` the value 1
      // ends just before the `}`.
      if (depth == 0) return i;
      // For `[1, 2]` the comma and space sit at depth 1 and are passed over; the `]` brings the
      // depth back to 0 and the end is one past it.
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  return i;
}

// The exact text of the top-level member `key` of a valid JSON object (the
// last one of that name), or empty.
std::string RawMember(std::string_view text, std::string_view key) {
  std::string found;
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return found;
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t key_end = StringEnd(text, i);
    const Json name = base::ParseJsonValue(text.substr(i, key_end - i));
    i = SkipSpace(text, key_end);
    if (i >= text.size() || text[i] != ':') break;
    const size_t start = SkipSpace(text, i + 1);
    const size_t end = ValueEnd(text, start);
    // The scan goes on after a match, so a later duplicate overwrites the earlier text.
    if (name.is_string() && name.get<std::string>() == key) found = std::string(text.substr(start, end - start));
    i = SkipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return found;
}

std::optional<Args> Read(std::string_view text) {
  Json args = base::ParseJsonValue(text);
  if (!args.is_object()) return std::nullopt;
  Args a;
  // Returns false just for a value of the wrong type. An absent or null member leaves `out` empty
  // and passes, so `"method": null` means the same as no method.
  auto text_of = [&](const char* key, std::string& out) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_of("url", a.URL) || !text_of("method", a.Method)) return std::nullopt;
  if (auto h = args.find("headers"); h != args.end() && !h->is_null()) {
    if (!h->is_object()) return std::nullopt;
    // BuildRequest takes each value by string reference, which throws for another JSON type, so
    // the types have to be settled here.
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) return std::nullopt;
    }
    a.Headers = *h;
  }
  // The parsed value serves to show that the member exists; the body itself is cut from the
  // original text.
  if (args.contains("json")) a.JSON = RawMember(text, "json");
  if (auto f = args.find("form"); f != args.end() && !f->is_null()) {
    if (!f->is_object()) return std::nullopt;
    a.Form = *f;
  }
  if (auto b = args.find("body"); b != args.end() && !b->is_null()) {
    if (!b->is_string()) return std::nullopt;
    a.Body = b->get<std::string>();
  }
  return a;
}

// A whole http or https address with a host.
bool WholeAddress(std::string_view url) {
  // The absolute-URI grammar requires a scheme and has no fragment part, so both `/just/a/path`
  // and an address ending in `#top` fail here.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const std::string scheme = base::AsciiLower(parsed->scheme());
  return (scheme == "http" || scheme == "https") && !parsed->encoded_host().empty();
}

bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "content-type" as "Content-Type"; a name that is not a header token is
// left as it is.
std::string Canonical(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), TokenChar)) return std::string(name);
  return useragent::CanonicalName(name);
}

bool Same(std::string_view a, std::string_view b) { return base::AsciiLower(a) == base::AsciiLower(b); }

// The cast matters where char is signed: a UTF-8 byte of 0x80 or more would be negative there and
// count as below 0x20.
bool Control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// A header the request can carry as the one line it says: a name without
// control characters or a colon, a value without control characters but
// the tab. A line break in either would start a header of its own (a Host
// or Content-Length the tool drops), as would a colon in the name.
bool OneLine(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  if (std::any_of(name.begin(), name.end(), [](char c) { return Control(c) || c == ':'; })) return false;
  return std::none_of(value.begin(), value.end(), [](char c) { return Control(c) && c != '\t'; });
}

// A number as its shortest decimal form, never with an exponent.
std::string Decimal(const Json& n) {
  // Unsigned comes first because is_number_integer is also true for unsigned numbers, and one
  // above the int64_t range would not survive the signed conversion.
  if (n.is_number_unsigned()) return std::to_string(n.get<uint64_t>());
  if (n.is_number_integer()) return std::to_string(n.get<int64_t>());
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need over 320 places after it. 1e21 comes out as 1 followed by 21 zeros.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n.get<double>(), std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : n.dump();
}

using Table = std::map<std::string, std::vector<std::string>>;

// Flattens a value into the table by recursion, adding one bracket to the name per level: `{"a":
// [{"b": 1}]}` becomes `a[0][b]` = 1. An empty list or object adds no entry, while null adds an
// empty value, sent as `n=`. The first failure stops the walk and is passed up.
base::Result<void> Add(Table& table, const std::string& name, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: table[name].emplace_back(); return {};
    case Json::value_t::boolean: table[name].push_back(value.get<bool>() ? "true" : "false"); return {};
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: table[name].push_back(Decimal(value)); return {};
    case Json::value_t::string: table[name].push_back(value.get<std::string>()); return {};
    case Json::value_t::object:
      for (const auto& [member, inner] : value.items()) {
        if (auto r = Add(table, fmt::format("{}[{}]", name, member), inner); !r) return r;
      }
      return {};
    case Json::value_t::array:
      for (size_t i = 0; i < value.size(); ++i) {
        if (auto r = Add(table, name + "[" + std::to_string(i) + "]", value[i]); !r) return r;
      }
      return {};
    default: return base::Fail(base::Errorf("form field {} has a value the tool cannot encode", base::Quote(name)));
  }
}

class RequestSource final : public Source {
 public:
  explicit RequestSource(Deps deps) : deps_(std::move(deps)) {}
  std::vector<tool::Tool> Registered(const tool::Registry&) override {
    return {tool::Tool{.Schema = Schema(), .Handle = Handler(deps_)}};
  }

 private:
  Deps deps_;
};

}  // namespace

Deps SystemDeps() {
  return Deps{
      .Client = [](base::Duration limit) { return netguard::SafeHTTPClient(limit); },
      .CheckURL = [](const base::Context& ctx, std::string_view address) { return netguard::CheckURL(ctx, address); },
  };
}

base::Result<std::string> EncodeForm(const Json& form) {
  std::vector<std::string> names;
  for (const auto& [name, value] : form.items()) names.push_back(name);
  // Two members can flatten to one name, and their values keep the order of adding. Sorting makes
  // that order independent of how the form was written: with `{"a[b]": 1, "a": {"b": 2}}`, `a`
  // goes first, so 2 precedes 1.
  std::sort(names.begin(), names.end());
  Table table;
  for (const auto& name : names) {
    if (auto r = Add(table, name, form.at(name)); !r) return base::Fail(r.error());
  }
  std::string out;
  for (const auto& [name, values] : table) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += base::FormEscape(name) + "=" + base::FormEscape(v);
    }
  }
  return out;
}

base::Result<netguard::Request> BuildRequest(std::string_view method, std::string_view url, const Json& headers,
                                             std::string_view json, const std::optional<Json>& form,
                                             const std::optional<std::string>& body) {
  netguard::Request req{.Method = std::string(method), .URL = std::string(url)};
  std::string content_type;
  // The test is on the text, so `{}` and `[]` count as bodies and win over form and body.
  if (!json.empty()) {
    req.Body = std::string(json);
    content_type = "application/json";
  } else if (form) {
    auto encoded = EncodeForm(*form);
    if (!encoded) return base::Fail(encoded.error());
    req.Body = std::move(*encoded);
    content_type = "application/x-www-form-urlencoded";
  } else if (body) {
    req.Body = *body;
  }
  // This is where an address with a leading space ends, since Handler trims it just for its own
  // check. A form error is reported before this one.
  if (!boost::urls::parse_uri(url)) return base::Fail(base::Error(std::string(kNotBuilt)));

  // Replaces a header already set under the same canonical name, so `x-a` and `X-A` end up as one
  // `X-A` with the later value.
  auto set = [&](std::string name, std::string value) {
    auto it = std::find_if(req.Headers.begin(), req.Headers.end(), [&](const auto& h) { return h.first == name; });
    if (it != req.Headers.end()) {
      it->second = std::move(value);
    } else {
      req.Headers.emplace_back(std::move(name), std::move(value));
    }
  };
  bool typed = false;
  bool named = false;
  for (const auto& [name, value] : headers.items()) {
    // The whole list is checked before the first header is set, including a Host or Content-Length
    // that the next loop drops.
    if (!OneLine(name, value.get_ref<const std::string&>())) return base::Fail(base::Error(std::string(kBadHeader)));
  }
  for (const auto& [name, value] : headers.items()) {
    if (Same(name, "Host") || Same(name, "Content-Length")) continue;
    typed = typed || Same(name, "Content-Type");
    named = named || Same(name, "User-Agent");
    set(Canonical(name), value.get<std::string>());
  }
  if (!content_type.empty() && !typed) set("Content-Type", content_type);
  if (!named) set("User-Agent", std::string(kAgent));
  return req;
}

base::Result<tool::Result> ClassifyRequestError(const base::Error& err) {
  const std::string& text = err.Message();
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  // The order of the tests matters, since they search the message text and the first match wins. A
  // change to the client's wording would send an error to the last sentence instead.
  if (has("blocked:") || has("redirect blocked")) {
    return tool::Blocked("the target is in a private or reserved range and cannot be reached from here");
  }
  if (base::Is(err, base::ErrDeadlineExceeded) || has("Timeout") || has("timeout")) {
    return tool::Transient("the request timed out with no response from the other end");
  }
  if (has("stopped after 3 redirects")) return tool::Transient("the request bounced through too many redirects");
  return tool::Transient("the request could not reach the target; check the address is reachable");
}

tool::Handler Handler(Deps deps) {
  return [deps = std::move(deps)](const base::Context& ctx, const tool::Call& call) -> base::Result<tool::Result> {
    auto a = Read(call.Args);
    if (!a) return tool::BadArguments(kUnreadable);
    // Trimming applies to this check alone; the guard and BuildRequest get the address as written.
    if (!WholeAddress(base::TrimSpace(a->URL))) return tool::BadArguments(kNotAnAddress);
    std::string method = base::AsciiUpper(base::TrimSpace(a->Method));
    if (method.empty()) method = "GET";
    if (!Methods().contains(method)) return tool::BadArguments(kBadMethod);
    // The guard runs before the request is built, so a blocked target is reported even when a
    // header or form value is bad too.
    if (auto checked = deps.CheckURL(ctx, a->URL); !checked.OK) return tool::Blocked(checked.BlockedError());
    auto req = BuildRequest(method, a->URL, a->Headers, a->JSON, a->Form, a->Body);
    if (!req) return tool::BadArguments(req.error().Message());
    auto res = deps.Client(kLimit)->Do(ctx, *req, kMaxBody);
    if (!res) return ClassifyRequestError(res.error());
    return tool::Success(
        Json{{"status", res->Status}, {"contentType", res->Header("Content-Type")}, {"body", res->Body}});
  };
}

std::shared_ptr<Source> NewSource(Deps deps) { return std::make_shared<RequestSource>(std::move(deps)); }

// The shared tool dependencies are not used; this overload wires in the real client and guard.
std::shared_ptr<Source> NewSource(const tools::Deps&) { return NewSource(SystemDeps()); }

}  // namespace kuv::tools::httprequest
