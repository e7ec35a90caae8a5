// The console's forms of apps: the workspace's apps with their people,
// groups and tools, who may use one, its icon, name, start flag and data
// access, and the person's pins.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/content.h"
#include "model/identity.h"
#include "sqlguard/policy.h"
#include "workshop/icons.h"

namespace kuv::store {
struct PinUpdate;
class ArtifactStore;
class BrainStore;
class GroupStore;
class UserStore;
class WorkspaceStore;
}  // namespace kuv::store

namespace kuv::app {

class AppsRuntime;
class Hub;
class Permissions;
struct AppsDeps;

// A refusal field by field, answered as field errors.
struct AppChangeProblems {
  std::map<std::string, std::string> Fields;
};
// An error carrying the problems; its text is each key, a blank and its
// problem, joined with "; ".
base::Error ErrAppChange(std::map<std::string, std::string> fields);
std::optional<AppChangeProblems> AppChangeOf(const base::Error& err);

// The problems of a data policy by field key.
std::map<std::string, std::string> PolicyProblems(const sqlguard::Policy& policy);

// What the console sends to change one app.
struct AppChange {
  std::string Name;
  std::string Tone;
  std::string Icon;    // "drawn", "symbol", "initial" or "image"
  std::string Symbol;  // with "symbol": an SVG on the 24 by 24 grid
  std::string Image;   // with "image": a PNG as a data address or bare Base64
  bool StartsWithKUV = false;
  std::string DataAccess;  // "records", "read" or "none"
  sqlguard::Policy DataPolicy;
  bool DataCallRoutines = false;
};

// One app of the console's list.
struct ManagedApp {
  model::Artifact Art;
  std::string Owner;
  std::vector<std::string> People;  // in the order of the grants
  std::vector<std::string> Groups;
  std::vector<std::string> Tools;  // friendly names
};

// The access form of one app.
struct AppAccess {
  model::Artifact Art;
  model::ArtifactGrants Grants;
  std::vector<model::User> People;  // the members but the owner
  std::vector<model::Group> Groups;
};

class AppConsole {
 public:
  AppConsole(AppsRuntime& rt, const AppsDeps& deps);

  base::Result<std::vector<ManagedApp>> Managed(const base::Context& ctx, int64_t workspace_id);
  base::Result<AppAccess> AccessForm(const base::Context& ctx, int64_t workspace_id, const std::string& uid);
  // Replaces the app's grants and tells every member of the workspace.
  base::Result<> SetAccess(const base::Context& ctx, int64_t workspace_id, const std::string& uid,
                           const std::vector<int64_t>& user_ids, const std::vector<int64_t>& group_ids);
  // The workspace's members, in ascending id.
  base::Result<std::vector<model::User>> WorkspacePeople(const base::Context& ctx, int64_t workspace_id);
  workshop::Icon IconFor(const base::Context& ctx, const model::Artifact& app);
  // Draws the app's icon; refused when its owner chose an image.
  base::Result<> DrawIcon(const base::Context& ctx, model::Artifact& app, std::string_view svg, std::string_view tone);
  // The person's pins of apps they may still use, newest first.
  base::Result<std::vector<model::ArtifactPin>> Pinned(const base::Context& ctx, int64_t workspace_id, int64_t user_id);
  // Pins the app in the person's sidebar; an existing pin stays as it is.
  base::Result<> Pin(const base::Context& ctx, int64_t app_id, int64_t user_id);
  // A missing pin is no error.
  base::Result<> Unpin(const base::Context& ctx, int64_t app_id, int64_t user_id);
  // Changes the pin's title and its colour; store::ErrNotFound when the
  // person has not pinned the app.
  base::Result<> ChangePin(const base::Context& ctx, int64_t app_id, int64_t user_id, const store::PinUpdate& changes);
  // The workspace's app settings (everything allowed until it saves some),
  // and their change; the first writer stays the creator.
  base::Result<model::ArtifactSettings> Settings(const base::Context& ctx, int64_t workspace_id);
  base::Result<> SaveSettings(const base::Context& ctx, model::ArtifactSettings& settings, const model::Actor& actor);
  // Any app of the workspace, whoever owns it.
  base::Result<model::Artifact> AppOfWorkspace(const base::Context& ctx, int64_t workspace_id, const std::string& uid);
  // The display name of the app's owner; empty when it cannot be read.
  std::string OwnerName(const base::Context& ctx, const model::Artifact& app);
  // Every problem first (ErrAppChange, nothing written); then the icon, the
  // start flag, the data access and the name, each written when changed.
  base::Result<model::Artifact> Change(const base::Context& ctx, int64_t workspace_id, const std::string& uid,
                                       const model::Actor& actor, const AppChange& change);
  base::Result<> Rename(const base::Context& ctx, const model::Artifact& app, const std::string& name,
                        const model::Actor& actor);
  // Whether the chat page offers apps to the person.
  base::Result<bool> Offers(const base::Context& ctx, int64_t workspace_id, int64_t user_id);

 private:
  AppsRuntime& rt_;
  logging::Logger log_;
  Permissions& rights_;
  std::shared_ptr<Hub> ws_;
  store::ArtifactStore& artifacts_;
  store::UserStore& users_;
  store::GroupStore& groups_;
  store::BrainStore& brains_;
  store::WorkspaceStore& workspaces_;
};

}  // namespace kuv::app
