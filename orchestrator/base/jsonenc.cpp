/*
 * Writes JSON values as compact text and reads text back into values under a nesting limit.
 * Writing recurses through AppendJson, which hands strings and object keys to AppendJsonString.
 * Reading puts DepthLimited between nlohmann's SAX parser and a handler that either builds a
 * value, as in Parse, or merely accepts events, as in IsJson. ReadJson parses a second time after
 * a failure, because the first pass reports no reason. The optional and discarded forms differ
 * just in how they show that failure.
 */
#include "base/jsonenc.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace kuv::base {
namespace {

// ASCII bytes written as they are.
constexpr bool Plain(unsigned char c) {
  // DEL (0x7F) passes as plain, since JSON demands escapes just for control characters below 0x20.
  // Bytes from 0x80 up are excluded because they must be decoded as UTF-8 first.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

// Uses one level of call stack per level of nesting and has no limit of its own. Parsed values are
// bounded by kMaxJsonDepth; a value built in code has to stay shallow by itself.
Result<void> AppendJson(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    // A discarded value, such as ParseJsonValue gives for bad text, is written as null and raises
    // no error.
    case Json::value_t::discarded: out += "null"; return {};
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case Json::value_t::number_integer: out += fmt::format("{}", v.get<int64_t>()); return {};
    case Json::value_t::number_unsigned: out += fmt::format("{}", v.get<uint64_t>()); return {};
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Both checks come before FormatNumber, so it is handed finite numbers only.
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
        // An early return leaves the opening bracket and the earlier items in `out`; EncodeJson
        // drops that partial text.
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
    // Takes the longest run of plain bytes in one append. When the run is empty, the byte at i
    // needs an escape or decoding, and the code below moves i forward by at least one.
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
    // Zero marks bytes that do not decode. Skipping a single byte lets decoding resume at the next
    // one, so a bad sequence can yield several replacement characters: ED A0 80 gives three.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // Other valid characters keep their UTF-8 bytes, so C3 A9 is copied as it stands.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

namespace {

// Builds a value of type J, whose object type decides whether members keep the written order or
// are sorted. `whole` false accepts text after the first value.
template <typename J>
std::optional<J> Parse(std::string_view text, bool whole) {
  J out;
  nlohmann::detail::json_sax_dom_parser<J> dom(out, /*allow_exceptions=*/false);
  // Holds a reference to `dom`, which in turn fills `out`, so the three must be declared in this
  // order and live through the parse.
  detail::DepthLimited<J, decltype(dom)> sax(dom);
  bool ok = false;
  try {
    ok = J::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, whole);
  } catch (const std::exception&) {
    ok = false;
  }
  // Both tests matter to the result: when DepthLimited refuses a level, parse_error is not called
  // and `dom` notes no error, so `ok` alone carries the refusal.
  if (!ok || dom.is_errored()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Json> ParseJson(std::string_view text) { return Parse<Json>(text, true); }

std::optional<nlohmann::json> ParseSortedJson(std::string_view text) { return Parse<nlohmann::json>(text, true); }

std::optional<Json> ParseFirstJson(std::string_view text) { return Parse<Json>(text, false); }

bool IsJson(std::string_view text) {
  nlohmann::detail::json_sax_acceptor<Json> acceptor;
  return ParseJsonEvents(text, acceptor);
}

Json ParseJsonValue(std::string_view text) {
  auto v = ParseJson(text);
  // The text "null" gives a null value, which is_discarded() tells apart from a failed parse.
  return v ? std::move(*v) : Json(Json::value_t::discarded);
}

nlohmann::json ParseSortedJsonValue(std::string_view text) {
  auto v = ParseSortedJson(text);
  return v ? std::move(*v) : nlohmann::json(nlohmann::json::value_t::discarded);
}

const Error ErrJsonTooDeep = Error::Sentinel(fmt::format("the JSON nests deeper than {} levels", kMaxJsonDepth));

namespace {

// Takes every event and keeps the reader's words for the first fault.
struct SyntaxNoted {
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
  // Stays empty when the text has no syntax fault; ReadJson relies on that to recognise excess
  // depth.
  std::string said;

  // The names nlohmann's SAX parser calls.
  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return true; }
  bool boolean(bool /*v*/) { return true; }
  bool number_integer(Json::number_integer_t /*v*/) { return true; }
  bool number_unsigned(Json::number_unsigned_t /*v*/) { return true; }
  bool number_float(Json::number_float_t /*v*/, const string_t& /*s*/) { return true; }
  bool string(string_t& /*v*/) { return true; }
  bool binary(binary_t& /*v*/) { return true; }
  bool key(string_t& /*v*/) { return true; }
  bool start_object(std::size_t /*n*/) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t /*n*/) { return true; }
  bool end_array() { return true; }
  template <typename Exception>
  bool parse_error(std::size_t /*at*/, const std::string& /*token*/, const Exception& ex) {
    std::string_view text = ex.what();
    // Without the library's "[json.exception.parse_error.101] " tag.
    if (size_t tag = text.find("] "); text.starts_with("[") && tag != std::string_view::npos) {
      text.remove_prefix(tag + 2);
    }
    // Copies the words, because the view points into the exception, which does not outlive the
    // parse.
    said = text;
    return false;
  }
  // NOLINTEND(readability-identifier-naming)
};

}  // namespace

Result<Json> ReadJson(std::string_view text) {
  if (auto v = ParseJson(text)) return std::move(*v);
  // The reader keeps no stack of its own: a text of any depth is only
  // looked at here, never built.
  SyntaxNoted noted;
  try {
    // Its answer is false here: the text failed to parse above, and `noted`
    // holds why.
    Json::sax_parse(text, &noted, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    noted.said = e.what();
  }
  // The text failed under the depth limit but raised no complaint without it, so depth is the
  // cause left. A text that is both too deep and malformed reports its syntax fault instead.
  if (noted.said.empty()) return Fail(ErrJsonTooDeep);
  return Fail(noted.said);
}

Json SortedKeys(const Json& value) {
  // nlohmann::json keeps its members in a std::map; going through it sorts
  // every level at once.
  return Json(nlohmann::json(value));
}

Result<std::string> EncodeJson(const Json& value) {
  std::string out;
  // The error is wrapped anew because the two Result types differ.
  if (auto r = AppendJson(out, value); !r) return Fail(r.error());
  return out;
}

}  // namespace kuv::base
