/*
 * Fills a Config by applying the `.env` file first and then reading environment variables over the
 * struct's defaults. LoadFrom drives it: small helpers fetch a text, a span or a number, and
 * LoadFrom passes the first error up, so a caller gets either a whole Config or none. Empty
 * variables count as unset throughout. Bad values are treated in two ways: EnvInt quietly falls
 * back to its default, while the spans, the warning percentage, the session secret and the origins
 * are refused with a message. Secrets that are not given are made last in their own step, if the
 * caller asks for that.
 */
#include "config/config.h"

#include <cstdlib>

#include "base/text.h"
#include "base/timefmt.h"
#include "config/dotenv.h"
#include "crypto/random.h"

namespace kuv::config {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Fail;

// Set means present and not empty; an empty value means the default.
std::string Env(const char* name) {
  // getenv gives null for an absent name, and building a std::string from null is undefined, hence
  // the test.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The field is touched only for a non-empty value, so a variable set to nothing cannot blank out a
// default.
void EnvText(const char* name, std::string& field) {
  std::string v = Env(name);
  if (!v.empty()) field = std::move(v);
}

// Values repeated in errors are cut to this many code points, so a huge
// bad value does not become a huge log line.
constexpr size_t kShownRunes = 64;

// The value quoted for an error message, cut when long.
std::string Shown(std::string_view v) {
  // Equal sizes mean nothing was cut. Otherwise the byte count after the dots is that of the full
  // value, not of the part shown.
  std::string_view cut = base::TruncateRunes(v, kShownRunes);
  if (cut.size() == v.size()) return base::Quote(v);
  return base::Quote(cut) + fmt::format("... ({} bytes)", v.size());
}

// A span between lo and hi inclusive, or the two messages of a bad span.
base::Result<> ReadSpan(const char* name, std::string_view hint, std::chrono::nanoseconds lo,
                        std::chrono::nanoseconds hi, bool lo_is_zero, std::chrono::nanoseconds& field) {
  std::string v = Env(name);
  if (v.empty()) return {};
  auto d = base::ParseDuration(v);
  if (!d) {
    // The parser repeats the whole text; a long one is shown cut instead.
    const base::Error why = base::TruncateRunes(v, kShownRunes).size() == v.size()
                                ? d.error()
                                : base::Error("time: invalid duration " + Shown(v));
    return Fail(base::Errorf("{} is not a duration (try {}): {}", name, hint, why));
  }
  // Both bounds are allowed values. The field is written only after this check, so a refused span
  // leaves it as it was; `lo_is_zero` changes just the wording, to a plain 0.
  if (*d < lo || *d > hi) {
    if (lo_is_zero) return Fail(fmt::format("{} must be between 0 and {}", name, base::FormatDuration(hi)));
    return Fail(fmt::format("{} must be between {} and {}", name, base::FormatDuration(lo), base::FormatDuration(hi)));
  }
  field = *d;
  return {};
}

// More jobs at once than this is a typing slip rather than a plan: each
// slot holds threads, and thousands exhaust the machine.
constexpr int64_t kMaxWorkerConcurrency = 256;

// Text that is no whole number above 0 gives the default, as EnvInt does;
// a whole number above the most is refused.
base::Result<int64_t> WorkerConcurrency() {
  const std::string v = Env("KUV_WORKER_CONCURRENCY");
  const bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
  const size_t first = v.find_first_not_of('0');
  // Leading zeros are left out of the digit count: "000300" has three digits that matter and is
  // refused as 300. More than 18 such digits is too many without converting, which also keeps
  // stoll from throwing, as 18 digits fit in 64 bits. All zeros is not too many and ends up as the
  // default.
  const bool too_many = digits && first != std::string::npos &&
                        (v.size() - first > 18 || std::stoll(v.substr(first)) > kMaxWorkerConcurrency);
  if (too_many) {
    return Fail(fmt::format("KUV_WORKER_CONCURRENCY must be at most {}, got {}", kMaxWorkerConcurrency, Shown(v)));
  }
  return EnvInt("KUV_WORKER_CONCURRENCY", 8);
}

}  // namespace

int64_t EnvInt(const char* name, int64_t def) {
  std::string v = Env(name);
  if (v.empty()) return def;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return def;
    // Tested before the multiplication, since signed overflow is undefined. At the limit, n * 10 +
    // 9 still fits; a larger n gives the default even if the next digit would just have fitted.
    if (n > (INT64_MAX - 9) / 10) return def;
    n = n * 10 + (c - '0');
  }
  return n > 0 ? n : def;
}

base::Result<std::vector<std::string>> ParseOrigins(std::string_view text) {
  std::vector<std::string> out;
  if (base::TrimSpace(text).empty()) return out;
  for (const std::string& piece : base::Split(text, ",")) {
    std::string trimmed(base::TrimSpace(piece));
    // Blank pieces are dropped, so a trailing or doubled comma does no harm, but one bad entry
    // fails the whole list.
    if (trimmed.empty()) continue;
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) {
      return Fail("KUV_ALLOWED_ORIGINS entry " + Shown(trimmed) + " is not an origin (scheme://host[:port])");
    }
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::string DeriveBaseURL(std::string_view http_addr) {
  if (http_addr.starts_with(":")) return "http://localhost" + std::string(http_addr);
  return "http://" + std::string(http_addr);
}

base::Result<Config> Load(MissingKeys missing) { return LoadFrom(".env", missing); }

base::Result<Config> LoadFrom(const std::string& dotenv_path, MissingKeys missing) {
  // Has to come before the reads below, which look only at the environment.
  auto skipped = ApplyDotenv(dotenv_path);
  if (!skipped) return Fail(skipped.error());
  Config c;
  c.DotenvSkipped = std::move(*skipped);
  EnvText("KUV_HTTP_ADDR", c.HTTPAddr);
  EnvText("KUV_BASE_URL", c.BaseURL);
  EnvText("KUV_INFERENCE_DIST_DIR", c.InferenceDistDir);
  EnvText("KUV_DB_DSN", c.DBDSN);
  EnvText("KUV_UPLOAD_DIR", c.UploadDir);
  // EnvInt's result always replaces the field, so the 100 here, not the one in Config, is the
  // default that counts; keep the two equal.
  c.DatabaseMaxMB = EnvInt("KUV_DATABASE_MAX_MB", 100);
  EnvText("KUV_NATS_URL", c.NATSURL);
  EnvText("KUV_WORKER_CAPABILITIES", c.WorkerCapabilities);
  // Capabilities name queues and appear in logs and job records, all UTF-8.
  if (!base::ValidUTF8(c.WorkerCapabilities)) return Fail("KUV_WORKER_CAPABILITIES must be UTF-8 text");
  auto concurrency = WorkerConcurrency();
  if (!concurrency) return Fail(concurrency.error());
  c.WorkerConcurrency = *concurrency;
  // Any non-empty text turns this on, "0" and "false" included.
  c.VerboseEvents = !Env("KUV_VERBOSE_EVENTS").empty();
  EnvText("KUV_LOG_LEVEL", c.LogLevel);
  EnvText("KUV_LOG_FORMAT", c.LogFormat);

  if (auto r = ReadSpan("KUV_APPROVAL_TTL", "30m, 24h", 1min, 168h, false, c.ApprovalTTL); !r) return Fail(r.error());
  if (auto r = ReadSpan("KUV_SHUTDOWN_GRACE", "30s, 2m", 0s, 10min, true, c.ShutdownGrace); !r) return Fail(r.error());

  if (std::string v = Env("KUV_CONTEXT_WARN_PERCENT"); !v.empty()) {
    int64_t n = 0;
    bool ok = true;
    for (char ch : v) {
      // The bound on n stops a long run of digits before it can overflow: n never passes 10009,
      // and anything that large fails the range check below.
      if (ch < '0' || ch > '9' || n > 1000) {
        ok = false;
        break;
      }
      n = n * 10 + (ch - '0');
    }
    if (!ok || n < 1 || n > 100) {
      return Fail("KUV_CONTEXT_WARN_PERCENT must be a whole number from 1 to 100, got " + Shown(v));
    }
    c.ContextWarnPercent = n;
  }

  if (auto r = ReadSpan("KUV_REFRESH_REUSE_GRACE", "0, 30s", 0s, 5min, true, c.RefreshReuseGrace); !r) {
    return Fail(r.error());
  }

  if (std::string v = Env("KUV_SESSION_SECRET"); !v.empty()) {
    std::string bytes;
    // 32 bytes means exactly 64 hex digits. A bad value is an error even when generating is
    // allowed, and the message leaves the value out, unlike the other errors.
    if (!base::HexDecode(v, bytes) || bytes.size() != 32)
      return Fail("KUV_SESSION_SECRET must be 32 bytes hex-encoded");
    c.SessionSecret = std::move(bytes);
  } else if (missing == MissingKeys::kGenerate) {
    // Every load without the variable draws a new secret. Under kLeave the field stays empty and
    // the flag false.
    auto r = crypto::RandomBytes(32);
    if (!r) return Fail(base::Errorf("generate session secret: {}", r.error()));
    c.SessionSecret = std::move(*r);
    c.SessionSecretGenerated = true;
  }

  auto origins = ParseOrigins(Env("KUV_ALLOWED_ORIGINS"));
  if (!origins) return Fail(origins.error());
  c.AllowedOrigins = std::move(*origins);

  EnvText("KUV_CONSOLE_DIR", c.ConsoleDir);
  EnvText("KUV_CHAT_DIR", c.ChatDir);
  EnvText("KUV_PERSONAL_BUNDLE", c.PersonalBundleDir);
  EnvText("KUV_POSTGRES_BUNDLE", c.PostgresBundleDir);
  EnvText("KUV_GO_BUNDLE", c.GoBundleDir);
  EnvText("KUV_NODE_BUNDLE", c.NodeBundleDir);
  EnvText("KUV_PERSONAL_STATE", c.PersonalStateDir);
  EnvText("KUV_APP_TEMPLATES", c.AppTemplatesDir);
  // Trimmed, unlike the EnvText fields, so a value of only spaces becomes empty.
  c.MCPClientMetadataURL = std::string(base::TrimSpace(Env("KUV_MCP_CLIENT_METADATA_URL")));
  EnvText("KUV_DEV_SIGN_IN_EMAIL", c.DevSignInEmail);
  EnvText("KUV_DEV_SIGN_IN_PASSWORD", c.DevSignInPassword);
  EnvText("KUV_ENCRYPTION_KEYS", c.EncryptionKeys);
  EnvText("KUV_ENCRYPTION_PRIMARY_KEY_ID", c.EncryptionPrimaryKeyID);

  // Must follow the read of the primary key ID, which becomes the new key's label: with the
  // default ID the result is "1:" and 64 hex digits, so the primary ID always names the generated
  // key.
  if (c.EncryptionKeys.empty() && missing == MissingKeys::kGenerate) {
    auto r = crypto::RandomBytes(32);
    if (!r) return Fail(base::Errorf("generate encryption key: {}", r.error()));
    c.EncryptionKeys = c.EncryptionPrimaryKeyID + ":" + base::HexEncode(*r);
    c.EncryptionKeysGenerated = true;
  }
  return c;
}

}  // namespace kuv::config
