#include "agent/approval.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "crypto/random.h"

namespace kuv::agent {
namespace {

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Plain values written again: objects sorted by key (nlohmann::json keeps
// its members in a sorted map), every number a double.
base::Json Canonical(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      base::Json out = base::Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Canonical(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      base::Json out = base::Json::array();
      for (const auto& item : v) out.push_back(Canonical(item));
      return out;
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return base::Json(v.get<double>());
    case nlohmann::json::value_t::string: return base::Json(v.get<std::string>());
    case nlohmann::json::value_t::boolean: return base::Json(v.get<bool>());
    default: return base::Json(nullptr);
  }
}

}  // namespace

base::Result<std::string> NewTokenSeed() {
  auto seed = crypto::RandomBytes(32);
  if (!seed) return base::Fail(base::Errorf("agent: read random: {}", seed.error()));
  return base::Base64URLEncode(*seed);
}

std::string TokenFromSeed(std::string_view secret, std::string_view seed) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), mac, &len);
  return std::string(kTokenPrefix) + base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string HashToken(std::string_view token) { return Sha256Hex(token); }

std::string ActionHash(std::string_view tool_name, std::string_view args) {
  std::string material(tool_name);
  material += '\0';
  auto parsed = base::ParseSortedJson(args);
  std::optional<std::string> canonical;
  if (parsed) {
    if (auto text = base::EncodeJson(Canonical(*parsed))) canonical = std::move(*text);
  }
  material += canonical ? *canonical : std::string(args);
  return Sha256Hex(material);
}

std::chrono::nanoseconds ApprovalWindow(std::chrono::nanoseconds ttl) {
  if (ttl >= std::chrono::seconds(60) && ttl <= std::chrono::hours(24 * 7)) return ttl;
  return std::chrono::hours(24);
}

}  // namespace kuv::agent
