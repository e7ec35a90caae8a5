// Copies of apps: a new app of the person made from one of their own apps,
// with or without its records, and the brain's notes in a form that carries
// them to another brain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/content.h"
#include "model/identity.h"

namespace kuv::run {
class Manager;
}  // namespace kuv::run
namespace kuv::store {
class ArtifactStore;
class BrainStore;
}  // namespace kuv::store

namespace kuv::app {

class AppsRuntime;
class Permissions;
struct AppsDeps;

// A brain's notes in a form that carries them to another brain: its
// categories with their documents, links named by the documents' keys.
struct BrainNoteForm {
  std::string Key;
  std::string Title;
  std::string Content;
  int64_t Weight = 0;
  std::vector<std::string> Related;
};
struct BrainCategoryForm {
  std::string Name;
  std::string Description;
  int64_t Weight = 0;
  std::vector<BrainNoteForm> Documents;
};
struct BrainForm {
  std::string Name;
  std::string Description;
  bool Locked = false;
  std::vector<BrainCategoryForm> Categories;
};
// The brain with its categories and documents, by weight then name.
base::Result<BrainForm> ExportBrain(store::BrainStore& brains, const base::Context& ctx, int64_t workspace_id,
                                    const model::Brain& brain);
// Writes the form into `into` (its description and locked flag set from the
// form, its categories replaced), or into a new brain when it is null, in
// one transaction: a failed write leaves the brain as it was.
base::Result<model::Brain> ImportBrain(store::BrainStore& brains, const base::Context& ctx, int64_t workspace_id,
                                       const model::Brain* into, const BrainForm& form, const model::Actor& actor);

class AppCopies {
 public:
  AppCopies(AppsRuntime& rt, const AppsDeps& deps);

  // A new app of the person made from one of their own apps, with or
  // without its records. Refusals are ErrAppChange problems.
  base::Result<model::Artifact> CopyApp(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                        const std::string& from_uid, const std::string& name,
                                        const std::string& description, bool records);
  // The app page's sentence on why the app cannot be copied; empty when it
  // can.
  std::string CannotCopy(const model::Artifact& app) const;

 private:
  std::string CopyRefusal(const model::Artifact& app) const;
  base::Result<model::Artifact> CopiedInto(const base::Context& ctx, model::Artifact made, const model::Artifact& from,
                                           int64_t user_id);

  AppsRuntime& rt_;
  logging::Logger log_;
  Permissions& rights_;
  std::shared_ptr<run::Manager> runs_;
  store::ArtifactStore& artifacts_;
  store::BrainStore& brains_;
};

}  // namespace kuv::app
