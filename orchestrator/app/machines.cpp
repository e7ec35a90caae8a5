// What the entry point needs of the inference machines today: join tokens
// and the model-library credential, over the machine authority.
#include "app/app.h"
#include "base/base64.h"
#include "crypto/random.h"
#include "store/errors.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr auto kJoinTokenLifetime = std::chrono::hours(1);

}  // namespace

Result<nodeca::MachineAuthority> App::OpenAuthority(const store::NodeAuthority& stored) {
  auto key = Keyring.Open(stored.SealedKey);
  if (!key) return Fail(ErrCredentialsUnreadable);
  return nodeca::LoadMachineAuthority(*key, stored.CertPEM);
}

Result<nodeca::MachineAuthority> App::LoadOrCreateAuthority(const Context& ctx) {
  auto stored = Store.NodeAuthority().Get(ctx);
  if (stored) return OpenAuthority(*stored);
  if (!base::Is(stored.error(), store::ErrNotFound)) return Fail(stored.error());

  auto made = nodeca::CreateMachineAuthority(std::chrono::system_clock::now());
  if (!made) return Fail(made.error());
  auto sealed = Keyring.Seal(made->KeyPEM);
  if (!sealed) return Fail(Errorf("seal the machine authority: {}", sealed.error()));
  if (auto created = Store.NodeAuthority().Create(ctx, *sealed, made->CertPEM); !created) {
    // Most likely another process sharing the database stored its own
    // first; that one is the authority from now on.
    auto again = Store.NodeAuthority().Get(ctx);
    if (!again) return Fail(created.error());
    return OpenAuthority(*again);
  }
  Log.Info().Str("authority", made->Fingerprint).Msg("machine authority created");
  return made;
}

Result<std::string> App::MintJoinToken(const Context& ctx, int64_t user_id) {
  auto authority = LoadOrCreateAuthority(ctx);
  if (!authority) return Fail(authority.error());
  auto random = crypto::RandomBytes(24);
  if (!random) return Fail(random.error());
  const std::string token = authority->Fingerprint + "_" + base::Base64URLEncode(*random);

  const base::Time now = std::chrono::system_clock::now();
  if (auto r = Store.NodeJoin().Sweep(ctx, now); !r) return Fail(r.error());
  auto sealed = Keyring.Seal(token);
  if (!sealed) return Fail(sealed.error());
  if (auto r = Store.NodeJoin().Mint(ctx, user_id, *sealed, now + kJoinTokenLifetime, now); !r) {
    return Fail(r.error());
  }
  Log.Info().Int("user", user_id).Msg("a machine join token was minted");
  return token;
}

Result<std::string> App::LibraryCredential(const Context& ctx) {
  auto sealed = Store.ModelLibrary().Token(ctx);
  if (!sealed) {
    if (base::Is(sealed.error(), store::ErrNotFound)) return std::string();
    return Fail(sealed.error());
  }
  if (sealed->empty()) return std::string();
  auto opened = Keyring.Open(*sealed);
  if (!opened) {
    Log.Error().Err(opened.error()).Msg("open the model library credential");
    return Fail(ErrCredentialsUnreadable);
  }
  return opened;
}

}  // namespace kuv::app
