// The desktop link: the chat application of each person's computer keeps
// one WebSocket, the control socket, open to the server; over it the server
// asks for stream sockets, each of which carries one tool call or one TCP
// connection made on that computer. The Registry knows who is linked, what
// each device announced, and which requests wait for their stream.
//
// Everything a socket does runs on that socket's own loop; the waits of a
// call (its stream, the device coming back, the watch of its link) are
// timers on the process's I/O context. Call and Dial block their caller, a
// thread of the blocking pool, until those coroutines answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "logging/logging.h"
#include "tool/template.h"
#include "tools/machine/machines.h"

namespace kuv::link {

// The link's failures, compared by identity through the wrap chain. The
// first two are those the computer tools already know.
inline const base::Error& ErrNotConnected = tools::machine::ErrNotConnected;
inline const base::Error& ErrNoAnswer = tools::machine::ErrNoAnswer;
inline const base::Error ErrRefused = base::Error::Sentinel("the chat application refused the connection");
inline const base::Error ErrTooMany =
    base::Error::Sentinel("the chat application is already carrying too many connections");
inline const base::Error ErrLinkEnded = base::Error::Sentinel("the link carrying this call ended");

// Who a link token names; Accepted false when it is refused. ExpiresAt is
// the zero time for a token without an expiry.
struct Access {
  int64_t UserID = 0;
  int64_t WorkspaceID = 0;
  std::string DeviceID;
  base::Time ExpiresAt;
  bool Accepted = false;
};

// Checks a link token; it may ask the store, so it runs on the blocking
// pool.
using Validator = std::function<Access(std::string_view token)>;

// The link's waits. Tests shorten them; the server keeps these.
struct Timing {
  std::chrono::milliseconds Hello{5000};         // for the first message of a socket
  std::chrono::milliseconds Answer{20000};       // for the stream of an open request
  std::chrono::milliseconds WriteWithin{10000};  // for one control message
  std::chrono::milliseconds PingEvery{30000};
  std::chrono::milliseconds PongWithin{10000};
  std::chrono::milliseconds SessionEvery{60000};  // the token checked again
  std::chrono::milliseconds RenewBefore{300000};  // "renew" asked this long before expiry
  std::chrono::milliseconds ComeBack{180000};     // a device that went away during a call
  std::chrono::milliseconds OnlineEvery{1000};    // looked for while waiting for it
  std::chrono::milliseconds WatchEvery{5000};     // a call's link looked at
};

// The most streams one link carries at a time.
inline constexpr size_t kMaxStreams = 64;

class Registry final : public tools::machine::Machines, public tool::Machines {
 public:
  // `origins` are the host patterns (host or host:port, shell wildcards)
  // whose pages may open the sockets besides the server's own.
  Registry(Validator validate, std::vector<std::string> origins, logging::Logger log, Timing timing = {},
           boost::asio::io_context* waits = nullptr);
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Access Authenticate(std::string_view token) const { return validate_(token); }
  const std::vector<std::string>& OriginHosts() const { return origins_; }
  // Whether a page of `origin` may open a socket on this server at `host`.
  bool OriginAllowed(std::string_view origin, std::string_view host) const;

  // GET /v1/link, after the route accepted the origin: runs until the
  // control socket ends.
  boost::asio::awaitable<void> ServeControl(boost::beast::http::request<boost::beast::http::string_body> upgrade,
                                            boost::beast::tcp_stream& stream);
  // GET /v1/link/stream with a non-empty ticket: runs until whoever took
  // the stream closes it.
  boost::asio::awaitable<void> ServeStream(std::string ticket,
                                           boost::beast::http::request<boost::beast::http::string_body> upgrade,
                                           boost::beast::tcp_stream& stream);

  // tools::machine::Machines
  std::optional<std::map<std::string, int, std::less<>>> Runs(int64_t user_id, std::string_view device_id) override;
  std::optional<std::map<std::string, int, std::less<>>> Known(int64_t user_id, std::string_view device_id) override;
  base::Result<tools::machine::CallResult> Call(const base::Context& ctx, int64_t user_id, std::string_view device_id,
                                                std::string_view tool_name, size_t max_answer, std::string_view args,
                                                std::string_view shown) override;
  // tool::Machines: the descriptor is one end of a socket pair whose other
  // end is pumped to the stream; shutting down its writing ends the
  // stream's direction toward the computer, and the computer's end arrives
  // as the end of data.
  base::Result<int> Dial(const base::Context& ctx, int64_t user_id, const std::string& device_id,
                         const std::string& host, int port, const std::string& reason) override;
  bool Online(int64_t user_id, const std::string& device_id) override;

  // The streams the device's link carries now.
  size_t Carrying(int64_t user_id, std::string_view device_id);

  struct State;

 private:
  Validator validate_;
  std::vector<std::string> origins_;
  std::shared_ptr<State> state_;
};

}  // namespace kuv::link
