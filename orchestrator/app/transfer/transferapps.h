// Apps in bundles: their name there, the checks of a carried app against
// this installation, and the seam that exports, previews and imports them
// through the apps runtime.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/transfer/transfer.h"
#include "base/error.h"
#include "model/content.h"

namespace kuv::app {
class AppsRuntime;
}  // namespace kuv::app
namespace kuv::sqlguard {
struct Policy;
}  // namespace kuv::sqlguard

namespace kuv::app::transfer {

// The app's name in bundles: its origin when it has one, else its uid.
std::string AppOrigin(const model::Artifact& app);

// The text with its first character in upper case and a full stop added.
std::string Sentence(std::string_view text);

// A records policy as bundles carry it: a JSON object of the four text
// members and nothing else; none when the text is not one.
std::optional<sqlguard::Policy> StrictPolicy(std::string_view json);

// The first problem of a carried app's record, or empty.
std::string AppShape(const BundleApp& a);

// What this installation offers the apps that come to it.
struct AppsHere {
  bool Runs = false;  // an apps runtime that can run apps
  std::string ServerKey;
  int Contract = 0;
  std::set<std::string, std::less<>> Looks;
  std::set<std::string, std::less<>> Engines;  // those with a database server here
};
// The reason the carried app cannot come to the workspace, checked without
// its records; empty when it can. `here` is the app of the same name in
// the workspace. Only a failure to read the workspace's app settings is
// an error.
using ReadSettings = std::function<base::Result<model::ArtifactSettings>()>;
base::Result<std::string> AppCannotCome(const AppsHere& installed, const CarriedApp& app, const model::Artifact* here,
                                        const WorkspaceIndex& ix, const ReadSettings& settings);

// Why the app cannot be exported at all, or empty; `folder` is its app
// folder.
std::string AppCannotGo(const model::Artifact& app, const WorkspaceIndex& ix, const std::string& folder);
// Why its records cannot go with it, or empty.
base::Result<std::string> RecordsCannotGo(const std::string& folder);

// The seam over a running apps runtime. A preview restores records on
// trial only while it holds `trials`; one that finds it held makes no trial
// rather than waiting.
std::unique_ptr<AppSeam> RuntimeApps(AppsRuntime& apps, store::Store& st, logging::Logger log,
                                     std::shared_ptr<std::mutex> trials = std::make_shared<std::mutex>());

}  // namespace kuv::app::transfer
