// Sealing under a passphrase a person types, for values that leave the
// server (export bundles) and must open on another one. Nothing depends on
// the server's keys: the key is Argon2id of the passphrase with a random
// salt kept in the value.
//
// Passphrase-sealed value, version 1 (p = plaintext length):
//   [0]        version 1
//   [1, 17)    salt
//   [17, 29)   nonce
//   [29, ...)  AES-256-GCM ciphertext with its 16-byte tag, additional
//              authenticated data the single byte 0x01
// The key is Argon2id (version 0x13) of the passphrase's bytes exactly as
// given, 3 passes, 64 MiB, 4 lanes, 32 bytes. The value is 45 + p bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kuv::crypto {

// The one answer to a value that does not open under a passphrase: too
// short, another version, a wrong passphrase or altered bytes alike.
extern const base::Error ErrWrongPassphrase;  // "crypto: the passphrase does not open this"

// Each call derives its key afresh (64 MiB, a noticeable fraction of a
// second); nothing is cached.
base::Result<std::string> SealWithPassphrase(std::string_view passphrase, std::string_view plaintext);
base::Result<std::string> OpenWithPassphrase(std::string_view passphrase, std::string_view sealed);

namespace detail {

// The 32-byte key for `passphrase` and `salt`.
base::Result<std::string> PassphraseKey(std::string_view passphrase, std::string_view salt);

// SealWithPassphrase with a given salt and nonce, for known-answer tests.
base::Result<std::string> SealWithPassphraseUsing(std::string_view passphrase, std::string_view plaintext,
                                                  std::string_view salt, std::string_view nonce);

}  // namespace detail
}  // namespace kuv::crypto
