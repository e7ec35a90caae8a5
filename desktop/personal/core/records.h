// The small blocking operations the gateway supervisor and the program's
// end rely on: the record of the gateway in use ("gateway.json"), stopping
// it, asking it whether it is healthy, and reading start-up progress from
// its log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kuv::personal {

struct GatewayRecord {
  uint16_t port = 0;
  uint32_t pid = 0;
  bool operator==(const GatewayRecord&) const = default;
};

// {"port":P,"pid":D}, compact, no line end.
std::string FormatGatewayRecord(const GatewayRecord& r);
// An object with "port" and "pid" each exactly once (other keys skipped),
// or an array of exactly those two numbers; nothing but white space after.
std::optional<GatewayRecord> ParseGatewayRecord(std::string_view text);

std::optional<GatewayRecord> ReadGatewayRecord(const std::filesystem::path& data);
// Written 0600: the record names the process that every shell command is
// granted to.
std::expected<void, std::string> WriteGatewayRecord(const std::filesystem::path& data, uint32_t pid, uint16_t port);

// SIGTERM to `pid`; errors ignored.
void StopGateway(uint32_t pid);

// Whether the running program of `pid` is the file `kuv` (compared as the
// files they are, so a link to it counts and a deleted one does not).
bool IsGatewayProgram(uint32_t pid, const std::filesystem::path& kuv);

struct ProbeLimits {
  std::chrono::milliseconds connect{500};
  std::chrono::milliseconds read{2000};
};
// GET /healthz over HTTP/1.0 on 127.0.0.1:port: healthy when the reply is
// UTF-8, begins "HTTP/1.", holds " 200" and the key "status".
bool ProbeHealth(uint16_t port, ProbeLimits limits = {});
// The reply test alone.
bool HealthyReply(std::string_view reply);
bool ValidUtf8(std::string_view text);

struct Progress {
  uint8_t percent = 0;
  std::string text;
  bool operator==(const Progress&) const = default;
};
// The progress read from the log's text (none when it cannot be read) and
// the text of "migrations.count" (none when it cannot be read).
Progress ProgressOfLog(const std::optional<std::string>& log, const std::optional<std::string>& count);
Progress WatchGatewayLog(const std::filesystem::path& data, const std::filesystem::path& resources);

}  // namespace kuv::personal
