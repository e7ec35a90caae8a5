#include "curlhttp/curlhttp.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <mutex>

#include "base/text.h"

namespace kuv::curlhttp {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SetBasics(CURL* easy, const std::string& url, char* errbuf) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
}

namespace {

int VerifyPeer(X509_STORE_CTX* peer, void* arg) {
  auto* binding = static_cast<TLSBinding*>(arg);
  return binding->Setup->Verify(peer, binding->Refusal) ? 1 : 0;
}

CURLcode PrepareContext(CURL*, void* ssl_ctx, void* arg) {
  auto* binding = static_cast<TLSBinding*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!binding->Setup->Configure(ctx, binding->Refusal)) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &VerifyPeer, binding);
  return CURLE_OK;
}

}  // namespace

void UseTLS(CURL* easy, TLSBinding& binding) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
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

}  // namespace kuv::curlhttp
