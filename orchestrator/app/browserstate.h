// The state of an outside sign-in as it travels through the person's
// browser in the OAuth "state" parameter: sealed with the key ring and
// written as URL-safe Base64 without padding, so that only this
// installation can open it. It is bound to the browser that began the
// sign-in by the hash of a nonce that browser keeps in a cookie, and each
// state is accepted once. Renewals of one sign-in are serialised by a lock
// per id kept for the life of the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "crypto/keyring.h"

namespace kuv::app {

struct BrowserState {
  int64_t SubjectID = 0;  // what is being signed in: a tool, a connection
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  std::string Verifier;
  base::Time ExpiresAt;
  std::string Browser;  // SHA-256 (hex) of the nonce in the browser's cookie
};

// `subject` is the member that holds SubjectID ("tool_id", "server_id").
base::Result<std::string> SealBrowserState(const crypto::Keyring& keyring, const BrowserState& state,
                                           std::string_view subject);
// The state, expired or not; `address` names, in the refusal of another
// installation's state, the address that has to point back here.
base::Result<BrowserState> OpenBrowserState(const crypto::Keyring& keyring, std::string_view text,
                                            std::string_view subject, std::string_view address);

// A fresh nonce for the browser's cookie.
base::Result<std::string> NewBrowserNonce();
// Whether the browser that sent `nonce` (empty: none) began the state.
bool FromBrowser(const BrowserState& state, std::string_view nonce);

// The states accepted so far, each remembered until it would have expired.
class SpentStates {
 public:
  // False when the state was accepted before; else marks it.
  bool Spend(const BrowserState& state, base::Time now);

 private:
  std::mutex mu_;
  std::map<std::string, base::Time> spent_;  // nonce hash -> end of the state's life
};

// One lock per id, made on first use and never dropped, so that the calls
// of one process renew a sign-in once.
class RenewalLocks {
 public:
  std::shared_ptr<std::mutex> Of(int64_t id);

 private:
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace kuv::app
