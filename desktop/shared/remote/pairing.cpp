/*
 * Carries one pending pairing, kept in ctx.pairing under pairing_mu, from the QR code to its end.
 * RenderPairingQr stores it, CheckPairingToken spends its token, DrawPairingCode attaches a code
 * with a verdict, and RemotePairPin answers that verdict. Cancelling, failing or finishing clears
 * it. Listing and removing phones work on the records in the state folder instead, under locks of
 * their own.
 */
#include "shared/remote/pairing.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kuv::desktop::remote {

namespace hs = handshake;

// The relay is encoded so that an '&' inside it cannot end the r field early.
std::string PairingAddress(std::string_view relay, const Key& identity, const Key& token) {
  return fmt::format("kuv://pair?v=1&r={}&id={}&t={}", hs::EncodeB64(relay), hs::RegistrationId(identity),
                     hs::EncodeB64(token));
}

std::expected<std::string, std::string> QrSvg(std::string_view text) {
  // The library takes a C string, and a string_view need not end in a NUL.
  const std::string data(text);
  // Version 0 lets the library pick the size; the last argument keeps upper and lower case apart,
  // which base64 depends on.
  QRcode* qr = QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (qr == nullptr) {
    return std::unexpected(fmt::format("the code could not be drawn: {}", std::strerror(errno)));
  }
  constexpr int kQuiet = 4;
  const int modules = qr->width + 2 * kQuiet;
  // Rounds up to whole units per module: a 45-module code is 53 with its margins, side is 292 / 53
  // = 5 and the picture is 265 wide.
  const int side = (240 + modules - 1) / modules;
  const int size = modules * side;
  std::string path;
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      // Only the lowest bit of a module's byte is its colour; the higher bits describe its role.
      if ((qr->data[y * qr->width + x] & 1) == 0) continue;
      path += fmt::format("M{} {}h{}v{}h-{}z", (x + kQuiet) * side, (y + kQuiet) * side, side, side, side);
    }
  }
  QRcode_free(qr);
  return fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 {0} {0}" )"
      R"(shape-rendering="crispEdges"><rect width="{0}" height="{0}" fill="#fff"/><path fill="#000" d="{1}"/></svg>)",
      size, path);
}

// Every failure returns before the exchange, so a pairing already pending survives it.
std::expected<PairingOffer, std::string> RenderPairingQr(RemoteContext& ctx) {
  if (!ctx.registered.load()) return std::unexpected(std::string(kRelayDown));
  const auto deadline = ctx.Now() + std::chrono::seconds(kPairingSeconds);
  auto token_bytes = ctx.Random(32);
  if (!token_bytes) return std::unexpected(hs::FormatPairingError(token_bytes.error()));
  PendingPairing pending;
  pending.deadline = deadline;
  std::memcpy(pending.token.data(), token_bytes->data(), 32);
  PairingOffer offer;
  offer.code = PairingAddress(ctx.RelayAddress(), ctx.Identity().identity, pending.token);
  auto svg = QrSvg(offer.code);
  if (!svg) return std::unexpected(svg.error());
  offer.svg = std::move(*svg);
  std::optional<PendingPairing> old;
  {
    std::lock_guard lock(ctx.pairing_mu);
    old = std::exchange(ctx.pairing, std::move(pending));
  }
  // The replaced pairing's verdict closes here, outside the lock.
  old.reset();
  return offer;
}

namespace {

// Goes through all the bytes even after a difference, so the time taken does not tell where the
// first one lies. Unequal lengths return at once.
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Takes the shown code out under the lock before comparing, so a code gets one attempt, right or
// wrong, even with two calls at once. The pairing itself stays, and another code can be drawn for
// it.
std::expected<void, std::string> RemotePairPin(RemoteContext& ctx, std::string_view typed) {
  std::optional<PendingPairing::Shown> shown;
  {
    std::lock_guard lock(ctx.pairing_mu);
    if (!ctx.pairing || !ctx.pairing->shown) return std::unexpected(std::string(kNoPhoneWaiting));
    shown = std::exchange(ctx.pairing->shown, std::nullopt);
  }
  const bool matched = SameBytes(Trim(typed), shown->code);
  // Sent on a mismatch too, so the waiting side learns of the failure.
  shown->verdict.Send(matched);
  if (!matched) return std::unexpected(std::string(kCodeMismatch));
  return {};
}

// The old pairing is destroyed when the function returns, after the lock is released, and that
// closes a verdict still waiting. Does nothing when no pairing is pending.
void RemotePairCancel(RemoteContext& ctx) {
  std::optional<PendingPairing> old;
  {
    std::lock_guard lock(ctx.pairing_mu);
    old = std::exchange(ctx.pairing, std::nullopt);
  }
}

std::string CheckPairingToken(RemoteContext& ctx, const Key& token) {
  std::lock_guard lock(ctx.pairing_mu);
  if (!ctx.pairing) return std::string(kNotShowing);
  if (ctx.pairing->used) return std::string(kCodeUsed);
  // Set before the time and the token are checked, so a late or wrong try also spends the code and
  // the next one gets kCodeUsed.
  ctx.pairing->used = true;
  if (ctx.Now() > ctx.pairing->deadline) return std::string(kCodeExpired);
  const std::string_view want(reinterpret_cast<const char*>(ctx.pairing->token.data()), 32);
  const std::string_view got(reinterpret_cast<const char*>(token.data()), 32);
  if (!SameBytes(want, got)) return std::string(kWrongToken);
  return {};
}

std::expected<std::string, std::string> DrawCode(RemoteContext& ctx) {
  // The largest multiple of 100000 that fits in 32 bits. Keeping the 67296 values from here up
  // would make the codes 00000 to 67295 slightly more likely.
  constexpr uint32_t kLimit = 4294900000u;
  for (;;) {
    auto bytes = ctx.Random(4);
    if (!bytes) return std::unexpected(hs::FormatPairingError(bytes.error()));
    uint32_t v = 0;
    std::memcpy(&v, bytes->data(), 4);
    if (v < kLimit) return fmt::format("{:05}", v % 100000);
  }
}

std::expected<DrawnCode, std::string> DrawPairingCode(RemoteContext& ctx, std::string_view phone_name) {
  auto code = DrawCode(ctx);
  if (!code) return std::unexpected(code.error());
  auto verdict = std::make_shared<Verdict>();
  std::optional<PendingPairing::Shown> old;
  {
    std::lock_guard lock(ctx.pairing_mu);
    // The pairing may have been cancelled since the token check.
    if (!ctx.pairing) return std::unexpected(std::string(kPairingCancelled));
    old = std::exchange(ctx.pairing->shown, PendingPairing::Shown{*code, VerdictSender(verdict)});
  }
  old.reset();
  // Comes after the code is stored, so whoever reacts to the event finds it in place.
  ctx.Emit({RemoteEvent::Kind::kWaiting, false, std::string(phone_name)});
  return DrawnCode{std::move(*code), std::move(verdict)};
}

void FailPairing(RemoteContext& ctx, std::string reason) {
  RemotePairCancel(ctx);
  ctx.Emit({RemoteEvent::Kind::kFailed, false, std::move(reason)});
}

void FinishPairing(RemoteContext& ctx, std::string phone_name) {
  RemotePairCancel(ctx);
  ctx.Emit({RemoteEvent::Kind::kPaired, false, std::move(phone_name)});
}

std::vector<hs::PhoneRecord> ListPairedPhones(RemoteContext& ctx) {
  // Held over the whole loop, so the flags describe one moment.
  std::lock_guard lock(ctx.PresenceLock());
  auto phones = hs::LoadPairedPhones(ctx.StateFolder());
  for (auto& phone : phones) {
    if (auto key = hs::DecodeB64Exact<32>(phone.identity); key && ctx.ConnectedLocked(*key)) phone.connected = true;
  }
  return phones;
}

std::expected<void, std::string> RemovePairedPhone(RemoteContext& ctx, std::string_view identity) {
  {
    // Covers loading, erasing and saving, so two removals cannot overwrite each other's result.
    std::lock_guard lock(ctx.phones_mu);
    auto phones = hs::LoadPairedPhones(ctx.StateFolder());
    auto gone = std::erase_if(phones, [&](const hs::PhoneRecord& p) { return p.identity == identity; });
    if (gone == 0) return std::unexpected(std::string(kPhoneNotPaired));
    if (auto saved = hs::SavePairedPhones(ctx.StateFolder(), phones); !saved) return saved;
  }
  // Reached only once the shorter list is saved; a failed save leaves the phone's sessions
  // running.
  if (auto key = hs::DecodeB64Exact<32>(identity)) ctx.StopPhone(*key);
  return {};
}

}  // namespace kuv::desktop::remote
