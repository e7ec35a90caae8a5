// Secrets kept at rest are sealed with envelope encryption: each value gets
// its own random data key, and the data key is wrapped under one of the
// server's long-lived keys, named by its id inside the value. New values are
// sealed under the primary id; values under an older id keep opening while
// that key stays in the ring, and NeedsRewrap tells which to seal again.
//
// Sealed value, version 1 (n = key id length, p = secret length):
//   [0]        version 1
//   [1]        n (1..255)
//   [2, 2+n)   key id
//   +12        nonce of the wrapped data key
//   +48        data key sealed with AES-256-GCM under the named key, with tag
//   +12        nonce of the payload
//   +p+16      secret sealed with AES-256-GCM under the data key, with tag
// No additional authenticated data; the value is 90 + n + p bytes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kuv::crypto {

// Fixed errors, compared by identity.
extern const base::Error ErrNoPrimaryKey;        // "crypto: no primary key configured"
extern const base::Error ErrMalformed;           // "crypto: malformed sealed value"
extern const base::Error ErrUnknownKeyID;        // "crypto: sealed with an unknown key id"
extern const base::Error ErrUnsupportedVersion;  // "crypto: unsupported seal version"

// Key id -> 32-byte AES-256 key.
using KeyMap = std::map<std::string, std::string>;

// Immutable once built; copies share the keys, and any number of threads
// seal and open with one ring at the same time.
class Keyring {
 public:
  const std::string& PrimaryID() const { return state_->primary_id; }

  base::Result<std::string> Seal(std::string_view secret) const;
  base::Result<std::string> Open(std::string_view sealed) const;

  // True when the value's header is well formed and names a key other than
  // the primary one; false for the primary id and for a header that does not
  // parse. Never fails.
  bool NeedsRewrap(std::string_view sealed) const;

 private:
  friend base::Result<Keyring> NewKeyring(std::string primary_id, KeyMap keys);
  struct State {
    std::string primary_id;
    KeyMap keys;
    ~State();
  };
  explicit Keyring(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// Parses a key list "id:hexkey,id:hexkey" (the form of KUV_ENCRYPTION_KEYS):
// white space around entries, ids and digits ignored, empty entries skipped,
// a repeated id replaced by its later entry. Then as NewKeyring.
base::Result<Keyring> ParseKeyring(std::string_view key_list, std::string_view primary_id);

// Checks the ids (not empty, no ':' or ',', at most 255 bytes since the
// length travels in one byte) and the keys (32 bytes each), and that the
// primary id is among them. The ring keeps `keys` itself.
base::Result<Keyring> NewKeyring(std::string primary_id, KeyMap keys);

}  // namespace kuv::crypto
