/*
 * Encrypts and decrypts with AES-256-GCM through OpenSSL and draws random bytes from its
 * generator. Sealing and opening follow the same path: a context is keyed, the additional data
 * goes in first, then the text, and the tag is produced or checked last. Sealed output is the
 * ciphertext followed by the tag; the nonce is not part of it, so the caller must keep it for
 * opening and must not use one twice with the same key. Failures come back as error results, and
 * the OpenSSL error queue is emptied on the way.
 */
#include "crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "crypto/random.h"

namespace kuv::crypto::detail {
namespace {

// The reason OpenSSL queued for the last failure, or `fallback`.
base::Error OpenSSLError(std::string_view fallback) {
  // Takes the oldest queued entry and then drops the rest, so that a later failure on this thread
  // does not report a stale reason.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Error(fmt::format("{}: {}", fallback, buf));
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A cipher context keyed for AES-256-GCM with a 12-byte nonce.
base::Result<CipherCtx> NewAEAD(std::string_view key, std::string_view nonce, bool encrypt) {
  // OpenSSL is handed bare pointers and reads as many bytes as the cipher needs, so a shorter key
  // or nonce would be read past its end.
  if (key.size() != kKeySize) {
    return base::Fail(fmt::format("new cipher: invalid key size {}", key.size()));
  }
  if (nonce.size() != kNonceSize) {
    return base::Fail(fmt::format("new gcm: invalid nonce size {}", nonce.size()));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // The first call sets only the cipher and the direction, because the nonce length has to be
  // settled before the nonce is given.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
    return base::Fail(base::Wrap("new cipher", OpenSSLError("EVP_CipherInit_ex failed")));
  }
  // The -1 keeps the direction chosen above.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce), -1) != 1) {
    return base::Fail(base::Wrap("new gcm", OpenSSLError("EVP_CipherInit_ex failed")));
  }
  return ctx;
}

// Feeds `in` through the cipher in pieces that fit an int, appending to
// `out`; with `out` null, feeds additional authenticated data.
bool Update(EVP_CIPHER_CTX* ctx, std::string_view in, std::string* out) {
  // 1 GiB fits an int, so the casts below cannot overflow: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
  // Empty input makes no call and succeeds.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t off = 0; off < in.size(); off += kPiece) {
    size_t n = std::min(kPiece, in.size() - off);
    int len = 0;
    if (out == nullptr) {
      if (EVP_CipherUpdate(ctx, nullptr, &len, Bytes(in.substr(off, n)), static_cast<int>(n)) != 1) return false;
      continue;
    }
    // An offset and not a pointer, since resize may move the buffer.
    size_t at = out->size();
    out->resize(at + n);
    if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out->data() + at), &len, Bytes(in.substr(off, n)),
                         static_cast<int>(n)) != 1)
      return false;
    out->resize(at + static_cast<size_t>(len));
  }
  return true;
}

}  // namespace

base::Result<std::string> GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                  std::string_view aad) {
  auto ctx = NewAEAD(key, nonce, true);
  if (!ctx) return base::Fail(ctx.error());
  std::string out;
  out.reserve(plaintext.size() + kTagSize);
  int len = 0;
  unsigned char tail[16];  // GCM writes nothing at the end; the call wants room
  unsigned char tag[kTagSize];
  // The order is fixed by GCM: additional data before text, and the tag exists only after the
  // final call. The chain stops at the first failure.
  if (!Update(ctx->get(), aad, nullptr) || !Update(ctx->get(), plaintext, &out) ||
      EVP_CipherFinal_ex(ctx->get(), tail, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return base::Fail(base::Wrap("seal", OpenSSLError("EVP_Cipher failed")));
  }
  out.append(reinterpret_cast<const char*>(tag), kTagSize);
  return out;
}

base::Result<std::string> GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                  std::string_view aad) {
  auto ctx = NewAEAD(key, nonce, false);
  if (!ctx) return base::Fail(ctx.error());
  // Also keeps the subtraction below from wrapping around. Input of exactly kTagSize bytes is an
  // empty text and may be valid.
  if (sealed.size() < kTagSize) return base::Fail("authentication failed");
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  // Copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(body.size()));
  std::string out;
  // Room for the whole text up front, so that growing does not leave plaintext in released buffers
  // that Wipe cannot reach.
  out.reserve(body.size());
  int len = 0;
  unsigned char tail[16];
  // Update already writes plaintext, but only the final call compares the tag, so the tag must be
  // set before it and nothing is returned until it succeeds.
  if (!Update(ctx->get(), aad, nullptr) || !Update(ctx->get(), body, &out) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx->get(), tail, &len) != 1) {
    // Failures from here on give the same message as input that is too short, without OpenSSL's
    // reason, and the unverified plaintext is erased.
    ERR_clear_error();
    Wipe(out);
    return base::Fail("authentication failed");
  }
  return out;
}

void Wipe(std::string& secret) {
  // Unlike a plain memset, this is not optimised away. It has to run before clear, which sets the
  // size to 0.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace kuv::crypto::detail

namespace kuv::crypto {

base::Result<std::string> RandomBytes(size_t n) {
  // RAND_bytes takes an int, which a larger count would overflow.
  if (n > static_cast<size_t>(INT_MAX)) return base::Fail("the secure random source gives at most 2 GiB at once");
  std::string out(n, '\0');
  // Zero bytes give an empty string without asking the generator. On failure the zero-filled
  // buffer is not returned, as it would pass for random data.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Fail(detail::OpenSSLError("the secure random source failed"));
  }
  return out;
}

}  // namespace kuv::crypto
