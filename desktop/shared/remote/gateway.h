// A phone's checked request carried to the local server with the window's
// access token, and the server's answer carried back: whole, as events of
// a stream, or as a file in pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shared/remote/context.h"
#include "shared/remote/requests.h"
#include "shared/remote/writer.h"

namespace kuv::desktop::remote {

inline constexpr std::string_view kNotSignedIn = "this computer is not signed in to KUV";
// A file goes back in pieces of this many bytes.
inline constexpr size_t kFilePiece = 46080;
// The wait for the window's fresh token after the server refused one.
inline constexpr std::chrono::seconds kTokenWait{20};

// The workspace that an access token names in its claims; 0 when it does
// not tell. The signature is the server's to check.
int64_t TokenWorkspace(std::string_view token);

// The phone's turn with this computer's context and the window's extras
// over it.
std::expected<nlohmann::json, std::string> PrepareTurn(std::optional<nlohmann::json> body, GatewayAccess& gateway);

// Takes every finished event out of `collection` (bytes of a server-sent
// event stream), the data of each that holds JSON, in order.
std::vector<nlohmann::json> TakeEvents(std::string& collection);

// The query in the form the server reads: "+" for a space, the rest
// escaped but for letters, digits and "*-._".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Everything the phone hears about the request, on `queue`.
boost::asio::awaitable<void> ForwardToGateway(std::shared_ptr<GatewayAccess> gateway, uint64_t id,
                                              const CheckedRequest& request, std::optional<nlohmann::json> body,
                                              std::optional<UploadFile> upload, const QueueSender& queue,
                                              std::shared_ptr<RequestControl> control);

}  // namespace kuv::desktop::remote
