/*
 * Turns a phone's messages into checked work on this computer. ReadFromPhone parses bytes into a
 * FromPhone, and DispatchFromPhone acts on it: plain and streaming requests are forwarded at once,
 * while an upload is opened by a request, filled by chunks and forwarded at its end message.
 * CheckRequest lets through only what the route table lists. PhoneRequests carries the state
 * between messages: open uploads by id, the number of requests in flight and the current live
 * view. Refused requests and chunks are reported under the message's id and do not end the
 * session.
 */
#include "shared/remote/requests.h"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

#include "handshake/strictjson.h"

namespace kuv::desktop::remote {

namespace {

using RequestsKind = FromPhone::Kind;

// One row serves both wire forms: the object form looks members up by name, the array form by
// position. Reordering a row's members therefore changes what the array form means.
struct KindName {
  std::string_view name;
  RequestsKind kind;
  // Its members in their order, for the array form too.
  std::vector<std::string_view> members;
};

// Built once and kept for the life of the program, so the pointers KindOf returns stay valid.
const std::array<KindName, 6>& Kinds() {
  static const std::array<KindName, 6> kinds = {{
      {"request", RequestsKind::kRequest, {"id", "method", "path", "body"}},
      {"chunk", RequestsKind::kChunk, {"id", "data"}},
      {"end", RequestsKind::kEnd, {"id"}},
      {"drop", RequestsKind::kDrop, {"id"}},
      {"live", RequestsKind::kLive, {"on"}},
      {"topic", RequestsKind::kTopic, {"topic", "on"}},
  }};
  return kinds;
}

// Checks one member's type and stores it in its field. Both wire forms go through here, so they
// share their rules and error words.
std::expected<void, std::string> Take(FromPhone& m, std::string_view member, const nlohmann::json& v) {
  if (member == "id") {
    if (!v.is_number_unsigned()) {
      // Accepts a non-negative number that the JSON value happens to hold as signed. -1 fails
      // here, and so does 1.0, which is held as a float.
      if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        m.id = static_cast<uint64_t>(v.get<int64_t>());
        return {};
      }
      return std::unexpected(std::string("`id` is not a whole number from 0 to 18446744073709551615"));
    }
    m.id = v.get<uint64_t>();
  } else if (member == "on") {
    if (!v.is_boolean()) return std::unexpected(std::string("`on` is not true or false"));
    m.on = v.get<bool>();
  } else if (member == "body") {
    // A null body leaves the field empty, the same as a body left out.
    if (!v.is_null()) m.body = v;
  } else {
    if (!v.is_string()) return std::unexpected(fmt::format("`{}` is not a string", member));
    // The last arm takes every remaining name, so a new string member needs its own arm or it
    // would land in `topic`.
    auto& into = member == "method" ? m.method : member == "path" ? m.path : member == "data" ? m.data : m.topic;
    into = v.get<std::string>();
  }
  return {};
}

const KindName* KindOf(const nlohmann::json& t) {
  // Must come before get_ref, which throws when the value is not a string.
  if (!t.is_string()) return nullptr;
  for (const auto& k : Kinds()) {
    if (k.name == t.get_ref<const std::string&>()) return &k;
  }
  return nullptr;
}

constexpr std::string_view kNotAKind = "a message of no kind a phone sends";

// Expects a prefix of exactly three characters followed by 22 more. The allowed characters leave
// out `/`, `?`, `%` and `.`, so an identifier cannot add a path segment or start a query.
bool IsIdentifier(std::string_view text, std::string_view prefix) {
  if (text.size() != 25 || !text.starts_with(prefix)) return false;
  for (char c : text.substr(3)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

struct PhoneRoute {
  std::string_view method;
  std::string_view path;
  // The query keys the route accepts; an empty list refuses every key.
  std::vector<std::string_view> keys;
  RouteKind kind;
  // What "{}" stands for: "ch_" or "at_".
  std::string_view identifier;
  // Copied into the checked request; only the /v1/chat/stream row sets it.
  bool turn = false;
};

// The full list of what a phone may ask for. Anything without a row is refused, so adding a row
// opens that route to phones.
const std::vector<PhoneRoute>& Routes() {
  using enum RouteKind;
  static const std::vector<PhoneRoute> routes = {
      {"GET", "/v1/setup", {}, kPlain, {}},
      {"GET", "/v1/meta", {}, kPlain, {}},
      {"GET", "/v1/chat/chats", {"q", "limit"}, kPlain, {}},
      {"POST", "/v1/chat/chats/create", {}, kPlain, {}},
      {"POST", "/v1/chat/chats/update/{}", {}, kPlain, "ch_"},
      {"POST", "/v1/chat/chats/delete/{}", {}, kPlain, "ch_"},
      {"POST", "/v1/chat/chats/compact/{}", {}, kPlain, "ch_"},
      {"POST", "/v1/chat/history", {}, kPlain, {}},
      {"POST", "/v1/chat/stream", {}, kStream, {}, true},
      {"POST", "/v1/chat/attach", {}, kStream, {}},
      {"POST", "/v1/chat/cancel", {}, kPlain, {}},
      {"POST", "/v1/chat/say", {}, kPlain, {}},
      {"POST", "/v1/chat/approval-mode", {}, kPlain, {}},
      {"POST", "/v1/chat/delegation", {}, kPlain, {}},
      {"POST", "/v1/chat/delegation/cancel", {}, kPlain, {}},
      {"POST", "/v1/chat/fleet", {}, kPlain, {}},
      {"POST", "/v1/chat/tool-call", {}, kPlain, {}},
      {"POST", "/v1/chat/uploads", {}, kUpload, {}},
      {"GET", "/v1/chat/uploads/{}", {}, kDownload, "at_"},
      {"POST", "/v1/chat/transcribe", {}, kUpload, {}},
  };
  return routes;
}

// The identifier that fits the row's "{}", or nothing.
std::optional<std::string> Fits(const PhoneRoute& row, std::string_view path) {
  auto hole = row.path.find("{}");
  if (hole == std::string_view::npos) {
    // An empty string means a match with nothing to fill in, so callers must test the optional and
    // not the text.
    if (path == row.path) return std::string();
    return std::nullopt;
  }
  auto before = row.path.substr(0, hole);
  auto after = row.path.substr(hole + 2);
  // The size test keeps the two fixed parts from overlapping, without which the length computed
  // below could wrap round. For /v1/chat/chats/update/{} the middle is all that follows the last
  // slash, and it must be 25 characters.
  if (path.size() < before.size() + after.size() || !path.starts_with(before) || !path.ends_with(after)) {
    return std::nullopt;
  }
  auto middle = path.substr(before.size(), path.size() - before.size() - after.size());
  if (!IsIdentifier(middle, row.identifier)) return std::nullopt;
  return std::string(middle);
}

// Gives -1 for anything that is not a hex digit, which callers must test before shifting.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte sets how many continuation bytes follow, and each adds six bits. C3 A9 starts with
// cp = 3 and gives 3 * 64 + 41 = E9.
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0U) == 0xC0) {
      n = 1;
      cp = c & 0x1FU;
    } else if ((c & 0xF0U) == 0xE0) {
      n = 2;
      cp = c & 0x0FU;
    } else if ((c & 0xF8U) == 0xF0) {
      n = 3;
      cp = c & 0x07U;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text is refused, not read past.
      if (i + k >= s.size()) return false;
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0U) != 0x80) return false;
      cp = (cp << 6U) | (d & 0x3FU);
    }
    // The least code point for each number of continuation bytes, which refuses overlong forms: C0
    // 80 decodes to 0, below 0x80. Surrogates fail too, such as ED A0 80, which gives D800.
    constexpr std::array<uint32_t, 4> kLeast = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::expected<std::string, std::string> DecodeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%') {
      // Both digits must exist: "%4" has size 2 and fails at i = 0, while "%41" has size 3 and
      // passes.
      if (i + 2 >= v.size()) return std::unexpected(std::string("a broken query"));
      int hi = HexDigit(v[i + 1]);
      int lo = HexDigit(v[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(std::string("a broken query"));
      out += static_cast<char>((hi << 4) | lo);
      // Skips the two digits; the loop's own step skips the percent sign.
      i += 2;
    } else {
      out += v[i];
    }
  }
  // Checked after decoding, because escapes can produce bytes the raw text did not show, as "%FF"
  // does.
  if (!IsUtf8(out)) return std::unexpected(std::string("a query that is not text"));
  return out;
}

std::optional<std::string> DecodeStandardB64(std::string_view text) {
  // Every 4 characters give at most 3 bytes, and the extra 3 cover a remainder. Eight characters
  // reserve 9 bytes and fill at most 6; the true length replaces this below.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t n = 0;
  // Takes the standard alphabet with padding. With no end pointer given, sodium fails unless the
  // whole text was consumed, so trailing characters are an error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &n,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// The fallback also covers a body that is no object and a member of another type, so a malformed
// name or type never refuses an upload.
std::string MemberText(const std::optional<nlohmann::json>& body, const char* key, std::string fallback) {
  if (body && body->is_object()) {
    auto it = body->find(key);
    if (it != body->end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Summed afresh on each call, so no counter has to be kept in step when uploads are erased or
// replaced.
size_t PendingBytes(const std::map<uint64_t, PendingUpload>& uploads) {
  size_t total = 0;
  for (const auto& [id, u] : uploads) total += u.file.bytes.size();
  return total;
}

}  // namespace

std::expected<FromPhone, std::string> ReadFromPhone(std::string_view bytes) {
  auto parsed = handshake::ReadStrictJson(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  FromPhone m;
  if (parsed->is_array()) {
    // Must come before the read of element 0.
    if (parsed->empty()) return std::unexpected(std::string(kNotAKind));
    const auto* k = KindOf((*parsed)[0]);
    if (k == nullptr) return std::unexpected(std::string(kNotAKind));
    // The extra one is the kind's name: `["chunk", 7, "AAAA"]` has 3 elements for 2 members. Every
    // position must be present here, so a request without a body sends null.
    if (parsed->size() != k->members.size() + 1) {
      return std::unexpected(
          fmt::format("a `{}` of {} members, not {}", k->name, parsed->size() - 1, k->members.size()));
    }
    m.kind = k->kind;
    for (size_t i = 0; i < k->members.size(); ++i) {
      if (auto took = Take(m, k->members[i], (*parsed)[i + 1]); !took) return std::unexpected(took.error());
    }
    return m;
  }
  if (!parsed->is_object()) return std::unexpected(std::string("a message that is not an object"));
  auto t = handshake::Member(*parsed, "t");
  if (!t) return std::unexpected(t.error());
  const auto* k = KindOf(**t);
  if (k == nullptr) return std::unexpected(std::string(kNotAKind));
  m.kind = k->kind;
  // Walks the kind's own list, so members the kind does not name are not read.
  for (auto member : k->members) {
    auto it = parsed->find(member);
    if (it == parsed->end()) {
      // The one member that may be left out of the object form.
      if (member == "body") continue;
      return std::unexpected(fmt::format("missing field `{}`", member));
    }
    if (auto took = Take(m, member, *it); !took) return std::unexpected(took.error());
  }
  return m;
}

// Builds the result from the matching row and not from the phone's text: only the checked
// identifier and the decoded query values are carried over. The first row whose method and path
// both fit decides, and a bad query then refuses the request without trying further rows.
std::expected<CheckedRequest, std::string> CheckRequest(std::string_view method, std::string_view path) {
  auto mark = path.find('?');
  auto route = path.substr(0, mark);
  auto query = mark == std::string_view::npos ? std::string_view() : path.substr(mark + 1);
  for (const auto& row : Routes()) {
    if (row.method != method) continue;
    auto identifier = Fits(row, route);
    if (!identifier) continue;
    CheckedRequest checked;
    checked.method = std::string(row.method);
    checked.turn = row.turn;
    checked.kind = row.kind;
    checked.path = std::string(row.path);
    if (auto hole = checked.path.find("{}"); hole != std::string::npos) checked.path.replace(hole, 2, *identifier);
    // Covers a path with no question mark and one that ends in it.
    if (query.empty()) return checked;
    size_t start = 0;
    // "q=a+b&limit=5" becomes q with "a b" and then limit with "5". Keys are compared as sent,
    // without decoding. A trailing `&` leaves an empty last piece, whose empty key no row accepts.
    for (;;) {
      auto amp = query.find('&', start);
      auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      auto eq = piece.find('=');
      auto key = piece.substr(0, eq);
      // A key without `=` gets an empty value.
      auto value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      if (std::find(row.keys.begin(), row.keys.end(), key) == row.keys.end()) {
        return std::unexpected(fmt::format("{} does not take `{}`", row.path, key));
      }
      auto decoded = DecodeValue(value);
      if (!decoded) return std::unexpected(decoded.error());
      checked.query.emplace_back(std::string(key), std::move(*decoded));
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
    return checked;
  }
  return std::unexpected(fmt::format("{} {} is not something this computer does for a phone", method, route));
}

// Returns a request only when forwarding was started. Nothing comes back for refusals, which have
// already been reported, or for messages that merely change the state in `s`.
std::optional<InFlightRequest> DispatchFromPhone(FromPhone m, PhoneRequests& s) {
  auto report = [&](std::string reason) { ReportRequestFailure(s.ex, s.queue, m.id, std::move(reason)); };
  switch (m.kind) {
    case RequestsKind::kRequest: {
      auto checked = CheckRequest(m.method, m.path);
      if (!checked) {
        report(checked.error());
        return std::nullopt;
      }
      // An upload is only opened here and does not count against the requests in flight until its
      // end message arrives.
      if (checked->kind == RouteKind::kUpload) {
        // An id that is already open adds no entry, so it passes even at the limit;
        // insert_or_assign then discards the bytes gathered under it.
        if (!s.uploads.contains(m.id) && s.uploads.size() >= kUploadsAtOnce) {
          report(std::string(kTooLarge));
          return std::nullopt;
        }
        PendingUpload pending{std::move(*checked), {}};
        pending.file.name = MemberText(m.body, "name", "file");
        pending.file.type = MemberText(m.body, "type", "application/octet-stream");
        s.uploads.insert_or_assign(m.id, std::move(pending));
        return std::nullopt;
      }
      if (s.in_flight >= kRequestsInFlight) {
        report(std::string(kTooManyRequests));
        return std::nullopt;
      }
      return StartForwarding(s, m.id, std::move(*checked), std::move(m.body), std::nullopt);
    }
    case RequestsKind::kChunk: {
      auto it = s.uploads.find(m.id);
      if (it == s.uploads.end()) {
        report("a part of a file nobody asked to send");
        return std::nullopt;
      }
      auto bytes = DecodeStandardB64(m.data);
      if (!bytes) {
        // Dropping the whole upload means that later chunks for this id are answered as parts of a
        // file nobody asked to send.
        s.uploads.erase(it);
        report("a part of a file that is not base64");
        return std::nullopt;
      }
      // Refers into the map entry, so it must not be used once that entry is erased.
      auto& file = it->second.file.bytes;
      // The limits count decoded bytes. The pending total already includes this file's earlier
      // parts, so only the new part is added to it.
      if (file.size() + bytes->size() > kUploadMost || PendingBytes(s.uploads) + bytes->size() > kUploadsTotalMost) {
        s.uploads.erase(it);
        report(std::string(kTooLarge));
        return std::nullopt;
      }
      file += *bytes;
      return std::nullopt;
    }
    case RequestsKind::kEnd: {
      auto it = s.uploads.find(m.id);
      if (it == s.uploads.end()) {
        report("the end of a file nobody asked to send");
        return std::nullopt;
      }
      // Taken out of the map before the limit is checked, so a refusal also frees the bytes and
      // the phone has to send the file again.
      auto pending = std::move(it->second);
      s.uploads.erase(it);
      if (s.in_flight >= kRequestsInFlight) {
        report(std::string(kTooManyRequests));
        return std::nullopt;
      }
      return StartForwarding(s, m.id, std::move(pending.request), std::nullopt, std::move(pending.file));
    }
    case RequestsKind::kLive: {
      // A fresh view starts before the one it replaces stops, with no topics.
      std::optional<LiveView> fresh;
      if (m.on) fresh = StartLiveView(s.ex, s.gateway, s.queue, s.live_options);
      // With `on` false, `fresh` is empty and this just ends the current view. With `on` true it
      // replaces one that is already running.
      s.live = std::move(fresh);
      return std::nullopt;
    }
    case RequestsKind::kTopic:
      // Without a live view the topic is ignored and nothing is reported.
      if (s.live) s.live->Topic(m.topic, m.on);
      return std::nullopt;
    case RequestsKind::kDrop: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kuv::desktop::remote
