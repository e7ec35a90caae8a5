// The server's settings, read once at start from a `.env` file in the
// working folder and from the environment, with defaults and range checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/dotenv.h"

namespace kuv::config {

struct Config {
  std::string HTTPAddr = ":8080";
  std::string BaseURL = "http://localhost:8080";
  // The default names a local development database; deployments set their own.
  std::string DBDSN = "kuv:qzx@tcp(127.0.0.1:3306)/kuv?parseTime=true";
  std::string UploadDir = "./uploads";
  int64_t DatabaseMaxMB = 100;
  std::string NATSURL = "nats://127.0.0.1:4222";
  std::string WorkerCapabilities = "default";
  bool VerboseEvents = false;
  int64_t WorkerConcurrency = 8;
  std::string SessionSecret;  // 32 bytes
  bool SessionSecretGenerated = false;
  std::string EncryptionKeys;
  std::string EncryptionPrimaryKeyID = "1";
  std::chrono::nanoseconds ApprovalTTL = std::chrono::hours(24);
  std::chrono::nanoseconds ShutdownGrace = std::chrono::seconds(60);
  std::chrono::nanoseconds RefreshReuseGrace = std::chrono::seconds(60);
  int64_t ContextWarnPercent = 80;
  bool EncryptionKeysGenerated = false;
  std::vector<std::string> AllowedOrigins;
  std::string ConsoleDir;
  std::string InferenceDistDir;
  std::string ChatDir;
  std::string PersonalBundleDir;
  std::string PostgresBundleDir;
  std::string GoBundleDir;
  std::string NodeBundleDir;
  bool Personal = false;
  std::string PersonalOwnerEmail;
  std::string PersonalOwnerSecret;
  std::string MCPClientMetadataURL;
  bool Dev = false;
  std::string DevSignInEmail;
  std::string DevSignInPassword;
  std::string PersonalStateDir;
  std::string AppsDir;
  std::string AppTemplatesDir;
  std::string LogLevel = "info";
  std::string LogFormat = "console";
  // The lines of `.env` that could not be read and were left out, for the
  // start-up to report once it logs.
  std::vector<DotenvSkip> DotenvSkipped;

  // Development or personal: a local installation, where some rules that
  // protect a shared deployment may relax.
  bool Local() const { return Dev || Personal; }
};

// What loading does about a session secret or encryption keys the
// environment does not give: makes them up (marked generated), or leaves
// them out for a mode that keeps its own, which spares its start the
// setting up of the random source.
enum class MissingKeys { kGenerate, kLeave };

// Reads `.env` (never overriding the environment), then the environment.
// The first failing check ends it with that check's error.
base::Result<Config> Load(MissingKeys missing = MissingKeys::kGenerate);

// The same from a given `.env` path; the environment is still the process's.
base::Result<Config> LoadFrom(const std::string& dotenv_path, MissingKeys missing = MissingKeys::kGenerate);

// Comma-separated web origins; each must begin with "http://" or "https://".
base::Result<std::vector<std::string>> ParseOrigins(std::string_view text);

// The variable as a whole number above 0, else `def`.
int64_t EnvInt(const char* name, int64_t def);

// "http://localhost" + addr when addr begins with ":", else "http://" + addr.
std::string DeriveBaseURL(std::string_view http_addr);

}  // namespace kuv::config
