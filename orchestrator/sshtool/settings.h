// The SSH tool's stored settings, a call's arguments and their checks, and
// the texts that explain the tool to administrators and to the model.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmdpolicy/policy.h"
#include "tool/forms.h"
#include "tool/template.h"

namespace kuv::sshtool {

struct ConfigLimits {
  int64_t MaxChannels = 0;
  int64_t JobsPerConnection = 0;
  int64_t IdleMinutes = 0;
  int64_t ConnectSeconds = 0;
};

// Opens a byte stream to the server (a socket the caller owns).
using Reacher = std::function<base::Result<int>(const base::Context&)>;

struct Config {
  std::string Driver;
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string PrivateKey;
  std::string Passphrase;
  std::string HostKey;
  ConfigLimits Limits;
  cmdpolicy::Policy Policy;
  std::string SignIn;
  std::string ReachChat;

  // Never stored.
  std::vector<tool::Answer> Answers;
  bool ThroughChat = false;
  Reacher Reach;         // unset: a direct TCP connection
  std::string ReachKey;  // appended to the pool key

  // The recorded answer to a sign-in question, or empty.
  std::string Recorded(std::string_view question) const;
};

// The stored keys only, nested, secrets left out when empty.
base::Json ToJson(const Config& c);

// Read and checked, defaults filled in; secrets may be missing.
base::Result<Config> ParseSettings(std::string_view json);
// ParseSettings, and a password or a private key is there to sign in with.
base::Result<Config> ParseConfig(std::string_view json);

struct CallArgs {
  std::string Command;
  std::string Input;
  bool UsePassword = false;
  bool Disconnect = false;
  bool Stop = false;
  int64_t Wait = 0;
};

inline constexpr int64_t kMaxWait = 300;

// Keys matched without regard to case; unknown keys ignored.
base::Result<CallArgs> ReadCallArgs(std::string_view json);
// The refusal of arguments that contradict each other, or nothing.
std::optional<std::string> ValidateCall(const CallArgs& a);

// In double quotes, with backslash escapes for quotes, backslashes and
// characters that do not print.
std::string Quoted(std::string_view s);

// "1", "on", "yes", "true", trimmed, in any case.
bool Truthy(std::string_view text);

// The settings form; `machines` adds the reach-through-chat box.
std::vector<tool::Section> Form(bool machines);
std::vector<tool::Param> CallParams();
std::string GuideText();
std::string DefaultDenied();
tool::Documentation Explain(std::string_view config);
// The "commands" topic for a policy.
std::string CommandsTopic(const cmdpolicy::Policy& p);

}  // namespace kuv::sshtool
