// The settings of one calendar tool: five kinds of calendar account, how
// each kind's settings are read, checked and stored, and the zone in which
// the person who calls reads times.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "calendartool/zones.h"

namespace kuv::calendartool {

inline constexpr std::string_view kGoogle = "google";
inline constexpr std::string_view kMicrosoft365 = "microsoft365";
inline constexpr std::string_view kICloud = "icloud";
inline constexpr std::string_view kCalDAV = "caldav";
inline constexpr std::string_view kICal = "ical";

// Apple's CalDAV server, the fixed server of every iCloud tool.
inline constexpr std::string_view kICloudServer = "https://caldav.icloud.com/";

struct Config {
  std::string Driver;
  std::string Server;
  std::string Username;
  std::string Password;
  std::string Feed;
  std::string Address;
  std::string ClientID;
  std::string ClientSecret;
  std::string Tenant;
  // A CalDAV server's own authority (PEM), trusted for it instead of the
  // system's; empty: the system's.
  std::string CACert;
};

// The settings of a tool that may still lack its secrets.
base::Result<Config> ParseSettings(std::string_view config_json);
// The settings of a tool that is bound or tested: secrets required.
base::Result<Config> ParseConfig(std::string_view config_json);
// The settings document to store for a variant's submitted form.
base::Result<std::string> StoredConfig(std::string_view variant, const base::Json& settings);

base::Result<void> CheckServer(std::string_view server);
// A published link in its standard form; webcal links become https.
base::Result<std::string> FeedURL(std::string_view link);

// The person's zone name from a user id, or empty when none is known.
using Zones = std::function<std::string(const base::Context&, int64_t user_id)>;
// The zone the person reads times in: theirs when known, else UTC.
Zone Viewer(const Zones& zones, const base::Context& ctx, int64_t user_id);

}  // namespace kuv::calendartool
