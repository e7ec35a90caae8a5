// The libcurl plumbing the server's two HTTP clients share: the vendors'
// streaming client (provider/outbound) and the safe client for addresses
// that come from outside (netguard). Each keeps its own policy (address
// guard, time limits, how the body is read); what is here is only how a
// request is put to libcurl.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "useragent/useragent.h"

namespace kuv::curlhttp {

// Initialises libcurl once per process; call before making a handle.
void GlobalInit();

// The settings every exchange starts from: the address, http and https
// only, no signals, libcurl's words on a failure written to `errbuf`
// (CURL_ERROR_SIZE bytes), and redirects never followed by libcurl: each
// client decides about them itself.
void SetBasics(CURL* easy, const std::string& url, char* errbuf);

// Whether a request sends its body: always when there is one, and for POST,
// PUT and PATCH even when it is empty.
bool SendsBody(std::string_view method, std::string_view body);

// A request's headers as libcurl's list, freed with the object.
class HeaderList {
 public:
  explicit HeaderList(const useragent::Headers& headers);
  ~HeaderList();
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The first value of a header, names compared without regard to case; empty
// when absent.
std::string HeaderValue(const useragent::Headers& headers, std::string_view name);

}  // namespace kuv::curlhttp
