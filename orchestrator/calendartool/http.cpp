/*
 * Carries out one HTTP exchange per call over a fresh libcurl handle and turns the outcome into a
 * response or an error. Do first settles the time limit, then sets up headers, trust, method and
 * body, runs the transfer, and reads the result back from a Collector that was given the
 * response's body and headers to fill. A transfer halted because the body reached its limit still
 * counts as an answer. ReasonPhrase completes status lines that lack words, while IsRedirect and
 * Resolve serve callers that follow redirects themselves.
 */
#include "calendartool/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

#include "base/text.h"
#include "curlhttp/curlhttp.h"

namespace kuv::calendartool {

std::string HTTPResponse::Header(std::string_view name) const { return curlhttp::HeaderValue(Headers, name); }

// Names are compared without regard to ASCII case, so "set-cookie" finds "Set-Cookie". A header
// that is absent gives an empty list.
std::vector<std::string> HTTPResponse::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers) {
    if (base::EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

Client::Client(ClientOptions options) : options_(std::move(options)) { curlhttp::GlobalInit(); }

base::Result<HTTPResponse> Client::Do(const base::Context& ctx, const HTTPRequest& req) const {
  // The tighter of the client's timeout and the context's deadline wins: with 60 s configured and
  // 5 s left, the limit is 5000 ms.
  auto limit = options_.Timeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    limit = std::min(limit, left);
  }
  // The cast above drops fractions, so less than a millisecond left becomes 0. libcurl reads a
  // timeout of 0 as no timeout, so such a request has to stop here.
  if (limit.count() <= 0) return base::Fail(base::Errorf("the request ran out of time: {}", base::ErrDeadlineExceeded));

  HTTPResponse response;
  curlhttp::Collector x(ctx, response.Body, response.Headers, req.Limit);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::Fail("the HTTP client could not start");
  // libcurl writes its message here during the transfer, so the buffer has to outlive the handle.
  // Starting zeroed lets the error path below tell whether anything was written.
  char detail[CURL_ERROR_SIZE] = {};
  useragent::Headers headers = req.Headers;
  useragent::Set(headers);
  curlhttp::HeaderList lines(headers);
  lines.Suppress("Expect");

  curlhttp::SetBasics(curl, req.URL, detail);
  // An empty string turns proxying off, even when the environment variables name a proxy; leaving
  // the option unset would let them apply.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines.get());
  curlhttp::Collect(curl, x);
  // The request's own authorities take precedence over the client's CAFile; the two are not
  // combined.
  if (!req.CACert.empty()) {
    // Only the given authorities: neither the bundle nor the folder of the
    // system's trust store is read besides them.
    curl_blob blob{.data = const_cast<char*>(req.CACert.data()), .len = req.CACert.size(), .flags = CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  } else if (!options_.CAFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.CAFile.c_str());
  }
  // NOBODY stops libcurl from waiting for a body that a HEAD answer doesn't carry. A plain GET
  // needs no option, but a GET with a body must name its method, because POSTFIELDS below would
  // otherwise make it a POST.
  if (req.Method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.Method != "GET" || !req.Body.empty()) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (curlhttp::SendsBody(req.Method, req.Body) || !req.Body.empty()) {
    // The explicit size lets a body contain zero bytes. POSTFIELDS keeps only the pointer, so the
    // request's body must stay unchanged until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.Body.data());
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  // A cancelled context is reported with its own error, ahead of the general failure below.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return base::Fail(*ctx.Err());
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return base::Fail(base::Errorf("the request ran out of time: {}", base::ErrDeadlineExceeded));
  }
  response.Cut = x.Cut;
  response.StatusLine = x.StatusLine;
  // Stopping at the limit makes libcurl return an error code, yet the part already read is a
  // usable answer, with Cut telling the caller about it.
  if (rc != CURLE_OK && !x.StoppedAtLimit(rc)) {
    return base::Fail(std::string(detail[0] != '\0' ? detail : curl_easy_strerror(rc)));
  }
  response.Status = static_cast<int>(status);
  std::string reason = ReasonPhrase(response.Status);
  // HTTP/2 sends no reason phrase, so a bare "404" becomes "404 Not Found", and a code without a
  // known phrase stays a number.
  if (response.StatusLine.empty() || response.StatusLine == std::to_string(response.Status)) {
    response.StatusLine =
        reason.empty() ? std::to_string(response.Status) : fmt::format("{} {}", response.Status, reason);
  }
  return response;
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Resolve(std::string_view base_url, std::string_view reference) {
  auto b = boost::urls::parse_uri(base_url);
  auto r = boost::urls::parse_uri_reference(reference);
  if (!b || !r) return "";
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out)) return "";
  return std::string(out.buffer());
}

}  // namespace kuv::calendartool
