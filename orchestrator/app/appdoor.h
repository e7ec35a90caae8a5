// The door's checks: the entry a door address opens, the entries the server
// makes itself, the published app's address for a person, and which app
// asks for whom from the identity token the door gave it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/content.h"
#include "model/identity.h"
#include "workshop/actions.h"
#include "workshop/identity.h"

namespace kuv::store {
class ArtifactStore;
class UserStore;
}  // namespace kuv::store

namespace kuv::app {

class AppsRuntime;
struct AppsDeps;

// Every refusal of the door.
extern const base::Error ErrWrongAddress;  // "this address does not open the app"
// A request of a running app that is not recognised as one for a person who
// may use it now.
extern const base::Error ErrAppMayNotAct;  // "this app may not act for this person now"

// One admitted use of an app.
struct AppEntry {
  model::Artifact Art;
  model::User User;
  bool Develop = false;
  std::string Screens;    // published: the folder of its screens
  int ScreensPort = 0;    // development: the screens server's port, else 0
  workshop::Addr Server;  // where its server answers; empty unless running
  workshop::Keys Keys;
  std::vector<std::string> Groups;  // the person's groups in the app's workspace

  // A token naming the entry's person for the app, marked as the
  // assistant's when `assistant` is set.
  base::Result<std::string> Identity(bool assistant) const;
};

class AppDoor {
 public:
  AppDoor(AppsRuntime& rt, const AppsDeps& deps);

  AppEntry EntryInto(const model::Artifact& app, const model::User& person, workshop::Keys keys,
                     std::vector<std::string> groups, bool develop) const;
  // An entry the server makes itself: ErrWrongAddress when the person may
  // not use the app.
  base::Result<AppEntry> EntryFor(const base::Context& ctx, const model::Artifact& app, const model::User& person,
                                  bool develop);
  // The entry a door address opens; every refusal is ErrWrongAddress.
  base::Result<AppEntry> Enter(const base::Context& ctx, const std::string& handle, std::string_view pass);
  // The address that opens the published app for the person.
  base::Result<std::string> OpenPublished(const model::Artifact& app, int64_t user_id);
  // Which app asks and for whom, from the identity token the door gave it;
  // ErrAppMayNotAct unless the app and the person are known and the person
  // may use the app.
  base::Result<std::pair<model::Artifact, model::User>> Caller(const base::Context& ctx, const std::string& handle,
                                                               std::string_view token);

 private:
  // The keys of the app's sealed secrets; nothing when an earlier version
  // sealed them.
  base::Result<std::optional<workshop::Keys>> KeysFor(const model::Artifact& app);

  AppsRuntime& rt_;
  store::ArtifactStore& artifacts_;
  store::UserStore& users_;
  // The keys opened from each sealed value, by the sealed value itself:
  // every request still reads the sealed value with the app, so keys
  // changed in the store are opened anew at once; only the opening of the
  // same value again is saved. Wiped as they go.
  struct HeldKeys {
    workshop::Keys Keys;
    ~HeldKeys();
  };
  std::mutex keys_mu_;
  std::unordered_map<std::string, HeldKeys> keys_;
};

}  // namespace kuv::app
