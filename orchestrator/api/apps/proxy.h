// Our reverse proxy toward the servers of running apps and their screens'
// development servers: HTTP/1.1 over kept loopback connections (a unix
// socket is dialled anew each time), bodies streamed both ways, and a
// WebSocket upgrade passed through as a byte tunnel after its 101.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"
#include "logging/logging.h"
#include "workshop/actions.h"

namespace kuv::api::apps {

// One proxied request.
struct Forward {
  workshop::Addr To;
  std::string Target;     // the path and query asked of the server
  std::string Identity;   // sent as X-KUV-Identity when not empty
  std::string Name;       // when set, HTML answers get the app's name tag
  bool Upgrades = false;  // a WebSocket upgrade may pass
  // The description of the 502 when the server does not answer.
  std::string Unanswered;
  // Applied to every answer last, so nothing the server said overrides it.
  std::function<void(http::fields&)> Seal;
};

// How long the proxy waits for the answer's headers.
inline constexpr auto kAnswerWait = std::chrono::seconds(120);

class AppProxy {
 public:
  AppProxy();
  // Answers the request with the server's answer, written as it comes.
  void Serve(Request& req, Response& res, Forward f);

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

// Drops every header of an app's answer that would weaken the door's seal.
void Unseal(http::fields& h);
// The page with `<meta name="kuv-app-name" ...>` before its first
// "</head>" (in any case), or at its front when it has none.
std::string WithName(std::string_view page, std::string_view name);

}  // namespace kuv::api::apps
