// The texts of the link's control socket: what the desktop writes (the
// hello, refusals) and how it reads the server's requests to open a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kuv::desktop {

// One record serves for the hello of either socket and for a refusal;
// empty texts and an empty table are left out.
struct LinkRecord {
  std::string Type;
  std::string Token;
  std::string Ticket;
  std::string Reason;
  std::map<std::string, int64_t> Runs;
};

std::string EncodeLinkRecord(const LinkRecord& record);

// The WebSocket base of a server address: "http://" becomes "ws://",
// "https://" becomes "wss://", anything else gets "wss://" in front;
// slashes at the end are dropped first.
std::string LinkSocketAddress(std::string_view server);

// The server's request on the control socket. Absent texts are empty, an
// absent port is 0.
struct OpenRequest {
  std::string Type;
  std::string Ticket;
  std::string Kind;
  std::string Host;
  uint16_t Port = 0;
};

// Nothing when the text is not one JSON object with a string "type", when
// one of the five keys comes twice or has the wrong type, or when the port
// is outside 0 to 65535.
std::optional<OpenRequest> ReadOpenRequest(std::string_view text);

// The link's diagnostics: "link: " and the message, one line on standard
// error. The sink can be replaced (tests read the lines).
void LinkLog(std::string_view message);
void SetLinkLogSink(std::function<void(std::string_view line)> sink);

}  // namespace kuv::desktop
