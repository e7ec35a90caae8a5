#include "base/jsonenc.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace kuv::base {
namespace {

// ASCII bytes written as they are.
constexpr bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

Result<void> AppendJson(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; return {};
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case Json::value_t::number_integer: out += fmt::format("{}", v.get<int64_t>()); return {};
    case Json::value_t::number_unsigned: out += fmt::format("{}", v.get<uint64_t>()); return {};
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return Fail("json: unsupported value: NaN");
      if (std::isinf(d)) return Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      out += FormatNumber(d);
      return {};
    }
    case Json::value_t::string: AppendJsonString(out, v.get_ref<const std::string&>()); return {};
    case Json::value_t::binary: return Fail("json: unsupported type: binary");
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ',';
        first = false;
        if (auto r = AppendJson(out, item); !r) return r;
      }
      out += ']';
      return {};
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, it.key());
        out += ':';
        if (auto r = AppendJson(out, it.value()); !r) return r;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t plain = i;
    while (plain < s.size() && Plain(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

namespace {

// Passes every event on to `Inner` and stops the parse as soon as a value
// would open one level too many; the parser itself keeps no stack of its own.
template <typename J, typename Inner>
class DepthLimited {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit DepthLimited(Inner& inner) : inner_(inner) {}

  // The names nlohmann's SAX parser calls.
  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
  bool string(string_t& v) { return inner_.string(v); }
  bool binary(binary_t& v) { return inner_.binary(v); }
  bool key(string_t& v) { return inner_.key(v); }
  bool start_object(std::size_t n) { return Open() && inner_.start_object(n); }
  bool end_object() { return Close() && inner_.end_object(); }
  bool start_array(std::size_t n) { return Open() && inner_.start_array(n); }
  bool end_array() { return Close() && inner_.end_array(); }
  template <typename Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
    return inner_.parse_error(at, token, ex);
  }
  // NOLINTEND(readability-identifier-naming)

 private:
  bool Open() { return ++depth_ <= kMaxJsonDepth; }
  bool Close() {
    --depth_;
    return true;
  }
  Inner& inner_;
  size_t depth_ = 0;
};

template <typename J>
std::optional<J> Parse(std::string_view text, bool whole) {
  J out;
  nlohmann::detail::json_sax_dom_parser<J> dom(out, /*allow_exceptions=*/false);
  DepthLimited<J, decltype(dom)> sax(dom);
  bool ok = false;
  try {
    ok = J::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, whole);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || dom.is_errored()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Json> ParseJson(std::string_view text) { return Parse<Json>(text, true); }

std::optional<nlohmann::json> ParseSortedJson(std::string_view text) { return Parse<nlohmann::json>(text, true); }

std::optional<Json> ParseFirstJson(std::string_view text) { return Parse<Json>(text, false); }

bool IsJson(std::string_view text) {
  nlohmann::detail::json_sax_acceptor<Json> acceptor;
  DepthLimited<Json, decltype(acceptor)> sax(acceptor);
  try {
    return Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    return false;
  }
}

Json SortedKeys(const Json& value) {
  // nlohmann::json keeps its members in a std::map; going through it sorts
  // every level at once.
  return Json(nlohmann::json(value));
}

Result<std::string> EncodeJson(const Json& value) {
  std::string out;
  if (auto r = AppendJson(out, value); !r) return Fail(r.error());
  return out;
}

}  // namespace kuv::base
