// The deployment's inference machines as the application sees them: the
// machine trust kept for the process, the clients that reach machines,
// join tokens and joins, and the model-library credential.
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <boost/url/parse.hpp>

#include "app/fleet.h"

#include "app/machinetrust.h"
#include "app/permissions.h"
#include "app/seams.h"
#include "base/base64.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "crypto/keyring.h"
#include "crypto/random.h"
#include "nodeca/openssl.h"
#include "store/errors/errors.h"
#include "store/modellibrary/modellibrary.h"

namespace kuv::app {

using base::Context;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

// JoinNode returns this bare when the signature matches nothing or the token is already spent.
// Where a reason can be given, its text becomes the start of the message, through Refusal.
const Error ErrJoinRefused("that join token is not valid here");

namespace {

constexpr auto kJoinTokenLifetime = std::chrono::hours(1);
// Issue is not passed a lifetime, so the expiry recorded for a joined machine is this value added
// to the time of the join, not a date read from the certificate.
constexpr auto kMachineCertLifetime = std::chrono::days(90);
// Allowed in both directions: a request stamped 300 seconds ago or ahead passes, one stamped 301
// seconds away does not.
constexpr auto kJoinClockSkew = std::chrono::minutes(5);

base::Time Now() { return base::SystemClock().Now(); }

// Gives, for example, "that join token is not valid here: the machine offered a key that is too
// short".
Error Refusal(std::string_view reason) { return Errorf("{}: {}", ErrJoinRefused, reason); }

// Returns the 32 raw bytes of an HMAC-SHA256, not hex, so JoinNode decodes the machine's signature
// before comparing. The length is passed along with the buffer because a MAC may contain zero
// bytes.
std::string JoinSignature(std::string_view body, std::string_view key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &n);
  return std::string(reinterpret_cast<char*>(mac), n);
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guessed signature was right. The sizes must be compared first, since it reads
// a.size() bytes from both.
bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What the machine says about itself, read but not yet checked. Port 0 means no port was given,
// and an empty IssuedAt means no time was given; NodeBaseURL and ValidateJoin decide whether that
// matters.
struct JoinRequest {
  std::string NodeID, Name, Advertise, Key, Version, CertificateRequest;
  int64_t Port = 0;
  std::optional<base::Time> IssuedAt;
};

// Only the shape is judged here. A missing or null field becomes an empty string or zero and is
// left for ValidateJoin or NodeBaseURL to refuse by name, while broken JSON, a field of the wrong
// type or an unreadable time gets the one general refusal.
Result<JoinRequest> ReadJoin(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed || !parsed->is_object()) return Fail(Refusal("the machine did not say anything we could read"));
  base::Json& j = *parsed;
  JoinRequest r;
  try {
    // Testing contains first matters because indexing a missing key would add it to the object. A
    // number or list where text is expected throws from get and ends in the catch below.
    auto text = [&](const char* key) { return j.contains(key) && !j[key].is_null() ? j[key].get<std::string>() : ""; };
    r.NodeID = std::string(base::TrimSpace(text("node_id")));
    r.Name = std::string(base::TrimSpace(text("name")));
    r.Advertise = std::string(base::TrimSpace(text("advertise")));
    r.Key = std::string(base::TrimSpace(text("key")));
    r.Version = text("version");
    r.CertificateRequest = text("certificate_request");
    if (j.contains("port") && !j["port"].is_null()) r.Port = j["port"].get<int64_t>();
    if (auto at = text("issued_at"); !at.empty()) {
      auto t = base::ParseRFC3339(at);
      if (!t) return Fail(Refusal("the machine did not say anything we could read"));
      r.IssuedAt = *t;
    }
  } catch (const std::exception&) {
    return Fail(Refusal("the machine did not say anything we could read"));
  }
  return r;
}

// Runs before any store lookup, so a malformed request costs no query. Sizes are counted in bytes:
// a node id of 1 to 40, a name of 1 to 255, a key of at least 24.
Result<> ValidateJoin(const JoinRequest& r, base::Time now) {
  if (r.NodeID.empty() || r.NodeID.size() > 40) return Fail(Refusal("the machine did not say which machine it is"));
  if (r.Name.empty() || r.Name.size() >= 256) return Fail(Refusal("the machine did not say what to call it"));
  if (r.Key.size() < 24) return Fail(Refusal("the machine offered a key that is too short"));
  if (r.CertificateRequest.empty()) return Fail(Refusal("the machine did not ask for a certificate"));
  // The emptiness test must come first, as it guards the two dereferences after it. Two
  // subtractions are needed because the machine's clock may be behind or ahead.
  if (!r.IssuedAt || now - *r.IssuedAt > kJoinClockSkew || *r.IssuedAt - now > kJoinClockSkew) {
    return Fail(Refusal("the machine's clock is too far from ours"));
  }
  return {};
}

// "https://" host:port "/v1" from the advertised address, else from the
// connection's source address and the machine's port.
Result<std::string> NodeBaseURL(const JoinRequest& r, std::string_view source) {
  // The advertised address wins whenever there is one. The source and port are used only without
  // it, so a machine that advertises an address may leave out its port field.
  std::string text = r.Advertise;
  if (text.empty()) {
    if (source.empty()) return Fail(Refusal("there is no address to reach that machine on"));
    if (r.Port <= 0) return Fail(Refusal("the machine did not say which port it listens on"));
    // A colon in a bare source address means IPv6, which needs brackets to keep the port apart:
    // "fd00::7" with port 19443 becomes "[fd00::7]:19443".
    const std::string host =
        source.find(':') != std::string_view::npos ? "[" + std::string(source) + "]" : std::string(source);
    text = host + ":" + std::to_string(r.Port);
  }
  // Kept before the scheme is added, so the refusal quotes the address as the machine sent it.
  const std::string quoted_source = r.Advertise.empty() ? text : r.Advertise;
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto url = boost::urls::parse_uri(text);
  if (!url || url->host().empty())
    return Fail(Refusal(fmt::format("{} is not an address", base::Quote(quoted_source))));
  if (url->scheme() != "https") {
    return Fail(Refusal(
        fmt::format("a machine is reached over an encrypted channel, so {} cannot be its address", base::Quote(text))));
  }
  if (!url->has_port() || url->port().empty())
    return Fail(Refusal(fmt::format("{} does not say which port", base::Quote(text))));
  return fmt::format("https://{}/v1", std::string(url->encoded_host_and_port()));
}

// The host of an address, for the machine's certificate (brackets of an
// IPv6 address removed).
std::vector<std::string> AddressesOf(std::string_view base_url) {
  auto url = boost::urls::parse_uri(base_url);
  if (!url) return {};
  std::string host(url->encoded_host());
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return {};
  return {host};
}

}  // namespace

// The constructor body does no work: the machine trust is left for the first call of Trust, so a
// failure to load the authority shows up there and not at start.
InferenceMachines::InferenceMachines(store::NodeStore& nodes, store::NodeAuthorityStore& authority,
                                     store::NodeJoinStore& joins, store::modellibrary::CredentialStore& library,
                                     store::AIModelStore& models, store::VendorStore& vendors,
                                     store::WorkspaceStore& workspaces, store::JobStore& jobs,
                                     const crypto::Keyring& keyring, const JobQueue& queue, Permissions& rights,
                                     logging::Logger log, logging::Logger fleet_events)
    : nodes_(nodes),
      authority_(authority),
      joins_(joins),
      library_(library),
      models_(models),
      vendors_(vendors),
      workspaces_(workspaces),
      jobs_(jobs),
      keyring_(keyring),
      queue_(queue),
      rights_(rights),
      log_(std::move(log)),
      fleet_events_(std::move(fleet_events)) {}

// Defined here, where machinetrust.h is included, so that MachineTrust is a complete type when
// trust_ is destroyed.
InferenceMachines::~InferenceMachines() = default;

// Builds the trust on first use and returns the same object afterwards. The lock is held through
// the load, so two first callers cannot build two. A failure leaves trust_ empty and the next call
// tries again. The pointer stays owned by this object.
Result<MachineTrust*> InferenceMachines::Trust(const Context& ctx) {
  std::lock_guard lock(machine_trust_once_);
  if (trust_) return trust_.get();
  auto authority = LoadOrCreateAuthority(ctx);
  if (!authority) return Fail(authority.error());
  auto made = MachineTrust::New(std::move(*authority), base::SystemClock(), log_);
  if (!made) return Fail(made.error());
  trust_ = std::move(*made);
  return trust_.get();
}

// The result points into the trust kept by this object, so callers must neither free it nor hold
// it beyond this object's life.
Result<const nodeca::Authority*> InferenceMachines::MachineAuthority(const Context& ctx) {
  auto t = Trust(ctx);
  if (!t) return Fail(t.error());
  return &(*t)->Authority();
}

Result<nodeca::Authority> InferenceMachines::OpenAuthority(const store::NodeAuthority& stored) {
  auto key = keyring_.Open(stored.SealedKey);
  if (!key) return Fail(ErrCredentialsUnreadable);
  return nodeca::Authority::Load(*key, stored.CertPEM);
}

// Called by Trust under its lock, which covers this process only; another process may still create
// an authority at the same moment, and the store's Create settles which one counts.
Result<nodeca::Authority> InferenceMachines::LoadOrCreateAuthority(const Context& ctx) {
  auto stored = authority_.Get(ctx);
  if (stored) return OpenAuthority(*stored);
  // Only a definite "not found" may lead to a new authority. Creating one after some other read
  // error could replace trust that existing machines' certificates depend on.
  if (!base::Is(stored.error(), store::ErrNotFound)) return Fail(stored.error());

  auto made = nodeca::Authority::Create(Now());
  if (!made) return Fail(made.error());
  auto key = made->KeyPEM();
  if (!key) return Fail(key.error());
  auto sealed = keyring_.Seal(*key);
  if (!sealed) return Fail(Errorf("seal the machine authority: {}", sealed.error()));
  if (auto created = authority_.Create(ctx, *sealed, made->CertPEM()); !created) {
    // Most likely another process sharing the database stored its own
    // first; that one is the authority from now on.
    auto again = authority_.Get(ctx);
    // The first error is the one reported, since a failed second read says less about why the
    // authority could not be stored.
    if (!again) return Fail(created.error());
    return OpenAuthority(*again);
  }
  log_.Info().Str("authority", made->Fingerprint()).Msg("machine authority created");
  return made;
}

// The PEM comes from the caller and not from the store, so a client can be made without a lookup.
// An empty one selects the client that trusts the authority's certificates for this node id.
Result<std::shared_ptr<provider::outbound::Client>> InferenceMachines::MachineControlClient(
    const Context& ctx, const std::string& node_id, const std::string& pinned_pem) {
  auto t = Trust(ctx);
  if (!t) return Fail(t.error());
  if (!pinned_pem.empty()) return (*t)->Pinned(node_id, pinned_pem);
  return (*t)->Control(node_id);
}

// Takes the store's numeric id, not the text node id. Id 0, a machine without a pin and a lookup
// that fails all end at the general client. With no caller context to pass on, the lookup runs
// under a background one.
Result<std::shared_ptr<provider::outbound::Client>> InferenceMachines::MachineClient(int64_t machine_id) {
  const Context ctx = Context::Background();
  if (machine_id != 0) {
    auto node = nodes_.Get(ctx, machine_id);
    if (node && node->PinnedCert && !node->PinnedCert->empty()) {
      auto t = Trust(ctx);
      if (!t) return Fail(t.error());
      return (*t)->Pinned(node->NodeID, *node->PinnedCert);
    }
  }
  auto t = Trust(ctx);
  if (!t) return Fail(t.error());
  return (*t)->General();
}

// The token is the authority's fingerprint, an underscore and 24 random bytes in base64url: 64 + 1
// + 32 = 97 characters. It is stored sealed, not hashed, because JoinNode needs its text again as
// an HMAC key. The plain text leaves only as this return value.
Result<std::string> InferenceMachines::MintJoinToken(const Context& ctx, int64_t user_id) {
  auto authority = MachineAuthority(ctx);
  if (!authority) return Fail(authority.error());
  auto random = crypto::RandomBytes(24);
  if (!random) return Fail(Errorf("mint secret: {}", random.error()));
  const std::string token = (*authority)->Fingerprint() + "_" + base::Base64URLEncode(*random);
  auto sealed = SealCredentials(keyring_, token);
  if (!sealed) return Fail(sealed.error());

  const base::Time now = Now();
  if (auto r = joins_.Sweep(ctx, now); !r) return Fail(r.error());
  if (auto r = joins_.Mint(ctx, user_id, *sealed, now + kJoinTokenLifetime, now); !r) {
    return Fail(r.error());
  }
  log_.Info().Int("user", user_id).Msg("a machine join token was minted");
  return token;
}

// The order carries the rules: parse and validate, look up the node id, prove the signature, build
// the address, issue the certificate, spend the token, then store. Nothing is written before the
// signature holds, and one reading of the clock serves every step.
Result<JoinAnswer> InferenceMachines::JoinNode(const Context& ctx, std::string_view source, std::string_view body,
                                               std::string_view signature) {
  const base::Time now = Now();
  auto req = ReadJoin(body);
  if (!req) return Fail(req.error());
  if (auto r = ValidateJoin(*req, now); !r) return Fail(r.error());

  std::optional<model::InferenceNode> known;
  if (auto found = nodes_.ByNodeID(ctx, req->NodeID); found) {
    known = std::move(*found);
  } else if (!base::Is(found.error(), store::ErrNotFound)) {
    // Only "not found" may count as a new machine. Treating another error that way would let a
    // token join under the id of a machine already stored.
    return Fail(found.error());
  }

  // A stored machine rejoins only with its own key: a join token must not
  // let its holder take over another machine's address and key.
  std::string sent;
  if (!base::HexDecode(base::TrimSpace(signature), sent) || sent.empty()) return Fail(ErrJoinRefused);
  std::optional<int64_t> token_id;
  int64_t token_user = 0;
  if (known) {
    auto key = keyring_.Open(known->Key);
    if (!key) return Fail(ErrCredentialsUnreadable);
    // The signature covers the body exactly as received, so it is computed over body and never
    // over a re-encoded JoinRequest, whose bytes could differ.
    if (!SameBytes(JoinSignature(body, *key), sent)) return Fail(ErrJoinRefused);
  } else {
    // The request does not say which token it was signed with, so each live one is opened and
    // tried until a signature matches.
    auto live = joins_.Live(ctx, now);
    if (!live) return Fail(live.error());
    for (const auto& t : *live) {
      auto text = keyring_.Open(t.Sealed);
      if (!text) return Fail(ErrCredentialsUnreadable);
      if (SameBytes(JoinSignature(body, *text), sent)) {
        token_id = t.ID;
        token_user = t.UserID;
        break;
      }
    }
    if (!token_id) return Fail(ErrJoinRefused);
  }

  auto base_url = NodeBaseURL(*req, source);
  if (!base_url) return Fail(base_url.error());
  auto sealed = SealCredentials(keyring_, req->Key);
  if (!sealed) return Fail(sealed.error());
  auto authority = MachineAuthority(ctx);
  if (!authority) return Fail(authority.error());
  std::string request_der;
  if (auto block = nodeca::FirstPEMBlock(req->CertificateRequest)) request_der = std::move(block->Bytes);
  auto cert = (*authority)->Issue(request_der, req->NodeID, AddressesOf(*base_url), now);
  if (!cert) return Fail(Errorf("{}: {}", ErrJoinRefused, cert.error()));
  const base::Time expires = now + kMachineCertLifetime;

  // Spending comes after everything that can refuse the request, so a machine with a bad address
  // or certificate request can try again with the same token. It comes before the write, so one
  // token cannot store two machines.
  if (token_id) {
    auto spent = joins_.Spend(ctx, *token_id, now);
    if (!spent) return Fail(spent.error());
    // False means the token was live when listed but could no longer be spent, as when two joins
    // race with the same one.
    if (!*spent) return Fail(ErrJoinRefused);
  }
  // Changes are recorded under the machine's own name with user id 0, unless a token was used and
  // the user who minted it can still be resolved.
  model::Actor actor{0, req->Name};
  if (token_id) {
    if (auto who = rights_.Acting(ctx, token_user)) actor = *who;
  }

  // Starting from the stored record keeps the fields a join does not set, its store id among them,
  // so that Update reaches the same machine.
  model::InferenceNode node = known.value_or(model::InferenceNode{});
  node.NodeID = req->NodeID;
  node.Name = req->Name;
  node.BaseURL = *base_url;
  node.Key = *sealed;
  node.Version = req->Version;
  node.CertExpiresAt = expires;
  if (known) {
    if (auto r = nodes_.Update(ctx, node, actor); !r) return Fail(r.error());
  } else {
    if (auto r = nodes_.Create(ctx, node, actor); !r) return Fail(r.error());
  }
  log_.Info()
      .Str("node", node.NodeID)
      .Str("name", node.Name)
      .Str("at", node.BaseURL)
      .Msg(known ? "machine rejoined" : "machine joined");
  return JoinAnswer{.Name = node.Name,
                    .BaseURL = node.BaseURL,
                    .Joined = !known,
                    .Authority = (*authority)->CertPEM(),
                    .Certificate = *cert};
}

base::Json ToJson(const JoinAnswer& a) {
  return base::Json{{"name", a.Name},
                    {"base_url", a.BaseURL},
                    {"joined", a.Joined},
                    {"authority", a.Authority},
                    {"certificate", a.Certificate}};
}

// Having no credential is an ordinary answer here, not an error. The credential itself is never
// opened or returned, only who set it and when.
Result<LibraryCredentialInfo> InferenceMachines::DescribeLibraryCredential(const Context& ctx) {
  auto info = library_.Describe(ctx);
  if (!info) {
    if (base::Is(info.error(), store::ErrNotFound)) return LibraryCredentialInfo{};
    return Fail(info.error());
  }
  return LibraryCredentialInfo{.Configured = true, .UpdatedBy = info->UpdatedBy, .UpdatedAt = info->UpdatedAt};
}

base::Json ToJson(const LibraryCredentialInfo& c) {
  // The other two keys are left out when unknown, not sent as null.
  base::Json j{{"configured", c.Configured}};
  if (c.UpdatedBy) j["updated_by"] = *c.UpdatedBy;
  if (c.UpdatedAt) j["updated_at"] = base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*c.UpdatedAt));
  return j;
}

// An empty string means none is set, which callers must tell apart from an error: a credential
// that is stored but cannot be opened fails.
Result<std::string> InferenceMachines::LibraryCredential(const Context& ctx) {
  auto sealed = library_.Token(ctx);
  if (!sealed) {
    if (base::Is(sealed.error(), store::ErrNotFound)) return std::string();
    return Fail(sealed.error());
  }
  if (sealed->empty()) return std::string();
  auto opened = keyring_.Open(*sealed);
  if (!opened) {
    // The cause goes to the log only; the caller gets the general ErrCredentialsUnreadable.
    log_.Error().Err(opened.error()).Msg("open the model library credential");
    return Fail(ErrCredentialsUnreadable);
  }
  return opened;
}

// Trimming comes before sealing, so a newline pasted along with the credential is not kept. Blank
// input is refused, not taken as a removal, which is what ClearLibraryCredential is for.
Result<> InferenceMachines::SetLibraryCredential(const Context& ctx, std::string_view credential, int64_t user_id) {
  const auto trimmed = base::TrimSpace(credential);
  if (trimmed.empty()) return Fail(Error("a credential cannot be blank"));
  auto sealed = keyring_.Seal(trimmed);
  if (!sealed) return Fail(Errorf("seal the model library credential: {}", sealed.error()));
  if (auto r = library_.Set(ctx, *sealed, user_id); !r) return r;
  log_.Info().Int("user", user_id).Msg("the model library credential was set");
  return {};
}

Result<> InferenceMachines::ClearLibraryCredential(const Context& ctx) {
  if (auto r = library_.Clear(ctx); !r) return r;
  log_.Info().Msg("the model library credential was removed");
  return {};
}

}  // namespace kuv::app
