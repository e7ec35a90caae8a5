/*
 * Builds a compact token from a tool's settings and signs it. SignAssertion gathers the claims,
 * encodes header and claims, and passes that text with the stored key to Sign. Sign either
 * computes an HMAC directly or goes through ReadPrivateKey and DigestSign, with RawSignature
 * repacking elliptic signatures into the form tokens use. A failure at any step comes back as an
 * error worded for the person who entered the settings.
 */
#include "apitool/jwt.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <vector>

#include "apitool/settings.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"

namespace kuv::apitool {

namespace {

const char* kNotPEM =
    "that is not a PEM private key: it should begin with -----BEGIN and be pasted whole, including both marker lines";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// d2i_PrivateKey advances the pointer it is given, hence the local p. Bytes that do not parse as
// this type give a null key, which lets the caller try the next form.
PrivateKey FromDER(int type, const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return PrivateKey(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
}

// PKCS #8 names its own key type, so a key that neither algorithm can use, such as Ed25519, also
// loads here; Sign checks the type afterwards. The key does not keep info, which is freed
// separately.
PrivateKey FromPKCS8(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return nullptr;
  PrivateKey key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

// Signs over SHA-256, which both RS256 and ES256 call for. The first call, without a buffer,
// yields only the largest possible size. A DER-encoded elliptic signature can turn out shorter, so
// the second resize cuts the string to the length really written.
base::Result<std::string> DigestSign(EVP_PKEY* key, std::string_view input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return base::Fail("the token could not be signed");
  size_t len = 0;
  std::string sig;
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return base::Fail("the token could not be signed");
  return sig;
}

// The DER form of an ECDSA signature as the two numbers side by side, each
// as wide as the curve.
base::Result<std::string> RawSignature(const std::string& der, int bits) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return base::Fail("the token could not be signed");
  // Rounded up to whole bytes: 256 bits give 32, so the result is 64 bytes. BN_bn2binpad fills
  // with leading zeros, so a number that needs only 31 bytes still takes 32 and the second one
  // starts at a fixed place.
  int width = (bits + 7) / 8;
  std::string out(static_cast<size_t>(2 * width), '\0');
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), at, width) == width &&
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), at + width, width) == width;
  ECDSA_SIG_free(sig);
  if (!ok) return base::Fail("the token could not be signed");
  return out;
}

// Fractions of a second are dropped, as the token's times are written as whole seconds.
int64_t UnixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

base::Result<PrivateKey> ReadPrivateKey(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) {
    return base::Fail("the private key is required: this grant signs an assertion rather than sending a secret");
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(trimmed.data(), static_cast<int>(trimmed.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The PEM reader allocates name, header and data on success. They are copied into strings and
  // freed at once, so the returns below have nothing left to release.
  if (bio == nullptr || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return base::Fail(kNotPEM);
  std::string type(name);
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // The form is found by trying the parsers in turn, not from the PEM label; the label serves only
  // to tell the person what was pasted.
  PrivateKey key = FromPKCS8(der);
  if (!key) key = FromDER(EVP_PKEY_RSA, der);
  if (!key) key = FromDER(EVP_PKEY_EC, der);
  if (!key) {
    return base::Fail(
        base::Errorf("that PEM block is not a private key this tool can read ({}); an encrypted key has to be "
                     "decrypted first, and a "
                     "certificate is not a key",
                     base::Quote(type)));
  }
  return key;
}

base::Result<std::string> Sign(std::string_view algorithm, std::string_view key, std::string_view input) {
  if (algorithm == "HS256" || algorithm == "HS384" || algorithm == "HS512") {
    // Trimming only detects a blank secret. The HMAC takes the key exactly as stored, so " s3cret
    // " signs with all 8 bytes, spaces included.
    if (base::TrimSpace(key).empty()) {
      return base::Fail(
          base::Errorf("the signing secret is required: {} signs with a secret the service also holds", algorithm));
    }
    const EVP_MD* md = algorithm == "HS256" ? EVP_sha256() : algorithm == "HS384" ? EVP_sha384() : EVP_sha512();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
             input.size(), out, &len) == nullptr) {
      return base::Fail("the token could not be signed");
    }
    return std::string(reinterpret_cast<const char*>(out), len);
  }
  // Checked before the key is read, so an unknown algorithm is reported as such even when the key
  // is unusable too.
  if (algorithm != "ES256" && algorithm != "RS256") {
    return base::Fail(base::Errorf("{} is not a signing algorithm this tool knows", base::Quote(algorithm)));
  }
  auto pkey = ReadPrivateKey(key);
  if (!pkey) return base::Fail(pkey.error());
  int id = EVP_PKEY_get_base_id(pkey->get());
  if (algorithm == "ES256") {
    if (id != EVP_PKEY_EC) {
      return base::Fail(
          "this key is not an elliptic key, so it cannot sign with ES256; choose RS256 if the service issued an RSA "
          "key");
    }
    auto der = DigestSign(pkey->get(), input);
    if (!der) return der;
    // OpenSSL returns DER here, but a token needs the two plain numbers. The RSA signature further
    // down needs no such step.
    return RawSignature(*der, EVP_PKEY_get_bits(pkey->get()));
  }
  if (id != EVP_PKEY_RSA) {
    return base::Fail(
        "this key is not an RSA key, so it cannot sign with RS256; choose ES256 if the service issued an elliptic key");
  }
  return DigestSign(pkey->get(), input);
}

base::Result<std::string> SignAssertion(base::Time now, const Auth& auth) {
  std::string issuer(base::TrimSpace(auth.Issuer));
  if (issuer.empty()) return base::Fail("the issuer is required: it is the identity the service knows this key by");
  std::string alg(base::TrimSpace(auth.Algorithm));
  if (alg.empty()) alg = "RS256";
  base::Json header = {{"typ", "JWT"}, {"alg", alg}};
  // The lifetime is in minutes, and zero or less means 30: an "iat" of 1700000000 then gives an
  // "exp" of 1700001800.
  int64_t minutes = auth.Lifetime > 0 ? auth.Lifetime : 30;
  base::Json claims = base::Json::object();
  claims["iss"] = issuer;
  claims["iat"] = UnixSeconds(now);
  claims["exp"] = UnixSeconds(now) + minutes * 60;
  if (auto aud = base::TrimSpace(auth.Audience); !aud.empty()) claims["aud"] = std::string(aud);
  if (auto sub = base::TrimSpace(auth.Subject); !sub.empty()) claims["sub"] = std::string(sub);
  // Extra pairs only fill gaps: they cannot replace the claims set above, and of two pairs with
  // the same name the first wins.
  for (const auto& p : auth.ClaimsPairs) {
    if (!claims.contains(p.Name)) claims[p.Name] = p.Value;
  }
  // Set after the pairs and without a check, so a scope from the settings replaces a pair named
  // "scope"; when the setting is blank, the pair stays.
  if (auto scope = base::TrimSpace(auth.Scope); !scope.empty()) claims["scope"] = std::string(scope);
  // The signature covers this encoded text, so the same string is signed and sent; encoding the
  // claims a second time could break the match.
  std::string input = base::Base64URLEncode(header.dump()) + "." + base::Base64URLEncode(claims.dump());
  auto sig = Sign(alg, auth.PrivateKey, input);
  if (!sig) return base::Fail(sig.error());
  return input + "." + base::Base64URLEncode(*sig);
}

}  // namespace kuv::apitool
