/*
 * Sends requests to vendors with retries, and builds and reads the bodies that go with them. Send
 * repeats a request while the failure looks passing, waiting as long as the answer asks or else a
 * growing random time, and gives up when the context ends. The other helpers are independent of it
 * and keep no state between calls.
 */
#include "provider/transport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "crypto/random.h"

namespace kuv::provider {

using base::Fail;

namespace {

constexpr size_t kMaxJsonAnswer = 64u << 20;

// Other statuses, such as 400 or 404, fail on the first answer unless the vendor's x-should-retry
// header says "true".
bool RetryableStatus(int status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

bool RetryableNet(const base::Error& err) {
  auto net = base::As<provider::outbound::NetError>(err);
  if (!net) return false;
  return net->Kind == provider::outbound::NetErrorKind::kDial ||
         net->Kind == provider::outbound::NetErrorKind::kTransfer;
}

// What the answer asks for, when it asks for a reasonable wait.
std::optional<std::chrono::milliseconds> AskedWait(const provider::outbound::Response& resp) {
  // The whole trimmed value must be a number: "2" parses, while an empty value or an HTTP date
  // gives nothing and leaves the wait to Backoff.
  auto parse = [](std::string_view s) -> std::optional<double> {
    s = base::TrimSpace(s);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  std::optional<double> ms;
  if (auto v = parse(resp.HeaderValue("retry-after-ms"))) {
    ms = *v;
  } else if (auto s = parse(resp.HeaderValue("retry-after"))) {
    // This header counts in seconds, so "1.5" becomes 1500 ms.
    ms = *s * 1000;
  }
  // A wait over a minute is ignored, not shortened. With retry-after-ms at 90000 the result is
  // nothing, even if retry-after holds a usable value.
  if (!ms || *ms < 0 || *ms > 60000) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(*ms));
}

// Doubles from half a second up to 8 s, then takes off up to a quarter so that clients do not
// retry in step: retry 0 waits about 375 to 500 ms, retry 4 and later 6 to 8 s. The generator is
// per thread and needs no lock.
std::chrono::milliseconds Backoff(int retry) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  double seconds = std::min(0.5 * std::pow(2.0, retry), 8.0);
  double jitter = 1.0 - std::uniform_real_distribution<double>(0, 0.25)(rng);
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * jitter * 1000));
}

}  // namespace

base::Result<provider::outbound::Response> Send(const base::Context& ctx, provider::outbound::Client& client,
                                                const provider::outbound::Request& req, ErrorAnswer error_answer) {
  for (int attempt = 0;; ++attempt) {
    // Attempts count from 0, so at most kMaxRetries + 1 requests go out.
    bool last = attempt >= kMaxRetries;
    std::chrono::milliseconds wait{0};
    auto resp = client.Do(ctx, req);
    if (!resp) {
      if (last || !RetryableNet(resp.error())) return Fail(resp.error());
      wait = Backoff(attempt);
    } else if (resp->Status >= 200 && resp->Status < 300) {
      return std::move(*resp);
    } else {
      std::string should = resp->HeaderValue("x-should-retry");
      // The header overrules the status in both directions; with any value but "true" or "false",
      // the status decides.
      bool retry = should == "true" || (should != "false" && RetryableStatus(resp->Status));
      if (last || !retry) return Fail(error_answer(ctx, req, *resp));
      wait = AskedWait(*resp).value_or(Backoff(attempt));
    }
    // The wait ends early when the context does, and the context's error is then returned in place
    // of the last failure.
    if (ctx.WaitFor(wait)) return Fail(base::Wrap(fmt::format("{} {}", req.Method, base::Quote(req.URL)), *ctx.Err()));
  }
}

// Invalid UTF-8 in a string is written as the replacement character; the default handler would
// throw.
std::string JsonBody(const base::Json& j) { return j.dump(-1, ' ', false, base::Json::error_handler_t::replace); }

base::Result<base::Json> ReadJson(const base::Context& ctx, provider::outbound::Response& resp) {
  auto body = provider::outbound::ReadAll(ctx, *resp.Body, kMaxJsonAnswer);
  if (!body) return Fail(body.error());
  auto j = base::ParseJson(*body);
  if (!j) return Fail("the answer is not JSON");
  return std::move(*j);
}

// Exactly one slash joins the two: "a//" and "/b" give "a/b", and an empty route leaves "a/".
std::string JoinURL(std::string_view base, std::string_view route) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!route.empty() && route.front() == '/') route.remove_prefix(1);
  out.push_back('/');
  out.append(route);
  return out;
}

base::Result<Multipart> FormData(const std::vector<std::pair<std::string, std::string>>& fields,
                                 std::string_view file_field, std::string_view file_name, std::string_view file_bytes) {
  auto rnd = crypto::RandomBytes(12);
  if (!rnd) return Fail(base::Wrap("form boundary", rnd.error()));
  // The file's bytes are not searched for the boundary; 12 random bytes, 24 hex digits, make a
  // clash with them negligible.
  std::string boundary = "kuv" + base::HexEncode(*rnd);
  auto quoted = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      // A line break inside a name would end the header line early, so it is dropped.
      if (c == '\r' || c == '\n') continue;
      out.push_back(c);
    }
    return out;
  };
  Multipart m;
  m.ContentType = "multipart/form-data; boundary=" + boundary;
  for (const auto& [name, value] : fields) {
    m.Body +=
        fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, quoted(name), value);
  }
  m.Body += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, quoted(file_field), quoted(file_name));
  m.Body.append(file_bytes);
  // The leading line break belongs to the delimiter, not to the file, and the trailing "--" marks
  // the end of the form.
  m.Body += fmt::format("\r\n--{}--\r\n", boundary);
  return m;
}

std::string TextFilePart(std::string_view file_name, std::string_view bytes) {
  return fmt::format("{}:\n\n{}", file_name, bytes);
}

}  // namespace kuv::provider
