/*
 * Carries an outside sign-in through the browser and back as one sealed text. SealBrowserState
 * turns the fields into JSON, seals them and encodes the result; OpenBrowserState undoes those
 * steps in reverse and refuses whatever fails at any of them. Opening judges neither expiry nor
 * browser: that is left to the caller, with FromBrowser for the browser and SpentStates::Spend for
 * single use. RenewalLocks is separate and hands out one mutex per id.
 */
#include "app/browserstate.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/jsonenc.h"
#include "base/timefmt.h"
#include "crypto/digest.h"
#include "crypto/random.h"

namespace kuv::app {

using base::Errorf;
using base::Fail;
using base::Result;

Result<std::string> SealBrowserState(const crypto::Keyring& keyring, const BrowserState& s, std::string_view subject) {
  // The subject names the JSON member, so a state sealed as "tool_id" does not open as
  // "server_id".
  nlohmann::json j = {{std::string(subject), s.SubjectID},
                      {"workspace_id", s.WorkspaceID},
                      {"user_id", s.UserID},
                      {"verifier", s.Verifier},
                      {"expires_at", base::FormatRFC3339(s.ExpiresAt)},
                      {"browser", s.Browser}};
  auto sealed = keyring.Seal(j.dump());
  if (!sealed) return Fail(sealed.error());
  return base::Base64URLEncode(*sealed);
}

Result<BrowserState> OpenBrowserState(const crypto::Keyring& keyring, std::string_view text, std::string_view subject,
                                      std::string_view address) {
  auto bytes = base::Base64URLDecode(text);
  if (!bytes) return Fail(Errorf("the state is not ours: not the encoding we mint: {}", bytes.error()));
  auto opened = keyring.Open(*bytes);
  if (!opened) {
    return Fail(Errorf(
        "the state is not ours: sealed with a different key, so it was minted by another installation (check that "
        "the {} points back at THIS gateway): {}",
        address, opened.error()));
  }
  auto j = base::ParseSortedJsonValue(*opened);
  BrowserState s;
  bool read = j.is_object();
  // A missing member makes at() throw and a string where a number belongs makes get() throw; both
  // end in the same refusal as an unreadable time.
  try {
    if (read) {
      s.SubjectID = j.at(std::string(subject)).get<int64_t>();
      s.WorkspaceID = j.at("workspace_id").get<int64_t>();
      s.UserID = j.at("user_id").get<int64_t>();
      s.Verifier = j.at("verifier").get<std::string>();
      s.Browser = j.at("browser").get<std::string>();
      auto at = base::ParseRFC3339(j.at("expires_at").get<std::string>());
      read = at.has_value();
      if (at) s.ExpiresAt = *at;
    }
  } catch (const nlohmann::json::exception&) {
    read = false;
  }
  if (!read) {
    return Fail(Errorf("the state is not ours: it opened but held nothing we recognise: {}",
                       base::Error("missing or mistyped members")));
  }
  return s;
}

Result<std::string> NewBrowserNonce() {
  // 32 bytes become 43 characters of unpadded Base64. FromBrowser hashes that text, not the raw
  // bytes, so Browser must be the hash of the encoded form.
  auto nonce = crypto::RandomBytes(32);
  if (!nonce) return Fail(nonce.error());
  return base::Base64URLEncode(*nonce);
}

bool FromBrowser(const BrowserState& state, std::string_view nonce) {
  return !nonce.empty() && crypto::SecretsEqual(crypto::Sha256Hex(nonce), state.Browser);
}

bool SpentStates::Spend(const BrowserState& state, base::Time now) {
  std::lock_guard lock(mu_);
  // Forgetting expired entries bounds the map, but a state past its end would then be accepted
  // again, so expiry has to be checked before this call.
  std::erase_if(spent_, [now](const auto& entry) { return entry.second < now; });
  return spent_.emplace(state.Browser, state.ExpiresAt).second;
}

std::shared_ptr<std::mutex> RenewalLocks::Of(int64_t id) {
  std::lock_guard lock(mu_);
  // mu_ guards only the map. The mutex comes back unlocked, and waiting on it does not hold up
  // other ids.
  auto& held = locks_[id];
  if (!held) held = std::make_shared<std::mutex>();
  return held;
}

}  // namespace kuv::app
