/*
 * Decides what the page commands may do and writes the JavaScript the shell runs in its pages. The
 * menu's argument is read by a streaming JSON reader, which sees repeated members that a parsed
 * object would hide, and two flags then choose the items. App windows are allowed by matching the
 * url against the gateway's address and checking the app's handle. The scripts share one bridge
 * object, `window.__KUV__`: the start script defines it, and later scripts deliver events or call
 * commands through it.
 */
#include "personal/core/pages.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "personal/core/acl.h"
#include "personal/core/places.h"

namespace kuv::personal {

namespace {

// Keeps the members' order and repeats, which nlohmann's object would fold.
class AtReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Values that are not booleans are passed on as nullopt, so that Value can decide by place
  // whether they matter: an unknown member may hold anything, a flag may not.
  bool null() override { return Value(std::nullopt); }
  bool boolean(bool v) override { return Value(v); }
  bool number_integer(number_integer_t) override { return Value(std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return Value(std::nullopt); }
  bool number_float(number_float_t, const string_t&) override { return Value(std::nullopt); }
  bool string(string_t&) override { return Value(std::nullopt); }
  bool binary(binary_t&) override { return Value(std::nullopt); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object_ = true;
    // A nested object or array is itself a value of the outer one, so it is judged before the
    // depth grows. {"x":{"editable":1}} passes: "x" is unknown, and what lies deeper is skipped.
    if (depth_ == 1) return Value(std::nullopt) && Enter();
    return Enter();
  }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) array_ = true;
    if (depth_ == 1) return Value(std::nullopt) && Enter();
    return Enter();
  }
  bool end_array() override { return Leave(); }
  bool key(string_t& k) override {
    // Deeper keys are left out, or they would replace the name of the member being read.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    error_ = "invalid args `at` for command `show_context_menu`: not JSON";
    return false;
  }

  std::string error_;
  bool editable = false;
  bool selection = false;
  bool object_ = false;
  bool array_ = false;

 private:
  bool Enter() {
    ++depth_;
    return true;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  bool Fail(std::string why) {
    error_ = fmt::format("invalid args `at` for command `show_context_menu`: {}", why);
    return false;
  }
  // Judges one value by its depth: at 0 the whole argument is a bare value and is refused, at 1 it
  // is a flag or an unknown member, and below that it is ignored. Returning false stops the
  // parser, and the sentence stays in `error_`.
  bool Value(std::optional<bool> v) {
    if (depth_ == 0) return Fail("expected a map or a sequence");
    if (depth_ > 1) return true;
    if (array_) {
      // Elements go by position: [true] sets `editable` and leaves `selection` false. The count is
      // tested before the type, so a third element is a length error whatever it is.
      if (items_ >= 2) return Fail("invalid length 3, expected at most 2 elements");
      if (!v) return Fail("invalid type: expected a boolean");
      (items_++ == 0 ? editable : selection) = *v;
      return true;
    }
    if (key_ != "editable" && key_ != "selection") return true;
    bool& seen = key_ == "editable" ? seen_editable_ : seen_selection_;
    // A repeat is refused even when both values agree.
    if (seen) return Fail(fmt::format("duplicate field `{}`", key_));
    seen = true;
    if (!v) return Fail("invalid type: expected a boolean");
    (key_ == "editable" ? editable : selection) = *v;
    return true;
  }

  int depth_ = 0;
  int items_ = 0;
  std::string key_;
  bool seen_editable_ = false;
  bool seen_selection_ = false;
};

}  // namespace

std::expected<std::vector<MenuItem>, std::string> ContextMenuItems(std::string_view at_json) {
  AtReader r;
  bool ok = false;
  try {
    // The final `true` asks for strict parsing: anything but white space after the value is an
    // error.
    ok = nlohmann::json::sax_parse(at_json, &r, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::unexpected(r.error_.empty() ? "invalid args `at` for command `show_context_menu`" : r.error_);
  // The order here is the order shown. With a selection in plain text the menu is Copy, separator,
  // Reload; with neither flag it is Reload alone, without a separator.
  std::vector<MenuItem> items;
  if (r.selection) items.push_back(MenuItem::kCopy);
  if (r.selection && r.editable) items.push_back(MenuItem::kCut);
  if (r.editable) {
    items.push_back(MenuItem::kPaste);
    items.push_back(MenuItem::kSelectAll);
  }
  if (!items.empty()) items.push_back(MenuItem::kSeparator);
  items.push_back(MenuItem::kReload);
  return items;
}

namespace {

// Lower-case letters, digits and underscores, at least one. Dots and percent signs fail, so
// neither ".." nor an escaped character gets into a window label.
bool ValidHandle(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::expected<AppWindowRequest, std::string> CheckAppWindow(const std::string* gateway, std::string_view url) {
  if (gateway == nullptr) return std::unexpected("the gateway has not started yet");
  constexpr std::string_view kRefused = "only an app of this installation opens in a window of its own";
  // The address is matched against a pattern made from itself, so that an unreadable gateway
  // address is told apart from a refused url.
  if (!UrlPatternMatches(fmt::format("{}/*", *gateway), *gateway)) {
    return std::unexpected("the gateway's address cannot be read");
  }
  // Same scheme, host and port as the gateway, and a path under /apps/.
  if (!UrlPatternMatches(fmt::format("{}/apps/*", *gateway), url)) return std::unexpected(std::string(kRefused));
  auto scheme_end = url.find("://");
  auto path_at = url.find('/', scheme_end + 3);
  std::string_view path = url.substr(path_at);
  path = path.substr(0, path.find_first_of("?#"));
  std::string_view rest = path.substr(6);
  std::string_view handle = rest.substr(0, rest.find('/'));
  if (!ValidHandle(handle)) return std::unexpected(std::string(kRefused));
  return AppWindowRequest{fmt::format("app-{}", handle), std::string(url)};
}

// Counts whole UTF-8 sequences, not bytes, so the cut at 80 never splits a character. Dropped
// control characters do not count towards the 80.
std::string AppWindowTitle(std::string_view title) {
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  while (i < title.size() && chars < 80) {
    auto c = static_cast<unsigned char>(title[i]);
    // The length is held to what is left, so a sequence broken off at the end is not read past.
    size_t len = std::min(Utf8SequenceLength(c), title.size() - i);
    uint32_t cp = c;
    // Two-byte sequences are decoded because U+0080 to U+009F are control characters too: C2 85
    // gives 0x85 and is dropped, C3 A9 gives 0xE9 and stays. Longer ones keep their lead byte,
    // 0xE0 or more, as `cp` and so pass.
    if (len == 2) cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(title[i + 1]) & 0x3Fu);
    bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
    if (!control) {
      out.append(title.substr(i, len));
      ++chars;
    }
    i += len;
  }
  return out.empty() ? "App" : out;
}

// Both texts are dumped as JSON strings, which makes them quoted JavaScript literals. The token
// stays inside the closure and goes out with each message.
std::string PageStartScript(std::string_view appearance, std::string_view token) {
  nlohmann::json a = std::string(appearance);
  nlohmann::json t = std::string(token);
  // Braces are doubled for fmt. Binary arguments travel as base64 in `body`, turned into text
  // 32768 bytes at a time because a call takes a limited number of arguments; others go in `args`.
  // `deliver` walks a copy of the list, so a listener may remove itself, and one that throws does
  // not stop the rest. "painted" is sent two animation frames after the first content is painted.
  return fmt::format(R"(window.__KUV_APPEARANCE__ = {};
(function () {{
  var token = {};
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kuv;
  var listeners = {{}};
  function invoke(name, args, options) {{
    if (!handler) return Promise.reject("this page cannot reach the program");
    var message = {{token: token, name: String(name)}};
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {{
      var bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      var raw = "";
      for (var i = 0; i < bytes.length; i += 32768) raw += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
      message.body = btoa(raw);
    }} else {{
      message.args = args === undefined ? {{}} : args;
    }}
    var headers = options && options.headers;
    if (headers) {{
      message.headers = {{}};
      var put = function (value, key) {{ message.headers[String(key).toLowerCase()] = String(value); }};
      if (typeof headers.forEach === "function") headers.forEach(put);
      else Object.keys(headers).forEach(function (key) {{ put(headers[key], key); }});
    }}
    return handler.postMessage(JSON.stringify(message))
      .then(function (text) {{
        var answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      }});
  }}
  function listen(event, handler) {{
    (listeners[event] = listeners[event] || []).push(handler);
    return function () {{
      listeners[event] = (listeners[event] || []).filter(function (h) {{ return h !== handler; }});
    }};
  }}
  function deliver(event, payload) {{
    (listeners[event] || []).slice().forEach(function (h) {{ try {{ h({{event: event, payload: payload}}); }} catch (e) {{}} }});
  }}
  Object.defineProperty(window, "__KUV__", {{value: Object.freeze({{invoke: invoke, listen: listen, deliver: deliver}})}});
  var watch = setInterval(function () {{
    if (performance.getEntriesByName("first-contentful-paint").length === 0) return;
    clearInterval(watch);
    requestAnimationFrame(function () {{ requestAnimationFrame(function () {{ invoke("painted", {{}}).catch(function () {{}}); }}); }});
  }}, 16);
}})();
)",
                     a.dump(), t.dump());
}

// fmt writes a uint8_t as a number, not a character: 40 gives `__kuvProgress(40)`. A page without
// the function ignores the script.
std::string ProgressScript(uint8_t percent) {
  return fmt::format("if (typeof window.__kuvProgress === 'function') window.__kuvProgress({});", percent);
}

std::string FailureScript(std::string_view sentence) {
  nlohmann::json s = std::string(sentence);
  return fmt::format(
      "(function () {{ var s = document.getElementById('status'); if (s) {{ s.textContent = {}; s.className = "
      "'failed'; }} }})();",
      s.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

// The page's own function comes first; without it the bridge reports the end of waiting directly.
std::string FinishWaitingScript() {
  return "if (typeof window.__kuvDone === 'function') { window.__kuvDone(); } else if (window.__KUV__) { "
         "window.__KUV__.invoke('waiting_finished', {}); }";
}

// The event name is quoted here, but `payload_json` is pasted in as it stands and must already be
// JSON, as NoticeOpenJson returns it.
std::string EventScript(std::string_view event, std::string_view payload_json) {
  nlohmann::json e = std::string(event);
  return fmt::format("if (window.__KUV__) window.__KUV__.deliver({}, {});", e.dump(), payload_json);
}

}  // namespace kuv::personal
