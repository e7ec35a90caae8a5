// Pairing a new phone: the pending pairing the window shows as a QR code,
// the token check a phone's session applies, the five-digit code and its
// one typed attempt; and the paired phones as the window lists them.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "handshake/phones.h"
#include "shared/remote/context.h"

namespace kuv::desktop::remote {

inline constexpr std::string_view kRelayDown =
    "This computer is not connected to the relay right now. Check the internet connection and try again.";
inline constexpr std::string_view kNoPhoneWaiting = "No phone is waiting for a code.";
inline constexpr std::string_view kPhoneNotPaired = "That phone is not paired with this computer.";
inline constexpr std::string_view kNotShowing =
    "This computer is not showing a code right now. Choose Continue on phone on the computer and scan the new code.";
inline constexpr std::string_view kCodeUsed = "this code has already been used; show a new one";
inline constexpr std::string_view kCodeExpired = "this code has expired; show a new one";
inline constexpr std::string_view kWrongToken = "this is not the code being shown";
inline constexpr std::string_view kPairingCancelled = "Pairing was cancelled on the computer.";
inline constexpr std::string_view kCodeMismatch = "that is not the code on the phone; start again";
inline constexpr int64_t kPairingSeconds = 150;

struct PairingOffer {
  std::string code;
  std::string svg;
  int64_t seconds = kPairingSeconds;
};

// "kuv://pair?v=1&r=...&id=...&t=...".
std::string PairingAddress(std::string_view relay, const Key& identity, const Key& token);
// The QR code of `text` as SVG (level M, quiet zone 4, at least 240 wide).
std::expected<std::string, std::string> QrSvg(std::string_view text);

std::expected<PairingOffer, std::string> RenderPairingQr(RemoteContext& ctx);
std::expected<void, std::string> RemotePairPin(RemoteContext& ctx, std::string_view typed);
void RemotePairCancel(RemoteContext& ctx);

// The session's side: the token check (empty on success, else the text
// the phone is refused with), the code drawn for a phone and what it waits on.
std::string CheckPairingToken(RemoteContext& ctx, const Key& token);
struct DrawnCode {
  std::string code;
  std::shared_ptr<Verdict> verdict;
};
std::expected<DrawnCode, std::string> DrawPairingCode(RemoteContext& ctx, std::string_view phone_name);
// A five-digit code from the random source, or its failure's words.
std::expected<std::string, std::string> DrawCode(RemoteContext& ctx);
void FailPairing(RemoteContext& ctx, std::string reason);
void FinishPairing(RemoteContext& ctx, std::string phone_name);

// The phones with `connected` set for those with a live session.
std::vector<handshake::PhoneRecord> ListPairedPhones(RemoteContext& ctx);
std::expected<void, std::string> RemovePairedPhone(RemoteContext& ctx, std::string_view identity);

}  // namespace kuv::desktop::remote
