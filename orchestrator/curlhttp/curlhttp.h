// The libcurl plumbing the server's two HTTP clients share: the vendors'
// streaming client (provider/outbound) and the safe client for addresses
// that come from outside (netguard). Each keeps its own policy (address
// guard, time limits, how the body is read); what is here is only how a
// request is put to libcurl.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <string>
#include <string_view>

#include "base/context.h"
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

// The TLS side of a client's connections, set up by the caller instead of
// by libcurl: what to trust and present, and the check of the peer's
// certificate on every handshake. For peers whose trust is the server's own
// (its inference machines), not the system's.
class TLSSetup {
 public:
  virtual ~TLSSetup() = default;
  // Prepares the context of one new connection (versions, trust, the
  // certificate presented); false when it cannot, with the reason.
  virtual bool Configure(SSL_CTX* ctx, std::string& refusal) const = 0;
  // Checks the chain the peer presented; false refuses the handshake, with
  // the reason.
  virtual bool Verify(X509_STORE_CTX* peer, std::string& refusal) const = 0;
};

// One exchange's use of a TLSSetup: the setup and the reason a handshake
// was refused. Outlives the easy handle it is installed on.
struct TLSBinding {
  const TLSSetup* Setup = nullptr;
  std::string Refusal;
};

// Hands the TLS side of `easy` to the binding's setup: libcurl's own peer
// and host checks and its session reuse are off, so every handshake is
// checked by the setup alone.
void UseTLS(CURL* easy, TLSBinding& binding);

// A request's headers as libcurl's list, freed with the object.
class HeaderList {
 public:
  explicit HeaderList(const useragent::Headers& headers);
  ~HeaderList();
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // Keeps libcurl from sending a header of its own with this name (such as
  // "Expect: 100-continue", announced for large bodies).
  void Suppress(std::string_view name);

  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What one exchange keeps of the answer libcurl hands over: the body up to
// `Limit` bytes (the transfer stops there with the rest unread, and `Cut`
// says so), the headers of the last answer only (a new status line, after a
// "100 Continue", starts them over) and that status line's words after the
// version. The transfer stops once the context ends.
struct Collector {
  Collector(const base::Context& ctx, std::string& body, useragent::Headers& headers, size_t limit)
      : Ctx(&ctx), Body(&body), Headers(&headers), Limit(limit) {}

  const base::Context* Ctx;
  std::string* Body;
  useragent::Headers* Headers;
  size_t Limit;
  bool Cut = false;
  std::string StatusLine;

  // Whether a transfer that did not end well only stopped at the limit.
  bool StoppedAtLimit(CURLcode rc) const { return rc == CURLE_WRITE_ERROR && Cut; }
};

// Hands the body, the headers and the progress of `easy` to the collector,
// which outlives the transfer.
void Collect(CURL* easy, Collector& collector);

// The first value of a header, names compared without regard to case; empty
// when absent.
std::string HeaderValue(const useragent::Headers& headers, std::string_view name);

}  // namespace kuv::curlhttp
