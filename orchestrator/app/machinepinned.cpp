// Machines added by hand: the server hands out its authority certificate
// and a fresh machine key, the machine's installer prints the machine's own
// certificate, and a person pastes it back with a name and an address. The
// machine is then reached only when it presents exactly that certificate.
// Every refusal here is a sentence shown to the person as it is.
#include <boost/url/parse.hpp>

#include "app/fleet.h"
#include "app/machinetrust.h"
#include "base/text.h"
#include "crypto/random.h"
#include "model/config_records.h"
#include "nodeca/openssl.h"
#include "store/machines.h"

namespace kuv::app {

using base::Context;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kDefaultMachinePort = "19443";

// "5 March 2027", in UTC.
std::string DayText(base::Time t) {
  // Month numbers start at 1 and this table at 0, hence the minus one below: March is month 3 and
  // sits at index 2.
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  // Flooring to whole days drops the time of day. A time before 1970 also lands on its own day,
  // where plain truncation would move it to the next one.
  const std::chrono::year_month_day day(std::chrono::floor<std::chrono::days>(t));
  return fmt::format("{} {} {}", static_cast<unsigned>(day.day()), kMonths[static_cast<unsigned>(day.month()) - 1],
                     static_cast<int>(day.year()));
}

std::string Lower(std::string s) {
  // std::tolower is undefined for a negative value, and a plain char can be negative for bytes
  // above 127, so each byte goes through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Both fields come from the same DER bytes: Cert is read for its dates, PEM is what gets stored
// and compared against later. Text pasted around the block never reaches the store.
struct Pasted {
  std::shared_ptr<X509> Cert;
  std::string PEM;  // written again from its DER bytes
};

// Checks go from the coarsest mistake to the finest: nothing pasted, no PEM block, a private key,
// another kind of block, unreadable bytes, a second block, then the dates. The first one that
// fails chooses the sentence, so reordering them changes what a person is told.
Result<Pasted> ReadPastedCertificate(std::string_view text, base::Time now) {
  text = base::TrimSpace(text);
  if (text.empty()) return Fail("paste the certificate the installer printed");
  auto block = nodeca::FirstPEMBlock(text);
  if (!block) {
    return Fail(
        "that does not look like a certificate. It starts with -----BEGIN CERTIFICATE----- and ends with "
        "-----END CERTIFICATE-----");
  }
  // This must stay ahead of the general type check below, which would also refuse a key but
  // without saying that it has to stay on the machine.
  if (block->Type == "EC PRIVATE KEY" || block->Type == "PRIVATE KEY" || block->Type == "RSA PRIVATE KEY") {
    return Fail(
        "that is the machine's PRIVATE KEY, which must stay on the machine. Copy the part beginning "
        "-----BEGIN CERTIFICATE----- instead");
  }
  if (block->Type != "CERTIFICATE") return Fail(Errorf("that is a {}, not a certificate", Lower(block->Type)));
  auto cert = nodeca::ParseCertificate(block->Bytes);
  if (!cert) {
    return Fail(
        "that certificate could not be read, so it is probably incomplete. Copy all of it, including both -----  "
        "lines");
  }
  // Only what follows the first block is searched. Trailing text that holds no PEM block is
  // accepted, while any second block is refused, whatever its type.
  const std::string_view rest = base::TrimSpace(text.substr(block->End));
  if (!rest.empty() && nodeca::FirstPEMBlock(rest)) {
    return Fail("that is more than one certificate. Paste only the machine's own");
  }
  const base::Time not_after = nodeca::NotAfterOf(cert->get());
  const base::Time not_before = nodeca::NotBeforeOf(cert->get());
  // Both ends are inclusive: a certificate is still accepted at the very instant of not_after or
  // not_before.
  if (now > not_after) {
    return Fail(Errorf("that certificate expired on {}. Run the installer again on the machine to make a new one",
                       DayText(not_after)));
  }
  if (now < not_before) {
    return Fail(Errorf("that certificate is not valid until {}, so the clock on one of these two machines is wrong",
                       DayText(not_before)));
  }
  return Pasted{.Cert = *cert, .PEM = nodeca::PEMBlock("CERTIFICATE", block->Bytes)};
}

// "https://" host:port "/v1" from an address a person typed.
Result<std::string> MachineURL(std::string_view address) {
  const std::string_view text = base::TrimSpace(address);
  if (text.empty()) return Fail("that machine needs an address this gateway can reach it on");
  if (text.starts_with("http://")) return Fail("a machine is reached over https, so http:// will not work");
  std::string full(text);
  // The scheme has to be added before parsing, because in "box:8443" the parser would take "box"
  // for the scheme.
  if (full.find("://") == std::string::npos) full = "https://" + full;
  auto url = boost::urls::parse_uri(full);
  if (!url || url->encoded_host().empty()) return Fail(Errorf("{} is not an address", base::Quote(address)));
  // encoded_host keeps the brackets of an IPv6 address, so "[fd00::7]" can go straight back into a
  // URL.
  std::string host(url->encoded_host());
  // A colon with nothing after it counts as having a port, so the emptiness check is what sends
  // "box:" to the default.
  const std::string port =
      url->has_port() && !url->port().empty() ? std::string(url->port()) : std::string(kDefaultMachinePort);
  return fmt::format("https://{}:{}/v1", host, port);
}

// The text is twice as long as n, since each byte becomes two hex digits: 32 bytes give a
// 64-character key and 16 bytes a 32-character id.
Result<std::string> MintHex(size_t n) {
  auto random = crypto::RandomBytes(n);
  if (!random) return Fail(random.error());
  return base::HexEncode(*random);
}

}  // namespace

// The key is not stored here. It has to come back as the key argument of AddPinnedMachine, which
// seals it into the machine's record. Asking for the authority may create it on first use.
Result<std::pair<std::string, std::string>> InferenceMachines::MachineCertificate(const Context& ctx) {
  auto authority = MachineAuthority(ctx);
  if (!authority) return Fail(authority.error());
  auto key = MintHex(32);
  if (!key) return Fail(Errorf("could not mint a key for that machine: {}", key.error()));
  return std::pair{(*authority)->CertPEM(), *key};
}

// Everything is checked and sealed before the single write at the end, so any refusal leaves the
// store as it was.
Result<model::InferenceNode> InferenceMachines::AddPinnedMachine(const Context& ctx, std::string_view name,
                                                                 std::string_view address, std::string_view certificate,
                                                                 std::string_view key, const model::Actor& actor) {
  const std::string_view trimmed_name = base::TrimSpace(name);
  if (trimmed_name.empty()) return Fail("that machine needs a name");
  auto base_url = MachineURL(address);
  if (!base_url) return Fail(base_url.error());
  auto pasted = ReadPastedCertificate(certificate, base::SystemClock().Now());
  if (!pasted) return Fail(pasted.error());
  auto id = MintHex(16);
  if (!id) return Fail(Errorf("could not mint an id for that machine: {}", id.error()));
  if (base::TrimSpace(key).empty()) {
    return Fail(
        "that command is from an older version of this screen. Close this window, open it again, and use the new "
        "command");
  }
  auto sealed = SealCredentials(keyring_, key);
  if (!sealed) return Fail(sealed.error());

  model::InferenceNode node;
  // With its prefix the id is 35 characters, within the 40 that ValidateJoin allows a joining
  // machine.
  node.NodeID = "nd_" + *id;
  node.Name = std::string(trimmed_name);
  node.BaseURL = *base_url;
  node.Key = *sealed;
  node.CertExpiresAt = nodeca::NotAfterOf(pasted->Cert.get());
  // A non-empty PinnedCert is what marks a machine as added by hand: MachineClient and
  // MachineControlClient pick the pinned client by it, and EditMachineByNodeID accepts a new
  // certificate only when it is set.
  node.PinnedCert = pasted->PEM;
  if (auto r = nodes_.Create(ctx, node, actor); !r) return Fail(r.error());
  log_.Info()
      .Str("node", node.NodeID)
      .Str("name", node.Name)
      .Str("at", node.BaseURL)
      .Time("certificate expires", *node.CertExpiresAt)
      .Msg("machine added by certificate");
  return node;
}

// A blank name, address or certificate means "leave as it is". Changes are made on the loaded
// record and written by one Update, so a bad certificate also discards a new name or address given
// with it. The node id and key cannot be changed here.
Result<model::InferenceNode> InferenceMachines::EditMachineByNodeID(const Context& ctx, std::string_view node_id,
                                                                    std::string_view name, std::string_view address,
                                                                    std::string_view certificate,
                                                                    const model::Actor& actor) {
  auto node = nodes_.ByNodeID(ctx, node_id);
  if (!node) return Fail(node.error());
  if (auto n = base::TrimSpace(name); !n.empty()) node->Name = std::string(n);
  if (!base::TrimSpace(address).empty()) {
    auto base_url = MachineURL(address);
    if (!base_url) return Fail(base_url.error());
    node->BaseURL = *base_url;
  }
  if (!base::TrimSpace(certificate).empty()) {
    // Storing a pin on a joined machine would move it from the authority's trust to the pinned
    // client, so the request is refused instead.
    if (!node->PinnedCert || node->PinnedCert->empty()) {
      return Fail("that machine was added by joining, so its certificate comes from this gateway and is not pasted in");
    }
    auto pasted = ReadPastedCertificate(certificate, base::SystemClock().Now());
    if (!pasted) return Fail(pasted.error());
    node->PinnedCert = pasted->PEM;
    // The expiry has to change together with the pin, or the record would show the old
    // certificate's end date.
    node->CertExpiresAt = nodeca::NotAfterOf(pasted->Cert.get());
  }
  if (auto r = nodes_.Update(ctx, *node, actor); !r) return Fail(r.error());
  log_.Info().Str("node", node->NodeID).Str("at", node->BaseURL).Msg("machine changed");
  return node;
}

}  // namespace kuv::app
