// Sealing and opening one largest phone message (32 MiB) beside bare
// ChaCha20-Poly1305 encryption and decryption of the same bytes in parts
// of the same size: the framing, counting and copying around the cipher
// should cost little (at most 1.3 times the bare cipher).
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "handshake/handshake.h"

namespace {

namespace hs = kuv::desktop::handshake;
using Clock = std::chrono::steady_clock;

double MedianMs(int rounds, const std::function<bool()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!fn()) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  const std::string message(hs::kMessageMax, 'm');
  hs::Key a{};
  hs::Key b{};
  a.fill(1);
  b.fill(2);
  hs::SessionKeys me;
  hs::SessionKeys peer;
  me.send = hs::CipherState(a);
  peer.receive = hs::CipherState(a);
  me.receive = hs::CipherState(b);
  peer.send = hs::CipherState(b);

  const double sealed = MedianMs(7, [&] {
    auto parts = hs::SealMessage(me, message);
    if (!parts) return false;
    size_t got = 0;
    for (const auto& p : *parts) {
      auto opened = hs::OpenPart(peer, p);
      if (!opened) return false;
      if (*opened) got = (*opened)->size();
    }
    return got == message.size();
  });

  // The floor: the same parts through the bare cipher, into a buffer for
  // the sealed bytes and one for the opened message, made each round as a
  // sealed and an opened message are.
  uint8_t nonce[12] = {};
  const double bare = MedianMs(7, [&] {
    const size_t parts = message.size() / hs::kPartData + 1;
    std::unique_ptr<uint8_t[]> sealed_bytes(new uint8_t[message.size() + parts * (hs::kAeadTag + 1)]);
    std::unique_ptr<uint8_t[]> opened_bytes(new uint8_t[message.size() + parts]);
    size_t out = 0;
    for (size_t at = 0; at < message.size(); at += hs::kPartPlaintext) {
      const size_t n = std::min(hs::kPartPlaintext, message.size() - at);
      unsigned long long len = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(sealed_bytes.get() + out, &len,
                                                reinterpret_cast<const uint8_t*>(message.data()) + at, n, nullptr, 0,
                                                nullptr, nonce, a.data());
      unsigned long long opened = 0;
      if (crypto_aead_chacha20poly1305_ietf_decrypt(opened_bytes.get() + at, &opened, nullptr, sealed_bytes.get() + out,
                                                    len, nullptr, 0, nonce, a.data()) != 0) {
        return false;
      }
      out += len;
      ++nonce[4];
    }
    return true;
  });
  if (sealed < 0 || bare < 0) {
    std::fprintf(stderr, "bench: sealing or opening failed\n");
    return 1;
  }
  std::printf(
      "sealing and opening 32 MiB: %.1f ms; bare ChaCha20-Poly1305 both ways: %.1f ms; ratio %.2f (at most 1.3)\n",
      sealed, bare, sealed / bare);
  return 0;
}
