/*
 * Makes an app's keys, signs short-lived tokens that say who is using the app, and checks them
 * when they come back. Signing first asks a process-wide memo for a token of the same second, key
 * and claims; on a miss it builds the JSON claims, signs them with libsodium and keeps the result.
 * Reading splits the token, settles the algorithm, checks the signature through OpenSSL and only
 * then parses and judges the claims. The memo is shared by all callers and guarded by its own
 * mutex.
 */
#include "workshop/identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/base64.h"
#include "base/json.h"
#include "base/jsonenc.h"
#include "crypto/random.h"

namespace kuv::workshop {

const base::Error ErrNotTheUser = base::Error::Sentinel("this is not who is using the app");

namespace {

constexpr size_t kSeedSize = 32;
constexpr size_t kPublicSize = 32;
constexpr auto kTokenLife = std::chrono::minutes(5);

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;

const auto* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Takes the oldest code from the thread's OpenSSL error queue and clears the rest, so a later
// failure is not reported with a stale code. ERR_get_error gives 0 for an empty queue, and the
// preset text then stands.
base::Error OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "the signer failed";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Error(buf);
}

int64_t UnixSeconds(base::Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

// A token is the same bytes whenever the same key signs the same claims in
// the same second: its times are whole seconds and Ed25519 signatures are
// deterministic. The requests of one person to one app within a second
// thus get the very token the first of them was given; those of the
// current second are kept, each with the key that signed it (wiped when
// let go), and dropped when the second passes. What a token says is still
// read for every request: a changed name, group or key is other claims or
// another key, signed anew.
class TokenMemo {
 public:
  // A hit needs the same second, claims and key. The token is copied out under the lock, since
  // another thread may clear the map right after.
  std::optional<std::string> Find(int64_t second, std::string_view key, std::string_view claims) {
    std::lock_guard lock(mu_);
    if (second != second_) return std::nullopt;
    auto it = held_.find(claims);
    // The sizes are compared first because sodium_memcmp reads key.size() bytes from both sides.
    // Claims alone are the map key, so the same claims held for another signing key end here as a
    // miss.
    if (it == held_.end() || it->second.key.size() != key.size() ||
        sodium_memcmp(it->second.key.data(), key.data(), key.size()) != 0) {
      return std::nullopt;
    }
    return it->second.token;
  }
  void Keep(int64_t second, std::string_view key, std::string_view claims, const std::string& token) {
    std::lock_guard lock(mu_);
    // A new second or a full map drops everything, so second_ holds for every entry and the map
    // never passes 256. A 257th set of claims within one second starts the map again with one
    // entry.
    if (second != second_ || held_.size() >= kMost) {
      held_.clear();
      second_ = second;
    }
    Held& h = held_[std::string(claims)];
    // The old key is wiped before assign, which may move to a new buffer or leave the tail of a
    // longer key behind. For a new entry this wipes zero bytes.
    h.Wipe();
    h.key.assign(key);
    h.token = token;
  }

 private:
  static constexpr size_t kMost = 256;
  struct Held {
    std::string key, token;
    void Wipe() { sodium_memzero(key.data(), key.size()); }
    // Declaring the copy constructor takes the implicit default one away, and operator[] needs it.
    // Copies are deleted so that an entry's key is not duplicated by accident.
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Wipe(); }
  };
  // Being transparent, together with std::equal_to<>, lets Find look up a string_view without
  // building a std::string. This works because the standard gives a string and a view of the same
  // text equal hashes.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;
  int64_t second_ = 0;
  std::unordered_map<std::string, Held, Hash, std::equal_to<>> held_;
};

TokenMemo& RecentTokens() {
  // Made once, on first use, and never destroyed, so a request still running while static objects
  // are torn down at exit can use it.
  static auto* tokens = new TokenMemo();
  return *tokens;
}

// The claims a token is made of, each with its length, so that no two sets
// of claims read alike.
std::string ClaimsKey(std::string_view handle, std::string_view user_id, std::string_view name, std::string_view email,
                      const std::vector<std::string>& groups, bool assistant) {
  // App "notes", user "7", name "Ada", email "a@b", one group "staff" and no assistant give
  // "5:notes1:73:Ada3:a@bp1:5:staff". In "1:73:Ada" the length 1 says that the id ends after "7"
  // and that the 3 belongs to the name.
  std::string key = fmt::format("{}:{}{}:{}{}:{}{}:{}{}{}", handle.size(), handle, user_id.size(), user_id, name.size(),
                                name, email.size(), email, assistant ? 'a' : 'p', groups.size());
  for (const auto& g : groups) fmt::format_to(std::back_inserter(key), ":{}:{}", g.size(), g);
  return key;
}

// Signs with the stored key as it is, seed then public key, which is the
// secret key libsodium takes: nothing is derived again for each token,
// where a key built from the seed alone costs a scalar multiplication more.
base::Result<std::string> Sign(std::string_view identity_key, std::string_view input) {
  // crypto_sign_detached takes no key length and reads 64 bytes, so a shorter key must be stopped
  // here.
  if (identity_key.size() != kSeedSize + kPublicSize) return base::Fail("the identity key is not 64 bytes");
  // sodium_init returns 0 the first time, 1 when already done and -1 on failure. The static keeps
  // that one answer for the life of the process, so a failure is not tried again.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return base::Fail("the signer failed");
  std::string sig(crypto_sign_BYTES, '\0');
  if (crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, Bytes(input), input.size(),
                           Bytes(identity_key)) != 0) {
    return base::Fail("the signer failed");
  }
  return sig;
}

bool Verify(std::string_view public_key, std::string_view input, std::string_view sig) {
  if (public_key.size() != kPublicSize) return false;
  // The raw key bytes become an OpenSSL key; a null from here or from the context below makes the
  // whole check false.
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing. OpenSSL answers 0 or a
  // negative number for a bad signature or an error, so only exactly 1 counts as good.
  bool good = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), Bytes(sig), sig.size(), Bytes(input), input.size()) == 1;
  // A refused signature can leave errors in the thread's queue, where OpenSSLError would later
  // pick them up as its own.
  ERR_clear_error();
  return good;
}

// A member that is absent or of the given type; nullptr when absent.
const base::Json* IdentityMember(const base::Json& claims, const char* name, base::Json::value_t type, bool& good) {
  auto it = claims.find(name);
  if (it == claims.end()) return nullptr;
  // number_float stands for a number of any kind: "exp" is written as an integer, and an exact
  // type match would refuse the tokens signed here. A wrong type only turns good to false and
  // still returns the member, so the caller must test good before reading any value.
  bool number = type == base::Json::value_t::number_float;
  if (number ? !it->is_number() : it->type() != type) good = false;
  return &*it;
}

// Takes both forms a JWT allows, one string or an array. One element that is not a string refuses
// the whole array, even after a match, and an empty array holds nobody.
bool AudienceHolds(const base::Json& aud, const std::string& want) {
  if (aud.is_string()) return aud.get<std::string>() == want;
  if (!aud.is_array()) return false;
  bool found = false;
  for (const auto& a : aud) {
    if (!a.is_string()) return false;
    found = found || a.get<std::string>() == want;
  }
  return found;
}

base::Result<AppUser> ReadClaims(const base::Json& claims, const std::string& audience, base::Time now) {
  using T = base::Json::value_t;
  if (!claims.is_object()) return base::Fail(ErrNotTheUser);
  bool good = true;
  const auto* iss = IdentityMember(claims, "iss", T::string, good);
  // Fetched without a type check because it may be a string or an array; AudienceHolds sorts that
  // out.
  const auto* aud = claims.contains("aud") ? &claims["aud"] : nullptr;
  const auto* exp = IdentityMember(claims, "exp", T::number_float, good);
  const auto* nbf = IdentityMember(claims, "nbf", T::number_float, good);
  const auto* sub = IdentityMember(claims, "sub", T::string, good);
  const auto* name = IdentityMember(claims, "name", T::string, good);
  const auto* email = IdentityMember(claims, "email", T::string, good);
  const auto* via = IdentityMember(claims, "via", T::string, good);
  const auto* groups = IdentityMember(claims, "groups", T::array, good);
  if (groups != nullptr && !groups->is_null() && groups->is_array()) {
    for (const auto& g : *groups) good = good && g.is_string();
  }
  // good is tested before the first get, so no value below is read as a type it does not have.
  if (!good || iss == nullptr || iss->get<std::string>() != "kuv") return base::Fail(ErrNotTheUser);
  if (aud == nullptr || !AudienceHolds(*aud, audience)) return base::Fail(ErrNotTheUser);
  // The clock keeps its fraction here. With exp 1800000300 a token passes at 1800000299.999 and is
  // refused at 1800000300 exactly, while an nbf equal to the clock passes.
  const double at = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (exp == nullptr || !(at < exp->get<double>())) return base::Fail(ErrNotTheUser);
  if (nbf != nullptr && nbf->get<double>() > at) return base::Fail(ErrNotTheUser);
  if (sub == nullptr || sub->get<std::string>().empty()) return base::Fail(ErrNotTheUser);

  AppUser user{.Subject = sub->get<std::string>()};
  if (name != nullptr) user.Name = name->get<std::string>();
  if (email != nullptr) user.Email = email->get<std::string>();
  if (groups != nullptr) user.Groups = groups->get<std::vector<std::string>>();
  // Any other "via", or none, reads as the person acting alone; it is no reason to refuse.
  user.Assistant = via != nullptr && via->get<std::string>() == "assistant";
  return user;
}

}  // namespace

std::string Keys::PublicIdentity() const {
  // The public key is the last 32 bytes. An Identity shorter than that is encoded whole, since the
  // unsigned subtraction would wrap and substr would throw.
  return base::Base64Encode(
      std::string_view(Identity).substr(Identity.size() >= kPublicSize ? Identity.size() - kPublicSize : 0));
}

base::Result<Keys> NewKeys() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  std::string seed(kSeedSize, '\0');
  std::string pub(kPublicSize, '\0');
  // The lengths go in as buffer sizes and come back as bytes written, which is why they are
  // checked again after the calls.
  size_t seed_len = seed.size();
  size_t pub_len = pub.size();
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &seed_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &pub_len) != 1 ||
      seed_len != kSeedSize || pub_len != kPublicSize) {
    return base::Fail(base::Errorf("make the identity key: {}", OpenSSLError()));
  }
  auto pass = crypto::RandomBytes(32);
  if (!pass) return base::Fail(base::Errorf("make the pass key: {}", pass.error()));
  // Seed first, then public key: Sign and PublicIdentity both rely on this order.
  return Keys{.Identity = seed + pub, .Pass = std::move(*pass)};
}

base::Result<std::string> SignIdentity(std::string_view identity_key, std::string_view handle, base::Time now,
                                       std::string_view user_id, std::string_view name, std::string_view email,
                                       const std::vector<std::string>& groups, bool assistant) {
  // This second is both the "iat" claim and the memo's second. As the token's life is whole
  // minutes, "exp" follows from it: 1800000000.250 gives 1800000000 and 1800000300, so equal
  // seconds mean equal times in the token.
  const int64_t iat = UnixSeconds(now);
  const std::string said = ClaimsKey(handle, user_id, name, email, groups, assistant);
  if (auto token = RecentTokens().Find(iat, identity_key, said)) return std::move(*token);
  const int64_t exp = UnixSeconds(now + kTokenLife);
  base::Json claims = base::Json::object();
  // The members are dumped in the order they are set here; moving one changes the signed bytes of
  // every token.
  claims["name"] = name;
  claims["email"] = email;
  claims["groups"] = base::Json::array();
  for (const auto& g : groups) claims["groups"].push_back(g);
  claims["via"] = assistant ? "assistant" : "person";
  claims["iss"] = "kuv";
  claims["sub"] = user_id;
  claims["aud"] = base::Json::array({fmt::format("app:{}", handle)});
  claims["exp"] = exp;
  claims["iat"] = iat;
  const base::Json header = {{"alg", "EdDSA"}, {"typ", "JWT"}};
  // The signature covers this encoded text, not the JSON behind it, so ReadIdentity can verify the
  // bytes as they arrive.
  std::string input = fmt::format("{}.{}", base::Base64URLEncode(header.dump()), base::Base64URLEncode(claims.dump()));
  auto sig = Sign(identity_key, input);
  if (!sig) return base::Fail(base::Errorf("sign who is asking: {}", sig.error()));
  std::string token = fmt::format("{}.{}", input, base::Base64URLEncode(*sig));
  // Reached only with a good signature, so failures are not kept. The lock is not held while
  // signing: two threads may both miss and sign, but they arrive at the same bytes.
  RecentTokens().Keep(iat, identity_key, said, token);
  return token;
}

base::Result<AppUser> ReadIdentity(std::string_view public_key, std::string_view handle, std::string_view token,
                                   base::Time now) {
  // Exactly two dots are required. In "a.b.c" first is 1 and second is 3, so the claims are "b",
  // the signature "c" and the signed text "a.b". With no dot or one dot second is npos, and the
  // further find refuses a third dot.
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return base::Fail(ErrNotTheUser);
  }
  auto header_bytes = base::Base64URLDecode(token.substr(0, first));
  auto claim_bytes = base::Base64URLDecode(token.substr(first + 1, second - first - 1));
  auto sig = base::Base64URLDecode(token.substr(second + 1));
  if (!header_bytes || !claim_bytes || !sig) return base::Fail(ErrNotTheUser);
  base::Json header = base::ParseJsonValue(*header_bytes);
  // The algorithm is settled before the key is touched, so a token cannot
  // choose how it is checked.
  if (!header.is_object() || !header.contains("alg") || header["alg"] != "EdDSA") return base::Fail(ErrNotTheUser);
  // Verified over the received text up to the second dot; the claims are not parsed until this
  // holds.
  if (!Verify(public_key, token.substr(0, second), *sig)) return base::Fail(ErrNotTheUser);
  base::Json claims = base::ParseJsonValue(*claim_bytes);
  return ReadClaims(claims, fmt::format("app:{}", handle), now);
}

}  // namespace kuv::workshop
