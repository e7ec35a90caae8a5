/*
 * Configures libcurl handles and receives what they deliver. A caller applies SetBasics, and where
 * needed UseTLS and Collect, to a handle before the transfer. The last two store the address of
 * the caller's object in the handle, and the callbacks cast it back to reach their state, so
 * results and refusal reasons appear in that object while the transfer runs.
 */
#include "curlhttp/curlhttp.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <algorithm>
#include <mutex>

#include "base/text.h"

namespace kuv::curlhttp {

void GlobalInit() {
  // Threads that arrive together wait here until the first has finished initialising.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SetBasics(CURL* easy, const std::string& url, char* errbuf) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this libcurl may use signals for its time-outs, which is unsafe in a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
}

namespace {

// Takes the place of OpenSSL's own chain check; 1 accepts the peer and 0 ends the handshake.
int VerifyPeer(X509_STORE_CTX* peer, void* arg) {
  auto* binding = static_cast<TLSBinding*>(arg);
  return binding->Setup->Verify(peer, binding->Refusal) ? 1 : 0;
}

CURLcode PrepareContext(CURL*, void* ssl_ctx, void* arg) {
  auto* binding = static_cast<TLSBinding*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!binding->Setup->Configure(ctx, binding->Refusal)) return CURLE_SSL_CERTPROBLEM;
  // With libcurl's peer check off, OpenSSL would otherwise carry on after a refused certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &VerifyPeer, binding);
  return CURLE_OK;
}

}  // namespace

void UseTLS(CURL* easy, TLSBinding& binding) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  // A resumed session presents no certificate again, so VerifyPeer would not be asked.
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &PrepareContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &binding);
}

bool SendsBody(std::string_view method, std::string_view body) {
  return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

HeaderList::HeaderList(const useragent::Headers& headers) {
  for (const auto& [name, value] : headers) {
    // "Name;" is how libcurl sends a header with an empty value.
    std::string line = value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
    // libcurl copies the line, so the local string may go out of scope.
    list_ = curl_slist_append(list_, line.c_str());
  }
}

HeaderList::~HeaderList() { curl_slist_free_all(list_); }

void HeaderList::Suppress(std::string_view name) {
  // "Name:" with nothing after the colon removes the header.
  list_ = curl_slist_append(list_, (std::string(name) + ":").c_str());
}

std::string HeaderValue(const useragent::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) return v;
  }
  return "";
}

namespace {

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collector*>(user);
  size_t len = size * n;
  std::string& body = *c->Body;
  // The min keeps the subtraction from wrapping when the body is already longer than the limit.
  // With a limit of 10, 8 bytes held and 5 arriving, room is 2: two bytes are kept and Cut is set.
  // A body that exactly fills the limit is not cut.
  size_t room = c->Limit - std::min(c->Limit, body.size());
  if (len > room) {
    body.append(data, room);
    c->Cut = true;
    return 0;  // stops the transfer: the rest is not read
  }
  body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collector*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    c->Headers->clear();
    std::string_view rest = base::TrimSpace(line);
    auto sp = rest.find(' ');
    // "HTTP/1.1 200 OK" leaves "200 OK"; a line without a space leaves the status empty.
    c->StatusLine = sp == std::string_view::npos ? "" : std::string(base::TrimSpace(rest.substr(sp + 1)));
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and adds nothing.
  if (colon != std::string_view::npos) {
    c->Headers->emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                             std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A value other than 0 makes libcurl abort the transfer.
  return static_cast<Collector*>(user)->Ctx->Done() ? 1 : 0;
}

}  // namespace

void Collect(CURL* easy, Collector& collector) {
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &collector);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &collector);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &collector);
  // Progress calls are off by default, and without them the end of the context would go unnoticed.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace kuv::curlhttp
