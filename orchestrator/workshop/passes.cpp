/*
 * Makes and checks the signed texts that open an app for a user. MintPass packs the fields at
 * fixed offsets, appends a MAC over them and encodes the whole; ReadPass reverses this and needs
 * the same key. PassUserID reads one field from the same layout without looking at the MAC, so a
 * change of layout has to reach all three.
 */
#include "workshop/passes.h"

#include <sodium.h>

#include <chrono>

#include "base/base64.h"
#include "crypto/digest.h"

namespace kuv::workshop {

const base::Error ErrBadPass = base::Error::Sentinel("this address does not open the app");

namespace {

// Three 8-byte integers and the flag byte, 3 * 8 + 1; the MAC adds 32.
constexpr size_t kSignedSize = 25;
constexpr size_t kPassSize = kSignedSize + 32;

void PutInt(std::string& out, int64_t v) {
  // Shifting the unsigned value keeps negative numbers well defined; 258 ends in the bytes 1, 2.
  auto u = static_cast<uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xff));
}

int64_t GetInt(std::string_view in) {
  uint64_t u = 0;
  // Callers must pass at least 8 bytes. Without the cast, a byte such as 0xff could sign-extend
  // and overwrite the higher bytes with ones.
  for (size_t i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(in[i]);
  return static_cast<int64_t>(u);
}

// HMAC-SHA256 of the signed part, computed in place: the general one
// looks its algorithm up in the library again on every call, which cost
// the door more than the hashing on each request.
std::string PassMac(std::string_view key, std::string_view signed_part) {
  // Runs once, on the first call; sodium_init returns 1 if the library was already set up, so only
  // a negative result means failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return crypto::HmacSha256(key, signed_part);
  crypto_auth_hmacsha256_state state;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
  crypto_auth_hmacsha256_final(&state, mac);
  // The state is derived from the key, so it is wiped from the stack.
  sodium_memzero(&state, sizeof state);
  return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

int64_t PassesUnixSeconds(base::Time t) {
  // Rounds down even before 1970: half a second before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string MintPass(std::string_view pass_key, int64_t app_id, int64_t user_id, bool development, base::Time expiry) {
  std::string pass;
  pass.reserve(kPassSize);
  PutInt(pass, app_id);
  PutInt(pass, user_id);
  PutInt(pass, PassesUnixSeconds(expiry));
  pass.push_back(development ? '\1' : '\0');
  // The MAC is complete before the append, so it covers just the 25 bytes written so far.
  pass += PassMac(pass_key, pass);
  return base::Base64URLEncode(pass);
}

int64_t PassUserID(std::string_view text) {
  auto bytes = base::Base64URLDecode(text);
  if (!bytes || bytes->size() != kPassSize) return 0;
  return GetInt(std::string_view(*bytes).substr(8, 8));
}

base::Result<PassHolder> ReadPass(std::string_view pass_key, int64_t app_id, std::string_view text, base::Time now) {
  auto bytes = base::Base64URLDecode(text);
  if (!bytes || bytes->size() != kPassSize) return base::Fail(ErrBadPass);
  const std::string_view pass = *bytes;
  // The fields below are read only once the MAC matches; the size check above keeps every offset
  // in range.
  if (!crypto::SecretsEqual(PassMac(pass_key, pass.substr(0, kSignedSize)), pass.substr(kSignedSize))) {
    return base::Fail(ErrBadPass);
  }
  if (GetInt(pass.substr(0, 8)) != app_id) return base::Fail(ErrBadPass);
  // The expiry second itself is already too late: a pass minted to expire at 100.9 stores 100 and
  // is refused from 100.0 on.
  if (PassesUnixSeconds(now) >= GetInt(pass.substr(16, 8))) return base::Fail(ErrBadPass);
  const auto flag = static_cast<unsigned char>(pass[24]);
  if (flag > 1) return base::Fail(ErrBadPass);
  return PassHolder{.UserID = GetInt(pass.substr(8, 8)), .Development = flag == 1};
}

}  // namespace kuv::workshop
