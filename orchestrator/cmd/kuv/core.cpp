/*
 * Holds the operations that need the store, the keyring and the tool registry together: filling a
 * workspace with tools and its Gateway agent, and handling secrets that are stored sealed. New
 * parses the keyring first, so a Core never exists without one. Minting a join token goes through
 * the machine authority, which is created on first use and loaded afterwards. Secrets are sealed
 * before they reach the store and opened on the way out.
 */
#include "cmd/kuv/core.h"

#include <algorithm>
#include <chrono>

#include "base/base64.h"
#include "crypto/sealedtext.h"
#include "privatefile/privatefile.h"
#include "store/errors.h"

namespace kuv::cmd {

using base::Context;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using privatefile::RandomBytes;

// Callers test for this with base::Is, so it is returned bare, without a prefix or the keyring's
// own error.
const Error ErrCredentialsUnreadable = Error::Sentinel("vendor credentials cannot be decrypted");

Result<std::unique_ptr<Core>> Core::New(const config::Config& cfg, store::Store& st, logging::Logger log,
                                        std::shared_ptr<const tool::Registry> registry, const base::Clock& clock) {
  if (cfg.SessionSecretGenerated) {
    log.Warn().Msg("KUV_SESSION_SECRET not set; using a per-boot secret (sessions reset on restart)");
  }
  if (cfg.EncryptionKeysGenerated) {
    log.Warn().Msg(
        "KUV_ENCRYPTION_KEYS not set; using a per-boot key (stored credentials become unreadable after a restart)");
  }
  auto ring = crypto::ParseKeyring(cfg.EncryptionKeys, cfg.EncryptionPrimaryKeyID);
  if (!ring) return Fail(Errorf("encryption keys: {}", ring.error()));
  // A null registry becomes an empty one, so the methods can use registry_ without a check.
  if (!registry) registry = std::make_shared<const tool::Registry>();
  return std::unique_ptr<Core>(new Core(st, std::move(log), std::move(*ring), std::move(registry), clock));
}

Result<> Core::SyncTools(const Context& ctx, int64_t workspace_id) {
  std::vector<model::Tool> catalogue;
  for (const tool::Tool& t : registry_->All()) {
    model::Tool row;
    row.WorkspaceID = workspace_id;
    row.Name = t.Schema.Name;
    row.Kind = t.Schema.Kind;
    row.FriendlyName = t.Schema.FriendlyName;
    row.Description = t.Schema.Description;
    row.InputSchema = t.Schema.InputSchema;
    row.Risk = t.Schema.Risk;
    row.RequiresApproval = t.Schema.RequiresApproval;
    catalogue.push_back(std::move(row));
  }
  // The full catalogue goes over in one call, even when the registry is empty and the list has no
  // rows.
  if (auto r = store_.Tools().Sync(ctx, workspace_id, catalogue); !r) return Fail(Errorf("sync tools: {}", r.error()));
  return {};
}

// Can be called again: an agent that already has the Gateway's key is left as it is, with any
// changes made to it since. The working memory comes first because the agent stores its ID.
Result<> Core::SeedPersonalGateway(const Context& ctx, int64_t workspace_id) {
  auto existing = store_.Agents().GetByKey(ctx, workspace_id, kGatewayKey);
  if (existing) return {};
  if (!base::Is(existing.error(), store::ErrNotFound)) {
    return Fail(Errorf("look for the Gateway: {}", existing.error()));
  }
  // ID 0 with a name: the records are attributed to the Gateway itself, not to a user.
  const model::Actor gateway{0, std::string(kGatewayName)};

  auto brains = store_.Brains().Brains(ctx, workspace_id);
  if (!brains) return Fail(Errorf("look for a working memory: {}", brains.error()));
  // 0 stands for "not found" and leads to the creation below. An earlier call that failed after
  // making the memory is picked up here by slug, so no second one is made.
  int64_t memory = 0;
  for (const auto& b : *brains) {
    if (b.Slug == kWorkingMemorySlug) {
      memory = b.ID;
      break;
    }
  }
  if (memory == 0) {
    model::Brain brain;
    brain.WorkspaceID = workspace_id;
    brain.Name = "Working memory";
    brain.Slug = std::string(kWorkingMemorySlug);
    if (auto r = store_.Brains().CreateBrain(ctx, brain, gateway); !r) {
      return Fail(Errorf("create the working memory: {}", r.error()));
    }
    memory = brain.ID;
  }

  std::vector<std::string> tools;
  for (const tool::Tool& t : registry_->All()) {
    if (t.Schema.Kind == tool::kBuiltin) tools.push_back(t.Schema.Name);
  }
  // Sorted so that the stored list does not depend on the order of the registry.
  std::sort(tools.begin(), tools.end());

  model::Agent agent;
  agent.WorkspaceID = workspace_id;
  agent.Key = std::string(kGatewayKey);
  agent.Name = std::string(kGatewayName);
  agent.Status = "active";
  agent.Tools = std::move(tools);
  agent.ConfirmTools = std::vector<std::string>{"terminal", "write_file", "edit_file"};
  agent.Brains = std::vector<int64_t>{memory};
  agent.MemoryBrainID = memory;
  agent.Reasoning = true;
  agent.Settings["reasoning_effort"] = "max";
  if (auto r = store_.Agents().Create(ctx, agent, gateway); !r)
    return Fail(Errorf("create the Gateway: {}", r.error()));
  return {};
}

Result<MachineAuthority> Core::OpenAuthority(const store::NodeAuthority& stored) {
  auto key = keyring_.Open(stored.SealedKey);
  if (!key) return Fail(ErrCredentialsUnreadable);
  return LoadMachineAuthority(*key, stored.CertPEM);
}

// Creates the authority only on ErrNotFound. Any other failure, including a stored key that can't
// be opened, is returned, because a new authority would have a different fingerprint from the one
// in tokens already handed out.
Result<MachineAuthority> Core::LoadOrCreateAuthority(const Context& ctx) {
  auto stored = store_.NodeAuthority().Get(ctx);
  if (stored) return OpenAuthority(*stored);
  if (!base::Is(stored.error(), store::ErrNotFound)) return Fail(stored.error());

  auto made = CreateMachineAuthority(clock_.Now());
  if (!made) return Fail(made.error());
  auto sealed = keyring_.Seal(made->KeyPEM);
  if (!sealed) return Fail(Errorf("seal the machine authority: {}", sealed.error()));
  if (auto created = store_.NodeAuthority().Create(ctx, *sealed, made->CertPEM); !created) {
    // Most likely another process sharing the database stored its own
    // first; that one is the authority from now on.
    auto again = store_.NodeAuthority().Get(ctx);
    // The error of the failed Create is returned, not that of this second read, since it names the
    // original cause.
    if (!again) return Fail(created.error());
    return OpenAuthority(*again);
  }
  log_.Info().Str("authority", made->Fingerprint).Msg("machine authority created");
  return made;
}

Result<std::string> Core::MintJoinToken(const Context& ctx, int64_t user_id) {
  auto authority = LoadOrCreateAuthority(ctx);
  if (!authority) return Fail(authority.error());
  auto random = RandomBytes(24);
  if (!random) return Fail(random.error());
  // 24 random bytes become 32 base64 characters with no padding, as 24 divides by 3.
  const std::string token = authority->Fingerprint + "_" + base::Base64URLEncode(*random);

  const base::Time now = clock_.Now();
  // Sweeping and minting share one reading of the clock, so both judge expiry by the same moment.
  // The new token lasts one hour from it.
  if (auto r = store_.NodeJoin().Sweep(ctx, now); !r) return Fail(r.error());
  auto sealed = keyring_.Seal(token);
  if (!sealed) return Fail(sealed.error());
  // The store receives the sealed form; the readable token exists just in the return value, and
  // the log names the user but not the token.
  if (auto r = store_.NodeJoin().Mint(ctx, user_id, *sealed, now + std::chrono::hours(1), now); !r) {
    return Fail(r.error());
  }
  log_.Info().Int("user", user_id).Msg("a machine join token was minted");
  return token;
}

// An empty string means that no credential is set, which is not an error. A credential that is
// there but can't be opened is one.
Result<std::string> Core::LibraryCredential(const Context& ctx) {
  auto sealed = store_.ModelLibrary().Token(ctx);
  if (!sealed) {
    if (base::Is(sealed.error(), store::ErrNotFound)) return std::string();
    return Fail(sealed.error());
  }
  if (sealed->empty()) return std::string();
  auto opened = keyring_.Open(*sealed);
  if (!opened) {
    // The keyring's reason goes to the log, because the caller gets just the general sentinel.
    log_.Error().Err(opened.error()).Msg("open the model library credential");
    return Fail(ErrCredentialsUnreadable);
  }
  return *opened;
}

}  // namespace kuv::cmd
