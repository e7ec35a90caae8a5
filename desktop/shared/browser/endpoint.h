// Finding a running browser's DevTools endpoint: the DevToolsActivePort
// file it writes into its profile, and a probe that asks a local port for
// the browser's version record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kuv::desktop::browser {

struct BrowserEndpoint {
  std::string WsUrl;  // ws://127.0.0.1:{port}{path}
  uint16_t Port = 0;
  friend bool operator==(const BrowserEndpoint&, const BrowserEndpoint&) = default;
};

// The endpoint the file names, or nothing when it is missing, unreadable,
// not UTF-8 or not of the browser's two-line form.
std::optional<BrowserEndpoint> ReadDevtoolsActivePort(const std::filesystem::path& file);
std::optional<BrowserEndpoint> ParseDevtoolsActivePort(std::string_view text);

// True when something on 127.0.0.1:port answers GET /json/version with a
// text holding "webSocketDebuggerUrl" within its first 9216 bytes; 2 s to
// connect and 2 s for the whole answer.
bool ProbeDevtoolsPort(uint16_t port);

void RemoveSupervisedPid(const std::filesystem::path& profile);

bool ValidUtf8(std::string_view s);
// Trimmed of ASCII white space at both ends.
std::string_view TrimAscii(std::string_view s);
// Reads a whole file; nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file);

}  // namespace kuv::desktop::browser
