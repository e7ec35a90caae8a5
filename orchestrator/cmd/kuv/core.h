// What the entry point's own steps need of the application core: the key
// ring, the built-in tools written into a workspace, the personal
// edition's default agent, machine join tokens and the model library
// credential, all directly over the store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/kuv/authority.h"
#include "config/config.h"
#include "crypto/keyring.h"
#include "logging/logging.h"
#include "store/store.h"
#include "tool/registry.h"

namespace kuv::cmd {

// Any sealed value this server's key ring cannot open.
extern const base::Error ErrCredentialsUnreadable;  // "vendor credentials cannot be decrypted"

// The agent every personal workspace starts with, and the tools it asks
// before running.
inline constexpr std::string_view kGatewayKey = "default";
inline constexpr std::string_view kGatewayName = "Gateway";
inline constexpr std::string_view kWorkingMemorySlug = "working-memory";

class Core {
 public:
  // The key ring comes from EncryptionKeys and EncryptionPrimaryKeyID
  // ("encryption keys: %w"); warns when the configuration made up a
  // per-boot session secret or key. `registry` holds the built-in tools;
  // none given means an empty one.
  static base::Result<std::unique_ptr<Core>> New(const config::Config& cfg, store::Store& st, logging::Logger log,
                                                 std::shared_ptr<const tool::Registry> registry = nullptr,
                                                 const base::Clock& clock = base::SystemClock());

  const crypto::Keyring& Keyring() const { return keyring_; }
  store::Store& Store() const { return store_; }

  // Writes every registered tool into the workspace's tool list
  // ("sync tools: %w").
  base::Result<> SyncTools(const base::Context& ctx, int64_t workspace_id);

  // Creates the workspace's agent "Gateway" (key "default") with the
  // built-in tools and the brain "working-memory", unless an agent with
  // that key exists; an existing one is left as it is.
  base::Result<> SeedPersonalGateway(const base::Context& ctx, int64_t workspace_id);

  // A token with which an inference machine joins this server: the
  // authority's fingerprint, "_" and 24 random bytes in unpadded URL-safe
  // Base64. Stored sealed for the person, for one hour; expired tokens are
  // removed first. Returned in the clear.
  base::Result<std::string> MintJoinToken(const base::Context& ctx, int64_t user_id);

  // The stored model library credential, opened; empty when none is stored.
  base::Result<std::string> LibraryCredential(const base::Context& ctx);

 private:
  Core(store::Store& st, logging::Logger log, crypto::Keyring keyring, std::shared_ptr<const tool::Registry> registry,
       const base::Clock& clock)
      : store_(st), log_(std::move(log)), keyring_(std::move(keyring)), registry_(std::move(registry)), clock_(clock) {}

  // The stored authority, or a new one; of two processes creating one at
  // once, the row written first wins.
  base::Result<MachineAuthority> LoadOrCreateAuthority(const base::Context& ctx);
  base::Result<MachineAuthority> OpenAuthority(const store::NodeAuthority& stored);

  store::Store& store_;
  logging::Logger log_;
  crypto::Keyring keyring_;
  std::shared_ptr<const tool::Registry> registry_;
  const base::Clock& clock_;
};

}  // namespace kuv::cmd
