/*
 * Carries HTTP exchanges over libcurl, each advancing only while a caller waits on it. Do starts
 * an Exchange, drives it until the response's head is in, then hands it to the body reader, whose
 * reads drive the same transfer on. Curl's callbacks fill the status, the headers and a buffer of
 * body bytes, and Read empties that buffer. Failures below HTTP leave with a NetError payload,
 * while the context's own error is wrapped as it is. The exchanges of one client meet in its
 * Share, which takes locks because they may run on different threads.
 */
#include "provider/outbound/client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text.h"
#include "base/timefmt.h"
#include "curlhttp/curlhttp.h"

namespace kuv::provider::outbound {

using base::Fail;

namespace {

using Clock = std::chrono::steady_clock;

// DNS answers and TLS sessions are shared between the exchanges of one
// client, so a second request skips the lookup and resumes the session.
class Share {
 public:
  Share() {
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    // Curl keeps this address for the lock callbacks, so the object must stay where it is; copying
    // is deleted for that reason.
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // Connections are not shared: each Exchange has its own multi handle, and its connection ends
    // with it.
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* Handle() const { return sh_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->mu_[Slot(data)].unlock(); }
  // Each kind of data gets its own mutex, so a DNS lookup does not wait for a TLS session update.
  // The remainder keeps the index inside the 8 slots of mu_.
  static size_t Slot(curl_lock_data data) { return static_cast<size_t>(data) % 8; }

  CURLSH* sh_;
  std::array<std::mutex, 8> mu_;
};

// Sorts curl's codes for Failure. CURLE_OK falls to the default too, so a connection that closed
// before an answer counts as kTransfer.
NetErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return NetErrorKind::kLookup;
    case CURLE_COULDNT_CONNECT: return NetErrorKind::kDial;
    case CURLE_OPERATION_TIMEDOUT: return NetErrorKind::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return NetErrorKind::kCertificate;
    case CURLE_SSL_CONNECT_ERROR: return NetErrorKind::kTLS;
    default: return NetErrorKind::kTransfer;
  }
}

// One request/response exchange on its own multi handle, driven by whichever
// task is waiting on it: nothing runs in the background.
class Exchange {
 public:
  Exchange(const Options& opts, CURLSH* share, const Request& req)
      : method_(req.Method),
        url_(req.URL),
        body_(req.Body),
        idle_(opts.IdleTimeout),
        request_headers_(WithProductHeaders(req.Header)) {
    // curl would otherwise announce "Expect: 100-continue" for large bodies
    // and wait for the peer's interim answer.
    request_headers_.Suppress("Expect");
    // Curl may fail without writing a message; the empty first byte then tells Failure to use
    // curl_easy_strerror instead.
    errbuf_[0] = 0;
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    curlhttp::SetBasics(easy_, url_, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_SHARE, share);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.ConnectTimeout.count()));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    // When both options are set, TLS wins and TrustedCAPEM is ignored.
    if (opts.TLS) {
      tls_.Setup = opts.TLS.get();
      curlhttp::UseTLS(easy_, tls_);
    } else if (!opts.TrustedCAPEM.empty()) {
      ca_ = opts.TrustedCAPEM;
      // With NOCOPY curl reads the PEM straight from ca_, which is a member so that the bytes last
      // as long as the handle.
      curl_blob blob{ca_.data(), ca_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (method_ == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
      if (curlhttp::SendsBody(method_, body_)) {
        // Curl keeps this pointer without copying, so body_ must stay unchanged during the
        // transfer. The explicit size lets a body contain zero bytes, and CUSTOMREQUEST above
        // keeps POSTFIELDS from turning a PUT into a POST.
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      }
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, request_headers_.get());
    curl_multi_add_handle(multi_, easy_);
    // Starts the idle clock now, so a peer that never sends a byte also runs into the limit.
    last_byte_ = Clock::now();
  }

  ~Exchange() {
    // The easy handle must leave the multi handle before either is cleaned up.
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Drives the transfer until the head is in.
  base::Result<> AwaitHead(const base::Context& ctx) {
    // Drive also succeeds when the transfer has merely ended, so head_done_ decides. A transfer
    // that broke after its head passes here; Read reports the break once the buffered bytes are
    // used up.
    auto r = Drive(ctx, [this] { return head_done_; });
    if (!r) return r;
    if (!head_done_) return Fail(Failure());
    return {};
  }

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) {
    // A stored failure is repeated on every later call, so a broken body cannot pass for a
    // finished one.
    if (failed_) return Fail(*failed_);
    // A caller that has gone gets nothing more, not even what has arrived.
    if (auto e = ctx.Err()) {
      failed_ = base::Wrap(Op(), *e);
      return Fail(*failed_);
    }
    // Curl is driven only when the buffer is used up. With 10 bytes buffered and n = 4, reads
    // return 4, 4 and 2, and the next one drives the transfer again.
    if (pending_off_ == pending_.size()) {
      pending_.clear();
      pending_off_ = 0;
      auto r = Drive(ctx, [this] { return !pending_.empty(); });
      if (!r) {
        failed_ = r.error();
        return Fail(r.error());
      }
      // Still empty after Drive succeeded means the transfer is over. Only CURLE_OK gives 0, and
      // it does so again on later reads because done_ stays set.
      if (pending_.empty()) {
        if (result_ != CURLE_OK) {
          failed_ = Failure();
          return Fail(*failed_);
        }
        return 0;
      }
    }
    size_t k = std::min(n, pending_.size() - pending_off_);
    std::memcpy(buf, pending_.data() + pending_off_, k);
    pending_off_ += k;
    return k;
  }

  int Status() const { return status_; }
  Headers TakeHeaders() { return std::move(headers_); }

 private:
  // Runs curl until `ready` holds or the transfer ends; fails only on the
  // context or the idle limit.
  template <typename Ready>
  base::Result<> Drive(const base::Context& ctx, Ready ready) {
    // Cancelling interrupts the poll below, so the loop comes round to ctx.Err() at once.
    // curl_multi_wakeup may be called from another thread.
    auto wake = ctx.OnCancel([m = multi_] { curl_multi_wakeup(m); });
    for (;;) {
      if (ready() || done_) return {};
      if (auto e = ctx.Err()) return Fail(base::Wrap(Op(), *e));
      int running = 0;
      // Runs before the idle test, so bytes that came in while the caller was busy elsewhere
      // refresh last_byte_ before the silence is measured.
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || done_) return {};
      auto idle_left = idle_ - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_byte_);
      if (idle_left <= std::chrono::milliseconds(0)) {
        return Fail(
            base::Error::WithPayload(fmt::format("{}: nothing arrived for {}", Op(), base::FormatDuration(idle_)),
                                     NetError{NetErrorKind::kTimeout}));
      }
      // Sleeps at most a second: with 600000 ms left it waits 1000, with 300 left it waits 300 and
      // the next round finds the limit reached.
      int wait_ms = static_cast<int>(std::min<long long>(idle_left.count(), 1000));
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  // The caller's headers with the product's "User-Agent".
  static Headers WithProductHeaders(Headers header) {
    useragent::Set(header);
    return header;
  }

  std::string Op() const { return fmt::format("{} {}", method_, base::Quote(url_)); }

  base::Error Failure() const {
    std::string why = errbuf_[0] != 0 ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    if (result_ == CURLE_OK) why = "the connection closed before an answer";
    // A reason given by the TLS setup goes before curl's own code and text, so the failure is
    // sorted as kCertificate whatever the code was.
    if (!tls_.Refusal.empty()) {
      return base::Error::WithPayload(fmt::format("{}: {}", Op(), tls_.Refusal), NetError{NetErrorKind::kCertificate});
    }
    return base::Error::WithPayload(fmt::format("{}: {}", Op(), why), NetError{KindOf(result_)});
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    self->head_done_ = true;
    self->pending_.append(data, size * n);
    self->last_byte_ = Clock::now();
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    std::string_view line(data, size * n);
    self->last_byte_ = Clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A new status line starts a new head, so the headers of an interim answer such as 103 are
    // dropped when the final one follows.
    if (line.starts_with("HTTP/")) {
      self->headers_.clear();
      self->status_ = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto code = line.substr(sp + 1, 3);
        int v = 0;
        // "HTTP/1.1 200 OK" has its first space at 8, so the code is "200" and v goes 2, 20, 200.
        for (char c : code) v = v * 10 + (c - '0');
        self->status_ = v;
      }
    } else if (line.empty()) {
      // The blank line after a 1xx head does not end the wait; the final head is still to come.
      if (self->status_ >= 200) self->head_done_ = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->headers_.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }

  std::string method_, url_, body_, ca_;
  std::chrono::milliseconds idle_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curlhttp::HeaderList request_headers_;
  curlhttp::TLSBinding tls_;
  char errbuf_[CURL_ERROR_SIZE];

  int status_ = 0;
  Headers headers_;
  bool head_done_ = false;
  bool done_ = false;
  // Means something only once done_ is set; until then it still holds its initial CURLE_OK.
  CURLcode result_ = CURLE_OK;
  std::string pending_;
  size_t pending_off_ = 0;
  Clock::time_point last_byte_;
  std::optional<base::Error> failed_;
};

// Owns the Exchange, so dropping the response body also ends a transfer that is still running.
class ExchangeReader final : public Reader {
 public:
  explicit ExchangeReader(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override { return ex_->Read(ctx, buf, n); }

 private:
  std::unique_ptr<Exchange> ex_;
};

class CurlClient final : public Client {
 public:
  explicit CurlClient(Options opts) : opts_(std::move(opts)) {}

  base::Result<Response> Do(const base::Context& ctx, const Request& req) override {
    auto ex = std::make_unique<Exchange>(opts_, share_.Handle(), req);
    if (auto r = ex->AwaitHead(ctx); !r) return Fail(r.error());
    Response resp;
    // Status and headers must be taken before ex moves into the reader, which leaves it null.
    resp.Status = ex->Status();
    resp.Header = ex->TakeHeaders();
    resp.Body = std::make_unique<ExchangeReader>(std::move(ex));
    return resp;
  }

 private:
  Options opts_;
  Share share_;
};

}  // namespace

std::string Response::HeaderValue(std::string_view name) const { return curlhttp::HeaderValue(Header, name); }

base::Result<std::string> ReadAll(const base::Context& ctx, Reader& body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(ctx, buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Tested before appending, and exactly `limit` bytes still pass: with a limit of 10 and 8
    // bytes held, 2 more are accepted and 3 more fail. On failure the part already read is
    // discarded.
    if (out.size() + *n > limit) return Fail(fmt::format("the answer is longer than {} bytes", limit));
    out.append(buf, *n);
  }
}

std::shared_ptr<Client> NewClient(Options opts) {
  // Comes before the client is built, because its Share calls into curl right away.
  curlhttp::GlobalInit();
  return std::make_shared<CurlClient>(std::move(opts));
}

std::shared_ptr<Client> DefaultClient() {
  // Never destroyed: streams running on their own threads may still hold it
  // while the process exits.
  static const auto* client = new std::shared_ptr<Client>(NewClient());
  return *client;
}

}  // namespace kuv::provider::outbound
