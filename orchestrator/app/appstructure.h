// Changes to how an app keeps its records: its pending migrations tried on a
// copy of its records, the outcome kept for its owner's approval, and the
// approved change applied at the development start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/content.h"
#include "workshop/pending.h"

namespace kuv::apprunner {
struct UpResult;
}  // namespace kuv::apprunner
namespace kuv::dbserver {
class Server;
struct Effect;
}  // namespace kuv::dbserver

namespace kuv::app {

class AppsRuntime;

// What a tried change does, one sentence per effect, and whether any of
// them loses or rewrites values that records hold.
struct DescribedEffects {
  std::vector<std::string> Sentences;
  bool Risky = false;
};
DescribedEffects DescribeEffects(const std::vector<dbserver::Effect>& effects);

class AppStructure {
 public:
  explicit AppStructure(AppsRuntime& rt);

  // Tries the app's pending migrations on a copy of its records and keeps
  // the outcome as the app's last tried change; none when nothing is
  // pending. Trials of one app run one at a time.
  base::Result<std::optional<workshop::StructureChange>> TryStructure(const base::Context& ctx,
                                                                      const model::Artifact& app);
  // The last change tried for the app.
  std::optional<workshop::StructureChange> TriedChange(int64_t app_id) const;
  // The title and text of the owner's approval request.
  std::pair<std::string, std::string> StructurePrompt(const model::Artifact& app,
                                                      const workshop::StructureChange& change);
  // ErrStructureWaits when migrations pending in `from` (the app folder
  // when empty) would change a database that has tables, unless `approved`
  // is their fingerprint.
  base::Result<> MayChangeStructure(const base::Context& ctx, const model::Artifact& app, dbserver::Server& server,
                                    const std::string& from, const std::string& approved);
  // Starts the development build with the approved change; when the
  // pending migrations changed since, nothing starts and the new change
  // comes back as workshop::StructureWaiting.
  apprunner::UpResult ApplyStructure(const base::Context& ctx, const model::Artifact& app, const std::string& approved);

 private:
  std::shared_ptr<std::mutex> TrialLock(int64_t app_id);

  AppsRuntime& rt_;
  mutable std::mutex changes_mu_;
  std::map<int64_t, workshop::StructureChange> tried_;
  std::map<int64_t, std::shared_ptr<std::mutex>> trial_locks_;
};

}  // namespace kuv::app
