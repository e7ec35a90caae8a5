// Bringing up the gateway (`kuv personal`) for this computer's data folder:
// adopting this bundle's running one, waiting for another instance that is
// starting one, or starting one from the resources folder, with progress
// and one failure sentence for the waiting page.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "personal/core/records.h"

namespace kuv::personal {

inline constexpr uint16_t kFirstPort = 8080;
inline constexpr uint16_t kLastPort = 8119;
inline constexpr auto kStaleLockAge = std::chrono::seconds(180);
inline constexpr auto kLockClockSlack = std::chrono::seconds(2);

struct SuperviseLimits {
  std::chrono::milliseconds ready{std::chrono::seconds(180)};
  std::chrono::milliseconds poll{300};
  uint16_t first_port = kFirstPort;
  uint16_t last_port = kLastPort;
  // The person named the one port (KUV_HTTP_ADDR): a taken one is reported
  // as that address, not as the whole range.
  bool port_named = false;
};

// The port KUV_HTTP_ADDR names for the gateway: "127.0.0.1:P",
// "localhost:P" or ":P" with P from 1 to 65535. None when the value is
// unset or empty; a sentence for the person for any other text (the
// gateway of this program answers on the loopback address only).
std::expected<std::optional<uint16_t>, std::string> NamedPort(const char* value);

// What the supervisor shows; called on its own thread.
struct SupervisorView {
  std::function<void(const Progress&)> progress;
  std::function<void(const std::string&)> failure;
  // The gateway answers on `port`; the rest of the success is the shell's.
  std::function<void(uint16_t port)> ready;
};

// A recorded gateway is taken over only when it answers its probe and its
// process runs this bundle's `kuv`: the gateway's pages get every shell
// command, so an unrelated program answering on the recorded port must not.
bool Adoptable(const std::optional<GatewayRecord>& record, const std::filesystem::path& kuv, ProbeLimits probe = {});

// The start lock "starting.lock" in `data`.
enum class LockState { kTaken, kHeldElsewhere };
// Whether an existing lock folder is stale at `now`: its pid is gone, or
// its modification time cannot be read, lies ahead of `now`, or is more
// than 180 s before it.
bool LockIsStale(const std::filesystem::path& lock, std::chrono::system_clock::time_point now);
LockState TakeStartLock(const std::filesystem::path& data, std::chrono::system_clock::time_point now);
void ReleaseStartLock(const std::filesystem::path& data);

// The first port in [first, last] where nothing answers a connect and a
// listening socket can be bound.
std::optional<uint16_t> ChoosePort(uint16_t first, uint16_t last);

// The variables added to the gateway's environment.
std::vector<std::string> GatewayEnvironment(const std::filesystem::path& resources, const std::filesystem::path& data,
                                            uint16_t port);

// Runs to its end on the calling thread. `data` must already be found.
void SuperviseGateway(const std::filesystem::path& data, const std::filesystem::path& resources,
                      const SupervisorView& view, const SuperviseLimits& limits = {});

// The program's end: stops the recorded gateway when it still runs this
// bundle's `kuv`, and deletes the record.
void StopRecordedGateway(const std::filesystem::path& data, const std::filesystem::path& resources);

}  // namespace kuv::personal
