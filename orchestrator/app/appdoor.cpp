// Who may use an app, and what the door and a running app's requests are
// checked against: the pass of a door address, the identity token the app
// was given, and the person's right to the app, all read again on every
// request so that a lost grant or a disabled person is refused at once.
#include <openssl/crypto.h>

#include <charconv>

#include "app/appdoor.h"
#include "app/apprunning.h"
#include "app/apps.h"
#include "app/permissions.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "apprunner/smoke.h"
#include "base/clock.h"
#include "dbserver/dbserver.h"
#include "store/errors/errors.h"
#include "store/identity.h"
#include "store/store.h"
#include "workshop/build.h"
#include "workshop/passes.h"
#include "workshop/recipe.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Fail;
using base::Result;

// Admits people to apps and recognises the requests that running apps make for them. Enter checks
// the pass in a door address, while EntryFor serves entries the server makes itself; both finish
// in EntryInto, which fills the entry. An entry's Identity signs a token for the app, and Caller
// later reads that token back into the app and the person. KeysFor supplies Enter and Caller with
// the app's keys from a shared store guarded by a mutex.
const base::Error ErrWrongAddress = base::Error::Sentinel("this address does not open the app");
const base::Error ErrAppMayNotAct = base::Error::Sentinel("this app may not act for this person now");

namespace {

// How long a pass minted by OpenPublished lasts. The right to the app is read again at each entry,
// so losing it takes effect before the pass runs out.
constexpr auto kPassLife = std::chrono::hours(12);
// Sealed values whose keys are held at most; past that the held ones are
// let go together.
constexpr size_t kHeldKeys = 1024;

// Keys of an app made by an earlier version lack the one or the other.
bool CurrentKeys(const AppSecrets& s) { return s.IdentityKey.size() == 64 && !s.PassKey.empty(); }

// Overwrites the bytes but keeps the lengths, so the fields still look filled afterwards and must
// not be used.
void Wipe(AppSecrets& s) {
  OPENSSL_cleanse(s.DatabasePassword.data(), s.DatabasePassword.size());
  OPENSSL_cleanse(s.IdentityKey.data(), s.IdentityKey.size());
  OPENSSL_cleanse(s.PassKey.data(), s.PassKey.size());
}

// The keys an entry carries; the rest of the secrets wiped.
workshop::Keys KeysOf(AppSecrets& s) {
  // The keys are copied before the wipe, which leaves the caller's secrets unusable.
  workshop::Keys keys{s.IdentityKey, s.PassKey};
  Wipe(s);
  return keys;
}

}  // namespace

// Runs when the map is cleared or destroyed, and also for the temporary made in KeysFor. Declaring
// it leaves the type without an implicit move, so that temporary is copied into the map and its
// own bytes are wiped.
AppDoor::HeldKeys::~HeldKeys() {
  OPENSSL_cleanse(Keys.Identity.data(), Keys.Identity.size());
  OPENSSL_cleanse(Keys.Pass.data(), Keys.Pass.size());
}

// There are three outcomes: an error when the secrets cannot be opened, an empty optional when the
// keys are not current, and otherwise a copy of the keys that the caller may wipe. The lock is
// released while secrets are opened, so a slow opening does not hold up other requests.
Result<std::optional<workshop::Keys>> AppDoor::KeysFor(const model::Artifact& app) {
  {
    std::lock_guard lock(keys_mu_);
    if (auto held = keys_.find(app.SecretsEnc); held != keys_.end()) return held->second.Keys;
  }
  auto secrets = rt_.OpenSecrets(app);
  if (!secrets) return Fail(secrets.error());
  if (!CurrentKeys(*secrets)) {
    Wipe(*secrets);
    return std::optional<workshop::Keys>();
  }
  workshop::Keys keys = KeysOf(*secrets);
  std::lock_guard lock(keys_mu_);
  if (keys_.size() >= kHeldKeys) keys_.clear();
  // Two requests may have opened the same value at once; try_emplace keeps the entry that came
  // first.
  keys_.try_emplace(app.SecretsEnc, HeldKeys{keys});
  return keys;
}

// The subject is the person's ID in decimal, which Caller parses back into a number.
Result<std::string> AppEntry::Identity(bool assistant) const {
  return workshop::SignIdentity(Keys.Identity, Art.Handle, base::SystemClock().Now(), std::to_string(User.ID),
                                User.Name, User.Email, Groups, assistant);
}

AppDoor::AppDoor(AppsRuntime& rt, const AppsDeps& deps) : rt_(rt), artifacts_(deps.Artifacts), users_(deps.Users) {}

// Checks nothing itself, so callers must have settled the person's right and the keys beforehand.
AppEntry AppDoor::EntryInto(const model::Artifact& app, const model::User& person, workshop::Keys keys,
                            std::vector<std::string> groups, bool develop) const {
  AppEntry e{.Art = app, .User = person, .Develop = develop, .Keys = std::move(keys), .Groups = std::move(groups)};
  const apprunner::State state = (develop ? rt_.Dev() : rt_.Published()).State(app.ID);
  if (state.Status == apprunner::kRunning) e.Server = state.Addr();
  if (develop) {
    if (auto screens = rt_.Dev().Screens(app.ID)) e.ScreensPort = screens->Port;
  } else {
    e.Screens = rt_.Root() + "/" + app.Handle + "/.kuv/published/web/dist";
  }
  return e;
}

Result<AppEntry> AppDoor::EntryFor(const Context& ctx, const model::Artifact& app, const model::User& person,
                                   bool develop) {
  // The right is settled before the secrets are opened, so a refused person causes no unsealing.
  auto may = rt_.Running().MayUseApp(ctx, app, person);
  if (!may) return Fail(may.error());
  if (!*may) return Fail(ErrWrongAddress);
  auto secrets = rt_.OpenSecrets(app);
  if (!secrets) return Fail(secrets.error());
  if (!CurrentKeys(*secrets)) {
    Wipe(*secrets);
    return Fail(ErrEarlierVersion);
  }
  workshop::Keys keys = KeysOf(*secrets);
  auto groups = rt_.Running().GroupNames(ctx, app.WorkspaceID, person.ID);
  if (!groups) return Fail(groups.error());
  return EntryInto(app, person, std::move(keys), std::move(*groups), develop);
}

Result<AppEntry> AppDoor::Enter(const Context& ctx, const std::string& handle, std::string_view pass) {
  if (!rt_.Unusable().empty()) return Fail(ErrWrongAddress);
  // The app and the standing of the person the pass names, read together
  // before the pass is checked; nothing of it counts unless the pass holds.
  auto read = artifacts_.EntryRead(ctx, handle, workshop::PassUserID(pass), AppRunning::kMayBuild);
  if (!read) {
    if (base::Is(read.error(), store::ErrNotFound)) return Fail(ErrWrongAddress);
    return Fail(read.error());
  }
  const model::Artifact& app = read->App;
  auto keys = KeysFor(app);
  if (!keys) return Fail(keys.error());
  if (!*keys) return Fail(ErrWrongAddress);
  auto holder = workshop::ReadPass((*keys)->Pass, app.ID, pass, base::SystemClock().Now());
  if (!holder) return Fail(ErrWrongAddress);
  // A development pass opens the app for its owner alone, even if someone else's pass verifies.
  if (holder->Development && holder->UserID != app.UserID) return Fail(ErrWrongAddress);
  // The person was read by the ID the pass claimed, before it was verified. This makes sure that
  // the record is there and belongs to the holder the pass has now proved.
  if (!read->Person || read->Person->ID != holder->UserID) return Fail(ErrWrongAddress);
  if (!AppRunning::MayUse(*read)) return Fail(ErrWrongAddress);
  return EntryInto(app, *read->Person, std::move(**keys), std::move(read->Groups), holder->Development);
}

// Does not ask whether the person may use the app; Enter decides that when the address is opened.
Result<std::string> AppDoor::OpenPublished(const model::Artifact& app, int64_t user_id) {
  auto secrets = rt_.OpenSecrets(app);
  if (!secrets) return Fail(secrets.error());
  if (!CurrentKeys(*secrets)) {
    Wipe(*secrets);
    return Fail(ErrEarlierVersion);
  }
  std::string pass =
      workshop::MintPass(secrets->PassKey, app.ID, user_id, false, base::SystemClock().Now() + kPassLife);
  Wipe(*secrets);
  return fmt::format("/apps/{}/~{}/", app.Handle, pass);
}

Result<std::pair<model::Artifact, model::User>> AppDoor::Caller(const Context& ctx, const std::string& handle,
                                                                std::string_view token) {
  auto app = artifacts_.ByHandle(ctx, handle);
  if (!app) return Fail(ErrAppMayNotAct);
  auto keys = KeysFor(*app);
  if (!keys) return Fail(keys.error());
  if (!*keys) return Fail(ErrAppMayNotAct);
  // KeysFor lets through identity keys of exactly 64 bytes, so this takes the last 32, the public
  // half. The wipes below touch this call's copy and not the held keys.
  const std::string public_key = (*keys)->Identity.substr(32);
  OPENSSL_cleanse((*keys)->Identity.data(), (*keys)->Identity.size());
  OPENSSL_cleanse((*keys)->Pass.data(), (*keys)->Pass.size());
  auto who = workshop::ReadIdentity(public_key, handle, token, base::SystemClock().Now());
  if (!who) return Fail(ErrAppMayNotAct);
  int64_t user_id = 0;
  const std::string& subject = who->Subject;
  auto [end, ec] = std::from_chars(subject.data(), subject.data() + subject.size(), user_id);
  // The whole subject has to be a number: 42 passes, while 42x stops early and is refused, as are
  // an empty subject and one too large for the type.
  if (subject.empty() || ec != std::errc() || end != subject.data() + subject.size()) return Fail(ErrAppMayNotAct);
  auto person = users_.GetByID(ctx, user_id);
  if (!person) return Fail(ErrAppMayNotAct);
  auto may = rt_.Running().MayUseApp(ctx, *app, *person);
  // A failed reading of the right refuses the request just as a missing right does.
  if (!may || !*may) return Fail(ErrAppMayNotAct);
  return std::pair{std::move(*app), std::move(*person)};
}

}  // namespace kuv::app
