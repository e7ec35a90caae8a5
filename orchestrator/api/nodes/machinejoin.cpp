// The join of an inference machine: no sign-in, the request's signature is
// its authentication. The machine is recorded at the connection's own
// address; a forwarded address from a header is only logged beside it.
#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/nodes/nodes.h"
#include "base/text.h"

namespace kuv::api::nodes {

namespace {

// The host of "host:port" or "[v6]:port".
std::string HostOf(std::string_view remote) {
  if (remote.starts_with("[")) {
    auto end = remote.find(']');
    return std::string(end == std::string_view::npos ? remote.substr(1) : remote.substr(1, end - 1));
  }
  auto colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

// A join request is a few kilobytes; anything past this is refused before
// it is read, since the route needs no sign-in.
constexpr size_t kJoinBodyLimit = 1 << 20;

}  // namespace

void MountMachineJoin(Router& v1, app::InferenceMachines& fleet) {
  v1.Post(
      "/nodes/join",
      [&fleet](Request& req, Response& res) {
        const std::string from = HostOf(req.RemoteAddr);
        auto answer = fleet.JoinNode(req.Ctx, from, req.Raw.body(), req.Header("X-Kuv-Join-Signature"));
        if (answer) return WriteJSON(res, http::status::ok, ToJson(*answer));
        if (base::Is(answer.error(), app::ErrJoinRefused)) {
          fleet.Log()
              .Warn()
              .Str("from", from)
              .Str("forwarded_for", req.Header("X-Forwarded-For"))
              .Err(answer.error())
              .Msg("a machine was refused a join");
          return WriteError(res, http::status::unauthorized, "join_refused", answer.error().Message());
        }
        if (base::Is(answer.error(), app::ErrCredentialsUnreadable)) {
          fleet.Log().Error().Str("from", from).Err(answer.error()).Msg("join failed");
          return WriteError(res, http::status::internal_server_error, "sealed", "the join token cannot be read");
        }
        fleet.Log().Error().Str("from", from).Err(answer.error()).Msg("join failed");
        WriteError(res, http::status::internal_server_error, "join_failed", "that machine could not be registered");
      },
      kJoinBodyLimit);
}

}  // namespace kuv::api::nodes
