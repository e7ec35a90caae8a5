/*
 * Verifies a minisign signature over a block of data with libsodium. The key and the signature
 * each arrive as Base64 around a whole text file, whose lines hold Base64 again, so both are
 * decoded twice. The shapes, the algorithm and the key id are checked before any cryptography,
 * then the signature over the data, and last the global signature that ties the comment to it. The
 * first check that fails ends the work with its reason.
 */
#include "personal/core/minisign.h"

#include <sodium.h>

#include <vector>

#include "base/base64.h"
#include "base/text.h"

namespace kuv::personal {

namespace {

constexpr size_t kKeyId = 8;

// The lines of a minisign file, without their line ends.
std::vector<std::string> Lines(std::string_view text) {
  // A line end at the very end adds no empty line, so the counts checked by the caller are those
  // of real lines.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::expected<std::string, std::string> Decoded(std::string_view text, const char* what) {
  auto bytes = base::Base64Decode(base::TrimSpace(text));
  if (!bytes) return std::unexpected(std::string("the ") + what + " is not base64");
  return *bytes;
}

}  // namespace

std::expected<void, std::string> VerifyMinisign(std::string_view pubkey, std::string_view signature,
                                                std::string_view data) {
  // A negative result is the only failure: a library that was already started returns 1.
  if (sodium_init() < 0) return std::unexpected("the signature library could not start");
  auto key_file = Decoded(pubkey, "update key");
  if (!key_file) return std::unexpected(key_file.error());
  auto key_lines = Lines(*key_file);
  if (key_lines.size() < 2) return std::unexpected("the update key is not a minisign public key");
  auto key = Decoded(key_lines[1], "update key");
  // The decoded line is two letters of algorithm, the 8-byte key id and the 32-byte key, 42 bytes
  // in all. The exact length is what allows the fixed offsets used below.
  if (!key || key->size() != 2 + kKeyId + crypto_sign_PUBLICKEYBYTES || !key->starts_with("Ed")) {
    return std::unexpected("the update key is not a minisign public key");
  }
  auto sig_file = Decoded(signature, "signature");
  if (!sig_file) return std::unexpected(sig_file.error());
  auto lines = Lines(*sig_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("the signature is not a minisign signature");
  }
  auto sig = Decoded(lines[1], "signature");
  auto global = Decoded(lines[3], "signature");
  // The first signature has the same head before its 64 bytes, 74 in all; the global one is the
  // bare 64 bytes.
  if (!sig || sig->size() != 2 + kKeyId + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES) {
    return std::unexpected("the signature is not a minisign signature");
  }
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return std::unexpected("the signature's algorithm is not known");
  // Compares the 8 bytes after the algorithm in both, so a wrong key gets its own message instead
  // of a failed match.
  if (sig->compare(2, kKeyId, *key, 2, kKeyId) != 0) {
    return std::unexpected("the signature was made with another key");
  }
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyId);
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyId);
  std::string signed_data(data);
  // "ED" signs the 64-byte hash of the data in place of the data, so the hash takes its place for
  // the check.
  if (algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    signed_data.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  }
  if (crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(signed_data.data()),
                                  signed_data.size(), pk) != 0) {
    return std::unexpected("the signature does not match the archive");
  }
  // The global signature covers the raw 64 signature bytes followed by the comment without its
  // "trusted comment: " prefix.
  std::string comment = std::string(sig_bytes, sig_bytes + crypto_sign_BYTES) + lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(comment.data()), comment.size(), pk) != 0) {
    return std::unexpected("the signature's trusted comment does not match");
  }
  return {};
}

}  // namespace kuv::personal
